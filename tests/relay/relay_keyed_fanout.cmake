# A keyed channel's fan-out, sealed per listener and sent in batches over sockets on 127.0.0.1.
ptt_add_test(NAME relay_keyed_fanout_test LABEL unit SOURCES relay_keyed_fanout_test.cpp)
target_link_libraries(relay_keyed_fanout_test PRIVATE pttrelay_core)
