# The relay's recorder: its options and byte ranges in-process, and the server
# recording into a temporary folder (opusdec decodes the files).
ptt_add_test(NAME relay_record_process_test LABEL process SOURCES relay_record_process_test.cpp)
target_compile_definitions(relay_record_process_test PRIVATE PTT_RELAY_BIN="$<TARGET_FILE:pttrelay>")
add_dependencies(relay_record_process_test pttrelay)
# The page's list and player in Debian's chromium, headless (skipped without it).
ptt_add_test(NAME relay_record_browser_test LABEL browser SOURCES relay_record_browser_test.cpp)
target_compile_definitions(relay_record_browser_test PRIVATE PTT_RELAY_BIN="$<TARGET_FILE:pttrelay>")
add_dependencies(relay_record_browser_test pttrelay)
ptt_add_test(NAME relay_record_test LABEL unit SOURCES relay_record_test.cpp)
target_link_libraries(relay_record_test PRIVATE pttrelay_core)
