# The Opus format in the slots: sequence numbers, and the receive handler into the mixer cycle.
ptt_add_test(NAME sequence_test LABEL unit SOURCES ${CMAKE_CURRENT_LIST_DIR}/sequence_test.cpp)
ptt_add_test(NAME opus_playout_test LABEL unit SOURCES ${CMAKE_CURRENT_LIST_DIR}/opus_playout_test.cpp)
