# pttrelay with keyed channels as a process, under replayed hellos and floods of open joins.
ptt_add_test(NAME relay_keyed_attack_process_test LABEL process
             SOURCES relay_keyed_attack_process_test.cpp)
target_compile_definitions(relay_keyed_attack_process_test PRIVATE
                           PTT_RELAY_BIN="$<TARGET_FILE:pttrelay>")
add_dependencies(relay_keyed_attack_process_test pttrelay)
