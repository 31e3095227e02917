# A/V sync of playback heard at the sound server: a generated 1080p60 recording with a white
# frame and a beep every second plays through a session over the player's decoder workers on
# a private PulseAudio daemon's null sink, beside the server's own written-to-heard delay.
quenda_add_bench(playback_sync
  SOURCES "${CMAKE_CURRENT_LIST_DIR}/playback_sync_bench.cpp"
  LIBS quenda_player_decoders quenda::testing quenda::shared_pool_testing PkgConfig::PULSE)
