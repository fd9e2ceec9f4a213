# Radio devices: GPIO v2 requests and events, CM108 reports through files and FIFOs, the device plan and its threads.
ptt_add_test(NAME radio_gpio_test LABEL unit SOURCES ${CMAKE_CURRENT_LIST_DIR}/radio_gpio_test.cpp)
ptt_add_test(NAME radio_hid_test LABEL unit SOURCES ${CMAKE_CURRENT_LIST_DIR}/radio_hid_test.cpp)
ptt_add_test(NAME radio_test LABEL unit SOURCES ${CMAKE_CURRENT_LIST_DIR}/radio_test.cpp)
