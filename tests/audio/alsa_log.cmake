# libasound's diagnostics as whole lines.
ptt_add_test(NAME alsa_log_test LABEL unit SOURCES ${CMAKE_CURRENT_LIST_DIR}/alsa_log_test.cpp)
