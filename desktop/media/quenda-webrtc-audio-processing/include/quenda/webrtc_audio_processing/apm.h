/* The program's own small C interface over the WebRTC audio processing module. Nothing is
   thrown across it: failures are null handles and non-zero result codes. */
#ifndef QUENDA_WEBRTC_AUDIO_PROCESSING_APM_H
#define QUENDA_WEBRTC_AUDIO_PROCESSING_APM_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* 36 consecutive 4-byte fields. Booleans are 32-bit integers, non-zero meaning true. */
typedef struct ApmCConfig {
    int32_t maximum_internal_processing_rate;      /*  0 */
    int32_t multi_channel_render;                  /*  1 */
    int32_t multi_channel_capture;                 /*  2 */
    int32_t capture_downmix_uses_first_channel;    /*  3 */
    int32_t pre_amplifier_enabled;                 /*  4 */
    float pre_amplifier_gain_factor;               /*  5 */
    int32_t high_pass_filter_enabled;              /*  6 */
    int32_t high_pass_filter_full_band;            /*  7 */
    int32_t echo_canceller_enabled;                /*  8 */
    int32_t echo_canceller_mobile_mode;            /*  9 */
    int32_t echo_canceller_enforce_high_pass;      /* 10 */
    int32_t echo_canceller_export_linear_output;   /* 11 */
    int32_t noise_suppression_enabled;             /* 12 */
    int32_t noise_suppression_level;               /* 13: 0 low, 2 high, 3 very high, else moderate */
    int32_t noise_suppression_analyze_linear_aec;  /* 14 */
    int32_t gain_controller1_enabled;              /* 15 */
    int32_t gain_controller1_mode;                 /* 16: 1 adaptive digital, 2 fixed digital, else adaptive analog */
    int32_t target_level_dbfs;                     /* 17 */
    int32_t compression_gain_db;                   /* 18 */
    int32_t limiter_enabled;                       /* 19 */
    int32_t analog_gain_controller_enabled;        /* 20 */
    int32_t startup_min_volume;                    /* 21 */
    int32_t clipped_level_min;                     /* 22 */
    int32_t digital_adaptive_enabled;              /* 23 */
    int32_t clipped_level_step;                    /* 24 */
    float clipped_ratio_threshold;                 /* 25 */
    int32_t clipped_wait_frames;                   /* 26 */
    int32_t gain_controller2_enabled;              /* 27 */
    int32_t input_volume_controller_enabled;       /* 28 */
    int32_t adaptive_digital_enabled;              /* 29 */
    float headroom_db;                             /* 30 */
    float max_gain_db;                             /* 31 */
    float initial_gain_db;                         /* 32 */
    float max_gain_change_db_per_second;           /* 33 */
    float max_output_noise_level_dbfs;             /* 34 */
    float fixed_digital_gain_db;                   /* 35 */
} ApmCConfig;

typedef struct ApmStreamConfig {
    int32_t sample_rate_hz;
    int32_t num_channels;
} ApmStreamConfig;

typedef struct ApmHandle ApmHandle;

/* A new module configured from the record; null when the record is null or the module cannot
   be created or refuses a setting. The caller owns the handle. */
ApmHandle* apm_create(const ApmCConfig* config);

/* Runs one 10 ms frame. `src` and `dest` are arrays of channel pointers. Returns 0 on success,
   the module's error code on failure, -1 when an argument is null or the module throws. */
int32_t apm_process_stream(ApmHandle* handle, const float* const* src, const ApmStreamConfig* input_config,
                           float* const* dest, const ApmStreamConfig* output_config);

/* Deletes the module; does nothing for null. */
void apm_destroy(ApmHandle* handle);

#ifdef __cplusplus
}
#endif

#endif
