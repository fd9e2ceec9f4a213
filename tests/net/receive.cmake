# The receive thread: decisions and the thread on a real socket.
ptt_add_test(NAME receive_test LABEL unit SOURCES ${CMAKE_CURRENT_LIST_DIR}/receive_test.cpp)
ptt_add_test(NAME receive_thread_test LABEL unit SOURCES ${CMAKE_CURRENT_LIST_DIR}/receive_thread_test.cpp)
