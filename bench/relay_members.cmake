# bench_relay_members: CPU per hello with a key per member, and a reload's reading.
add_executable(bench_relay_members ${CMAKE_CURRENT_LIST_DIR}/relay_members_bench.cpp)
target_link_libraries(bench_relay_members PRIVATE pttrelay_core pttcore benchmark::benchmark)
