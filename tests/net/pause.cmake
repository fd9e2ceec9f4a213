# The pause after reception on the real client.
ptt_add_test(NAME pause_process_test LABEL process SOURCES ${CMAKE_CURRENT_LIST_DIR}/pause_process_test.cpp)
