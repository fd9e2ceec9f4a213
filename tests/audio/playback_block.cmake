# The mixer's device blocks against their sample-by-sample construction.
ptt_add_test(NAME playback_block_test LABEL unit SOURCES ${CMAKE_CURRENT_LIST_DIR}/playback_block_test.cpp)
