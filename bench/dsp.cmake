# bench_dsp: one 20 ms capture block and one 8 kHz receive frame beside plain multiply-add loops.
add_executable(bench_dsp ${CMAKE_CURRENT_LIST_DIR}/dsp_bench.cpp)
target_link_libraries(bench_dsp PRIVATE ptt_dsp_paths benchmark::benchmark)
