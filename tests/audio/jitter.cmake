# The adaptive jitter buffer's decisions, through the receive handler and the mixer cycle.
ptt_add_test(NAME jitter_test LABEL unit SOURCES ${CMAKE_CURRENT_LIST_DIR}/jitter_test.cpp)
