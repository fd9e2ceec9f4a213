# The playback loop decides its block once the device has room: the delay ahead of a new talk spurt.
ptt_add_test(NAME playback_room_test LABEL unit SOURCES ${CMAKE_CURRENT_LIST_DIR}/playback_room_test.cpp)
