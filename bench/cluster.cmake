# bench_cluster_hop: the delay the NATS bus adds between relays and the relay's CPU with
# and without --cluster (pttrelay and nats-server as processes).
add_executable(bench_cluster_hop ${CMAKE_CURRENT_LIST_DIR}/cluster_hop.cpp)
target_link_libraries(bench_cluster_hop PRIVATE pttcore)
