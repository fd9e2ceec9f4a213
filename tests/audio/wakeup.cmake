# One wake-up per block: the period and avail_min the set-up leaves on the virtual card.
ptt_add_test(NAME wakeup_test LABEL unit SOURCES ${CMAKE_CURRENT_LIST_DIR}/wakeup_test.cpp)
