# Sample paint speed: a 1920x1080 BGRA frame zoomed 2x (Catmull-Rom, unsharp mask, drop
# shadow) onto a 1920x1080 canvas, at one and at all hardware threads, beside the ffmpeg
# CLI scaling, cropping and sharpening the same frame in the same run; and, on one thread, the
# motion blur and Catmull-Rom upscale kernels alone.
quenda_add_bench(render
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/render_bench.cpp
  LIBS quenda::render)
