# Every run of the shell holds the one "shell_instance" lock: they share the socket and port 4890.
set_tests_properties(${instance_e2e_tests_TESTS} PROPERTIES
                     LABELS "e2e;instance" RESOURCE_LOCK shell_instance)
