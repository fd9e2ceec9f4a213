# Tests of the relay's impairment: its draws and queue in-process, and the server over UDP.
ptt_add_test(NAME relay_impair_test LABEL unit SOURCES relay_impair_test.cpp)
target_link_libraries(relay_impair_test PRIVATE pttrelay_core)

ptt_add_test(NAME relay_impair_process_test LABEL process SOURCES relay_impair_process_test.cpp)
target_compile_definitions(relay_impair_process_test PRIVATE PTT_RELAY_BIN="$<TARGET_FILE:pttrelay>")
add_dependencies(relay_impair_process_test pttrelay)
