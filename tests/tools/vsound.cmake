# Tests of the virtual sound card through libasound alone.
ptt_add_test(NAME vsound_test LABEL unit SOURCES vsound_test.cpp vsound_rules_test.cpp
    ${PROJECT_SOURCE_DIR}/tools/vsound/vsound_position.cpp
    ${PROJECT_SOURCE_DIR}/tools/vsound/vsound_clock.cpp
    ${PROJECT_SOURCE_DIR}/tools/vsound/vsound_faults.cpp
    ${PROJECT_SOURCE_DIR}/tools/vsound/wav.cpp)
target_include_directories(vsound_test PRIVATE ${PROJECT_SOURCE_DIR}/tools/vsound)
