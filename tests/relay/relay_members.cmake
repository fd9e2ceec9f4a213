# pttrelay with a key per member as a process: named hellos, strangers, revocation.
ptt_add_test(NAME relay_members_process_test LABEL process
             SOURCES relay_members_process_test.cpp)
target_compile_definitions(relay_members_process_test PRIVATE
                           PTT_RELAY_BIN="$<TARGET_FILE:pttrelay>")
add_dependencies(relay_members_process_test pttrelay)
ptt_add_test(NAME relay_members_test LABEL unit SOURCES relay_members_test.cpp)
target_link_libraries(relay_members_test PRIVATE pttrelay_core)
