# The transmitter key's time-out on the real client: a wedged playback device, remote audio with pauses, a BELL flood.
ptt_add_test(NAME radio_timeout_process_test LABEL process
             SOURCES ${CMAKE_CURRENT_LIST_DIR}/radio_timeout_process_test.cpp
                     ${CMAKE_CURRENT_LIST_DIR}/../e2e/cm108_fifo.cpp)
