# Recording start and stop latency through the whole main process (the end-to-end rig: this
# program is every child, under its Xvfb and PulseAudio daemon), beside the same local_capture
# child driven directly, in the same run; and the time of a take's first screen frame beside its
# other frames'.
if(TARGET quenda_e2e_rig)
  quenda_add_bench(recording
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/recording_bench.cpp
    LIBS quenda_e2e_rig PkgConfig::XCB)
endif()
