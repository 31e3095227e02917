# The transcription's sample reader: 10 minutes of 48 kHz stereo AAC read as 16 kHz mono in
# chunks of 480,000 samples, beside the ffmpeg CLI converting the same file in the same run.
quenda_add_bench(decoder_sample_source
  SOURCES "${CMAKE_CURRENT_LIST_DIR}/decoder_sample_source_bench.cpp"
  LIBS quenda_app_transcription)
