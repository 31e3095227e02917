# The audio sink's conversion path (output resampler and data callback) against the ffmpeg
# command line, over ten minutes of 48 kHz mono into 44,100 Hz stereo 16-bit.
quenda_add_bench(audio_output
  SOURCES audio_output_bench.cpp
  LIBS quenda::audio_sink quenda::audio_output)
