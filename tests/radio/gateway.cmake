# Gateway duties: Morse timing, the identification schedule, the courtesy tone and identification in the mix, line 10's fields.
ptt_add_test(NAME gateway_test LABEL unit
             SOURCES ${CMAKE_CURRENT_LIST_DIR}/morse_test.cpp ${CMAKE_CURRENT_LIST_DIR}/ident_test.cpp
                     ${CMAKE_CURRENT_LIST_DIR}/gateway_test.cpp)
target_include_directories(gateway_test PRIVATE ${PROJECT_SOURCE_DIR}/tests/config)
