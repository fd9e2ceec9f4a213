# The GPIO tests that need a real kernel with a GPIO chip: built only on request
# (scripts/gpio-kernel-test.sh runs them in an emulated machine), never by ctest.
add_executable(radio_gpio_kernel_test EXCLUDE_FROM_ALL
    ${CMAKE_CURRENT_LIST_DIR}/kernel/gpio_kernel_test.cpp)
target_include_directories(radio_gpio_kernel_test PRIVATE ${PROJECT_SOURCE_DIR}/tests/support)
target_link_libraries(radio_gpio_kernel_test PRIVATE pttcore GTest::gtest_main)
