# Framebuffer views on the processor: a 1920x1080 NV12 frame composed into a view of the same
# size and into a 960x540 "contain" view on one thread, beside libswscale converting (and
# scaling bilinearly) the same frame to BGRA on one thread in the same run; and a full surface
# of eight views on all threads.
quenda_add_bench(framebuffer_views
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/framebuffer_views_bench.cpp
  LIBS quenda::window quenda::avbridge)
