# Counts the calls a program makes into the script engine's public entry points: a context made,
# a value turned into JSON or made from it. Used by `bench/run jsc-calls`, which runs
# bridge_roundtrip under it; each call prints one "JSC CALL <function>" line.
set pagination off
set breakpoint pending on
set print thread-events off
break JSGlobalContextCreate
commands
silent
printf "JSC CALL JSGlobalContextCreate\n"
continue
end
break JSGlobalContextCreateInGroup
commands
silent
printf "JSC CALL JSGlobalContextCreateInGroup\n"
continue
end
break JSContextGroupCreate
commands
silent
printf "JSC CALL JSContextGroupCreate\n"
continue
end
break jsc_context_new
commands
silent
printf "JSC CALL jsc_context_new\n"
continue
end
break jsc_context_new_with_virtual_machine
commands
silent
printf "JSC CALL jsc_context_new_with_virtual_machine\n"
continue
end
break jsc_value_to_json
commands
silent
printf "JSC CALL jsc_value_to_json\n"
continue
end
break jsc_value_new_from_json
commands
silent
printf "JSC CALL jsc_value_new_from_json\n"
continue
end
break jsc_value_new_string
commands
silent
printf "JSC CALL jsc_value_new_string\n"
continue
end
run
