# Real-time factor of the deep-filtering model (full-size generated networks, one frame per run)
# beside ONNX Runtime running the three original networks once over the same number of frames.
quenda_add_bench(deepfilter
  SOURCES deepfilter_bench.cpp
  LIBS quenda::audio_filter_noise_cancelling quenda::deepfilter_fixture)
