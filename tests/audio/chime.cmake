# The BELL chime, alone, in the mix and from the server to the virtual card.
ptt_add_test(NAME chime_test LABEL unit SOURCES ${CMAKE_CURRENT_LIST_DIR}/chime_test.cpp)
