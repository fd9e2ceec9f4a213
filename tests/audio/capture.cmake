# Capture decisions: VOX, gain control, gate, conversion and formats; GetSound end to end.
ptt_add_test(NAME capture_test LABEL unit SOURCES ${CMAKE_CURRENT_LIST_DIR}/capture_test.cpp)
