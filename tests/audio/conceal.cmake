# Loss concealment: the concealer, and the mixer with frames withheld (cycle and virtual card).
ptt_add_test(NAME conceal_test LABEL unit SOURCES ${CMAKE_CURRENT_LIST_DIR}/conceal_test.cpp)
ptt_add_test(NAME conceal_device_test LABEL unit SOURCES ${CMAKE_CURRENT_LIST_DIR}/conceal_device_test.cpp)
