# pttrelay with worker threads: members on the channels of different threads.
ptt_add_test(NAME relay_threads_process_test LABEL process SOURCES relay_threads_process_test.cpp)
target_compile_definitions(relay_threads_process_test PRIVATE PTT_RELAY_BIN="$<TARGET_FILE:pttrelay>")
add_dependencies(relay_threads_process_test pttrelay)
