# Channel slots and the playback mixer.
ptt_add_test(NAME slots_test LABEL unit SOURCES ${CMAKE_CURRENT_LIST_DIR}/slots_test.cpp)
ptt_add_test(NAME mixer_test LABEL unit SOURCES ${CMAKE_CURRENT_LIST_DIR}/mixer_test.cpp)
ptt_add_test(NAME mixer_thread_test LABEL unit SOURCES ${CMAKE_CURRENT_LIST_DIR}/mixer_thread_test.cpp)
ptt_add_test(NAME mixer_device_test LABEL unit SOURCES ${CMAKE_CURRENT_LIST_DIR}/mixer_device_test.cpp)
ptt_add_test(NAME slot_release_test LABEL unit SOURCES ${CMAKE_CURRENT_LIST_DIR}/slot_release_test.cpp)
