# The level meter's delay through the whole main process (the end-to-end rig: this program is
# every child, under its Xvfb and PulseAudio daemon): a click written into a pipe source the
# capture child records from, until the page's AudioStatsUpdate shows it.
if(TARGET quenda_e2e_rig)
  quenda_add_bench(level_meter
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/level_meter_bench.cpp
    LIBS quenda_e2e_rig)
endif()
