# Device set-up through libasound against the virtual sound card.
ptt_add_test(NAME device_test LABEL unit SOURCES ${CMAKE_CURRENT_LIST_DIR}/device_test.cpp)
