#pragma once

// The first drawing step of a frame: the background over the whole canvas.

#include <quenda/base/error.hpp>
#include <quenda/render/canvas.hpp>
#include <quenda/render/paint.hpp>
#include <quenda/render/timeline.hpp>
#include <quenda/sample/video.hpp>

#include <vector>

namespace quenda::render {

// A background in use, with the decoded picture of an Image background.
struct LoadedBackground {
    RenderBackgroundKind kind;
    sample::VideoSampleRef sample;
};

// Solid, gradient or image background of the segment covering `time`; black when there is
// no segment, no loaded background for it, or (with a warning) no picture. Only errors of
// the sample paint are returned. Then `then` (prepared on this canvas) over it, as its
// composite would draw it.
base::Result<void> render_background(Canvas& canvas, const Timeline& timeline, double time,
                                     const std::vector<LoadedBackground>& loaded, PreparedSampleRect* then = nullptr);

// The centred crop of a picture of iw × ih that covers a canvas of w × h.
Rect cover_crop(float iw, float ih, float w, float h);

}  // namespace quenda::render
