# The receive port on the real client, two clients on one port.
ptt_add_test(NAME port_process_test LABEL process SOURCES ${CMAKE_CURRENT_LIST_DIR}/port_process_test.cpp)
