# The relay's status page: its data rendered in-process, and the server over HTTP.
ptt_add_test(NAME relay_status_test LABEL unit SOURCES relay_status_test.cpp)
target_link_libraries(relay_status_test PRIVATE pttrelay_core)
ptt_add_test(NAME relay_status_process_test LABEL process SOURCES relay_status_process_test.cpp)
target_compile_definitions(relay_status_process_test PRIVATE PTT_RELAY_BIN="$<TARGET_FILE:pttrelay>")
add_dependencies(relay_status_process_test pttrelay)
# The page in Debian's chromium, headless (skipped without it); its own label
# keeps it out of the ThreadSanitizer run of the process tests.
ptt_add_test(NAME relay_browser_test LABEL browser SOURCES relay_browser_test.cpp)
target_compile_definitions(relay_browser_test PRIVATE PTT_RELAY_BIN="$<TARGET_FILE:pttrelay>")
add_dependencies(relay_browser_test pttrelay)
# Web members' credentials: the --web-members file and the lookup of a token.
ptt_add_test(NAME relay_web_test LABEL unit SOURCES relay_web_test.cpp)
target_link_libraries(relay_web_test PRIVATE pttrelay_core)
