# Real-time factors of the recurrent denoiser and the voice enhancement chain over a minute of
# 48 kHz speech (espeak-ng, resampled with sox) with added noise.
quenda_add_bench(audio_filters
  SOURCES audio_filters.cpp
  LIBS
    quenda::audio_filter_noise_cancelling
    quenda::audio_filter_voice_enhancement
    quenda::audio_filter_volume
    quenda::audio_filter_testing
    quenda::recurrent_denoiser_testing)
