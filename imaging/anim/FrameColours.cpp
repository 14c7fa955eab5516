#include "imaging/anim/FrameColours.h"

namespace imaging {

void FrameColourSurvey::Add(const Bitmap& frame) {
    if (Settled() || frame.ByteSize() == 0) return;
    const std::uint8_t* p = frame.Data();
    const std::size_t pixels = frame.ByteSize() / 4;
    // Runs of one colour are common; each colour is looked at once a run,
    // and a block of pixels all of the last colour is passed over at once.
    constexpr std::size_t kBlock = 16;
    Pixel last = ~LoadPixel(p);
    for (std::size_t i = 0; i < pixels; ++i) {
        if (i % kBlock == 0 && i + kBlock <= pixels) {
            Pixel differ = 0;
            for (std::size_t k = 0; k < kBlock; ++k) differ |= LoadPixel(p + (i + k) * 4) ^ last;
            if (differ == 0) {
                i += kBlock - 1;
                continue;
            }
        }
        const Pixel pixel = LoadPixel(p + i * 4);
        if (pixel == last) continue;
        last = pixel;
        const Rgba c = Channels(pixel);
        if (c.a != 255) anyTransparent_ = true;
        if (c.r != c.g || c.g != c.b) allGrey_ = false;
        if (!tooMany_ && index_.Add(pixel) < 0) tooMany_ = true;
        if (Settled()) return;
    }
}

FrameColours FrameColourSurvey::Result() const {
    FrameColours result;
    result.anyTransparent = anyTransparent_;
    result.allGrey = allGrey_;
    if (!tooMany_) result.colours.assign(index_.Colours(), index_.Colours() + index_.Count());
    return result;
}

}  // namespace imaging
