# bench_relay: one relay decision, and voice relayed over 127.0.0.1 at rising talker rates.
add_executable(bench_relay ${CMAKE_CURRENT_LIST_DIR}/relay_bench.cpp)
target_link_libraries(bench_relay PRIVATE pttrelay_core pttcore benchmark::benchmark)
# bench_relay_rate: pttrelay binaries as processes against a minimal recvfrom/sendto loop.
add_executable(bench_relay_rate ${CMAKE_CURRENT_LIST_DIR}/relay_rate.cpp)
target_link_libraries(bench_relay_rate PRIVATE pttcore)
# record_count: the recorder on a sentence, counted by bench/callgrind_record.sh.
add_executable(record_count ${CMAKE_CURRENT_LIST_DIR}/record_count.cpp)
target_link_libraries(record_count PRIVATE pttrelay_core pttcore)
