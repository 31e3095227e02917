// A recording process for the recovery tests: it encodes one frame into a fragmented
// recording for each line read from standard input, frames 0.5 s apart, and answers each
// line with the frame's time in seconds once the encoder has taken the frame. At the end of
// its input it finishes the file.

#include <cstdio>
#include <iostream>
#include <string>

#include <quenda/encode/encoder.hpp>
#include <quenda/media_testing/samples.hpp>

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: encode_child OUTPUT\n");
        return 2;
    }
    quenda::encode::EncoderOptions options;
    options.path = argv[1];
    options.video = true;
    options.fragmented = true;
    options.quality_level = 2;
    auto encoder = quenda::encode::create_encoder(options);
    if (!encoder) {
        std::fprintf(stderr, "%s\n", encoder.error().detailed().c_str());
        return 1;
    }
    std::string line;
    for (std::int64_t i = 0; std::getline(std::cin, line); ++i) {
        const auto frame = quenda::media_testing::moving_video_sample(quenda::sample::VideoSampleFormat::NV12, 160,
                                                                      120, {i * 500, 1000}, static_cast<int>(i));
        if (auto st = (*encoder)->send_video_sample(frame); !st) {
            std::fprintf(stderr, "%s\n", st.error().detailed().c_str());
            return 1;
        }
        std::printf("%.1f\n", static_cast<double>(i) * 0.5);
        std::fflush(stdout);
    }
    if (auto st = (*encoder)->finish(); !st) {
        std::fprintf(stderr, "%s\n", st.error().detailed().c_str());
        return 1;
    }
    return 0;
}
