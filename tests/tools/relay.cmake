# Tests of pttrelay: its decisions in-process, and the server over UDP on 127.0.0.1.
ptt_add_test(NAME relay_test LABEL unit SOURCES relay_test.cpp)
target_link_libraries(relay_test PRIVATE pttrelay_core)
