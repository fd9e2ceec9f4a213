# bench_mixer: CPU time of receive plus mixer per second of audio, ten 8 kHz talkers played at 44.1 kHz stereo.
add_executable(bench_mixer ${CMAKE_CURRENT_LIST_DIR}/mixer_bench.cpp)
target_link_libraries(bench_mixer PRIVATE pttcore benchmark::benchmark)
