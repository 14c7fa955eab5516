#include "imaging/anim/FrameColours.h"

#include <algorithm>
#include <bit>

namespace imaging {

namespace {

// The bits of a pixel that differ from their neighbour's when red, green and
// blue are not all equal: each of red and green xored with the next channel.
constexpr Pixel kGreyMask = std::endian::native == std::endian::little ? 0x0000FFFFu : 0x00FFFF00u;

}  // namespace

void FrameColourSurvey::Add(const Bitmap& frame) {
    if (Settled() || frame.ByteSize() == 0) return;
    const std::uint8_t* p = frame.Data();
    const std::size_t pixels = frame.ByteSize() / 4;
    const std::size_t counted = tooMany_ ? 0 : CountColours(p, pixels);
    if (tooMany_ && counted < pixels) Sweep(p + counted * 4, pixels - counted);
}

std::size_t FrameColourSurvey::CountColours(const std::uint8_t* p, std::size_t pixels) {
    // Whether a colour is transparent or grey was learnt when it was first
    // met; a colour met before needs nothing more. Each pixel is looked up
    // in recent_, a table of colours met before by their hash, and only a
    // block of pixels with a miss in it is looked at pixel by pixel, in the
    // index: most frames show mostly colours they showed a pixel or a frame
    // ago, and a block that hits throughout has no branch to mispredict.
    if (!recentFilled_) {
        const Pixel first = LoadPixel(p);
        Meet(first);
        recent_.fill(first);
        recentFilled_ = true;
    }
    // The first pixel is met before the blocks, so that the last pixel of
    // the block before is always a colour met: a block all of it (a run,
    // common on flat pictures) is passed over with a compare a pixel.
    Pixel last = LoadPixel(p);
    if (recent_[RecentSlot(last)] != last) {
        if (!Meet(last)) return 1;
        recent_[RecentSlot(last)] = last;
    }
    constexpr std::size_t kBlock = 16;
    for (std::size_t start = 1; start < pixels; start += kBlock) {
        const std::size_t end = std::min(pixels, start + kBlock);
        Pixel differ = 0;
        if (end - start == kBlock) {
            // A count the compiler knows: a few vector compares.
            for (std::size_t k = 0; k < kBlock; ++k) differ |= LoadPixel(p + (start + k) * 4) ^ last;
        } else {
            for (std::size_t i = start; i < end; ++i) differ |= LoadPixel(p + i * 4) ^ last;
        }
        last = LoadPixel(p + (end - 1) * 4);
        if (differ == 0) continue;
        bool miss = false;
        for (std::size_t i = start; i < end; ++i) {
            const Pixel pixel = LoadPixel(p + i * 4);
            miss |= recent_[RecentSlot(pixel)] != pixel;
        }
        if (!miss) continue;
        for (std::size_t i = start; i < end; ++i) {
            const Pixel pixel = LoadPixel(p + i * 4);
            Pixel& recent = recent_[RecentSlot(pixel)];
            if (recent == pixel) continue;
            if (!Meet(pixel)) return i + 1;
            recent = pixel;
        }
    }
    return pixels;
}

bool FrameColourSurvey::Meet(Pixel pixel) {
    if (index_.Find(pixel) >= 0) return true;
    const Rgba c = Channels(pixel);
    if (c.a != 255) anyTransparent_ = true;
    if (c.r != c.g || c.g != c.b) allGrey_ = false;
    if (index_.Add(pixel) < 0) {
        tooMany_ = true;
        return false;
    }
    return true;
}

void FrameColourSurvey::Sweep(const std::uint8_t* p, std::size_t pixels) {
    // With more than 256 colours met only two questions are left, whether
    // some pixel is not opaque and whether some is not grey: both are an
    // and / or over the pixels, which the compiler does many at a time. A
    // stretch at a time, so a frame that answers both early is left there.
    constexpr std::size_t kStretch = 4096;
    for (std::size_t done = 0; done < pixels && !Settled();) {
        const std::size_t n = std::min(kStretch, pixels - done);
        const std::uint8_t* q = p + done * 4;
        Pixel opaque = kAlphaMask;
        Pixel notGrey = 0;
        for (std::size_t i = 0; i < n; ++i) {
            const Pixel v = LoadPixel(q + i * 4);
            opaque &= v;
            notGrey |= (v ^ (v >> 8)) & kGreyMask;
        }
        if ((opaque & kAlphaMask) != kAlphaMask) anyTransparent_ = true;
        if (notGrey != 0) allGrey_ = false;
        done += n;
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
