# Back-off, give-up and line-limit decisions of the audio devices.
ptt_add_test(NAME recovery_test LABEL unit SOURCES ${CMAKE_CURRENT_LIST_DIR}/recovery_test.cpp)
