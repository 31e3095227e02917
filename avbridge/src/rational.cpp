/*
 * Prints fractions and converts values between time bases through FFmpeg.
 */
#include <quenda/avbridge/rational.hpp>

extern "C" {
#include <libavutil/mathematics.h>
}

namespace quenda::avbridge {

std::string Rational::text() const { return std::to_string(num) + "/" + std::to_string(den); }

std::string Rational::debug_text() const { return "Rational(" + text() + ")"; }

// With nearest rounding, 3 units of 1/30 become 100 units of 1/1000.
std::int64_t rescale(std::int64_t value, Rational from, Rational to, Rounding rounding) {
    return av_rescale_q_rnd(value, AVRational{from.num, from.den}, AVRational{to.num, to.den},
                            static_cast<AVRounding>(rounding));
}

}  // namespace quenda::avbridge
