# shell_instance is the lock the other end-to-end tests hold for the same socket.
set_tests_properties(${instance_e2e_tests_TESTS} PROPERTIES
                     LABELS "e2e;instance" RESOURCE_LOCK "instance_socket;port4890;shell_instance")
