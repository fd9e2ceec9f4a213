# The radio thread under devices that fail, flood, hang up or are no device at all.
ptt_add_test(NAME radio_hazards_test LABEL unit SOURCES ${CMAKE_CURRENT_LIST_DIR}/radio_hazards_test.cpp)
