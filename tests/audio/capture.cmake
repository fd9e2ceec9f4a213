# Capture decisions (VOX, gain control, gate, conversion, formats) and GetSound end to end.
ptt_add_test(NAME capture_test LABEL unit SOURCES ${CMAKE_CURRENT_LIST_DIR}/capture_test.cpp)
ptt_add_test(NAME capture_thread_test LABEL unit
             SOURCES ${CMAKE_CURRENT_LIST_DIR}/capture_thread_test.cpp)
