# Tests of pttrelay: its decisions in-process, and the server over UDP on 127.0.0.1.
ptt_add_test(NAME relay_test LABEL unit SOURCES relay_test.cpp)
target_link_libraries(relay_test PRIVATE pttrelay_core)
ptt_add_test(NAME relay_table_test LABEL unit SOURCES relay_table_test.cpp)
target_link_libraries(relay_table_test PRIVATE pttrelay_core)
ptt_add_test(NAME relay_loop_test LABEL unit SOURCES relay_loop_test.cpp)
target_link_libraries(relay_loop_test PRIVATE pttrelay_core)

ptt_add_test(NAME relay_process_test LABEL process SOURCES relay_process_test.cpp)
target_compile_definitions(relay_process_test PRIVATE PTT_RELAY_BIN="$<TARGET_FILE:pttrelay>")
add_dependencies(relay_process_test pttrelay pttclient)
ptt_add_test(NAME relay_keyed_test LABEL unit SOURCES relay_keyed_test.cpp)
target_link_libraries(relay_keyed_test PRIVATE pttrelay_core)
