# pttrelay as a process under floods and forged datagrams from 127.0.0.x.
ptt_add_test(NAME relay_attack_process_test LABEL process SOURCES relay_attack_process_test.cpp)
target_compile_definitions(relay_attack_process_test PRIVATE PTT_RELAY_BIN="$<TARGET_FILE:pttrelay>")
add_dependencies(relay_attack_process_test pttrelay)
ptt_add_test(NAME relay_limits_test LABEL unit SOURCES relay_limits_test.cpp)
target_link_libraries(relay_limits_test PRIVATE pttrelay_core)
