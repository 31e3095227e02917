# The voice-activity detector over 10 minutes of 16 kHz audio, reported as a real-time
# factor (seconds of audio per second of work, on the detector's single thread).
quenda_add_bench(transcription
  SOURCES "${CMAKE_CURRENT_LIST_DIR}/transcription_bench.cpp"
  LIBS quenda::vad)
target_compile_definitions(bench_transcription PRIVATE QUENDA_VAD_MODEL="${QUENDA_VAD_MODEL}")
add_dependencies(bench_transcription quenda_speech_resources)
