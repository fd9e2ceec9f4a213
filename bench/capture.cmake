# bench_capture: CPU time of the capture decision per second of audio.
add_executable(bench_capture ${CMAKE_CURRENT_LIST_DIR}/capture_bench.cpp)
target_link_libraries(bench_capture PRIVATE pttcore benchmark::benchmark)
