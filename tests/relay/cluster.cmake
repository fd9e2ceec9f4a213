# pttrelay --cluster: the bus frames in-process, and relays as processes on nats-server
# processes on 127.0.0.1.
ptt_add_test(NAME relay_cluster_test LABEL unit SOURCES relay_cluster_test.cpp)
target_link_libraries(relay_cluster_test PRIVATE pttrelay_core)

pkg_check_modules(NATS_CLIENT REQUIRED IMPORTED_TARGET libnats)
ptt_add_test(NAME relay_cluster_process_test LABEL process SOURCES relay_cluster_process_test.cpp)
target_compile_definitions(relay_cluster_process_test PRIVATE PTT_RELAY_BIN="$<TARGET_FILE:pttrelay>")
target_link_libraries(relay_cluster_process_test PRIVATE PkgConfig::NATS_CLIENT)
add_dependencies(relay_cluster_process_test pttrelay)
