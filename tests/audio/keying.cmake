# Hang time and transmit time-out: block tables through the capture decision.
ptt_add_test(NAME keying_test LABEL unit SOURCES ${CMAKE_CURRENT_LIST_DIR}/keying_test.cpp)
ptt_add_test(NAME keying_thread_test LABEL unit
             SOURCES ${CMAKE_CURRENT_LIST_DIR}/keying_thread_test.cpp)
