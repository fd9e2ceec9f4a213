# The radio interface's decisions: tables of inputs and what they key.
ptt_add_test(NAME radio_logic_test LABEL unit SOURCES ${CMAKE_CURRENT_LIST_DIR}/radio_logic_test.cpp)
