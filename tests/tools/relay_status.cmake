# The relay's status page: its data rendered in-process, and the server over HTTP.
ptt_add_test(NAME relay_status_test LABEL unit SOURCES relay_status_test.cpp)
target_link_libraries(relay_status_test PRIVATE pttrelay_core)
ptt_add_test(NAME relay_status_process_test LABEL process SOURCES relay_status_process_test.cpp)
target_compile_definitions(relay_status_process_test PRIVATE PTT_RELAY_BIN="$<TARGET_FILE:pttrelay>")
add_dependencies(relay_status_process_test pttrelay)
