#pragma once

// A shuffle for the resamplers' AVX2 passes across: in each 128-bit half, the bytes of two
// 32-bit pixels (0-3 and 4-7) paired channel by channel, then those of the next two (8-11
// and 12-15), the channels in 32-bit ARGB byte order (b, g, r, a) whether the pixels are
// BGRA or RGBA in memory.

#include <immintrin.h>

namespace quenda::render {

[[gnu::target("avx2"), gnu::always_inline]] inline __m256i channel_pairs(bool rgba) {
    return rgba ? _mm256_setr_epi8(2, 6, 1, 5, 0, 4, 3, 7, 10, 14, 9, 13, 8, 12, 11, 15,  //
                                   2, 6, 1, 5, 0, 4, 3, 7, 10, 14, 9, 13, 8, 12, 11, 15)
                : _mm256_setr_epi8(0, 4, 1, 5, 2, 6, 3, 7, 8, 12, 9, 13, 10, 14, 11, 15,  //
                                   0, 4, 1, 5, 2, 6, 3, 7, 8, 12, 9, 13, 10, 14, 11, 15);
}

}  // namespace quenda::render
