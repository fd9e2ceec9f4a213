# The relay's batched receive and send and its coalesced member counts: in-process
# over sockets on 127.0.0.1, and the server as a process under bursts from many senders.
ptt_add_test(NAME relay_batch_test LABEL unit SOURCES relay_batch_test.cpp)
target_link_libraries(relay_batch_test PRIVATE pttrelay_core)
ptt_add_test(NAME relay_batch_process_test LABEL process SOURCES relay_batch_process_test.cpp)
target_compile_definitions(relay_batch_process_test PRIVATE PTT_RELAY_BIN="$<TARGET_FILE:pttrelay>")
add_dependencies(relay_batch_process_test pttrelay)
