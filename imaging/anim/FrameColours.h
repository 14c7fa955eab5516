// What the colours of all of an animation's frames have in common, learnt
// from one pass over them: a writer picks from it the smallest form that
// keeps every frame exactly (a palette, grey levels, no alpha channel).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "imaging/base/Bitmap.h"
#include "imaging/base/ColourIndex.h"
#include "imaging/base/Pixel.h"

namespace imaging {

struct FrameColours {
    bool anyTransparent = false;  // some pixel is not opaque
    bool allGrey = true;          // every pixel has red = green = blue
    // Every colour the frames show, in the order first met, when they are at
    // most 256; empty when there are more.
    std::vector<Pixel> colours;
};

// Gathers FrameColours frame by frame.
class FrameColourSurvey {
public:
    void Add(const Bitmap& frame);
    FrameColours Result() const;

private:
    // Adds the colours of pixels until more than 256 are met; how many
    // pixels were looked at (all of them unless there were too many).
    std::size_t CountColours(const std::uint8_t* p, std::size_t pixels);
    // Once there are too many colours: transparency and grey only.
    void Sweep(const std::uint8_t* p, std::size_t pixels);
    // Adds a colour, learning what it tells when it is new; false when it
    // is one too many.
    bool Meet(Pixel pixel);
    static std::size_t RecentSlot(Pixel pixel) { return (pixel * 0x85EBCA6Bu) >> (32 - kRecentBits); }
    // Nothing more a frame could teach.
    bool Settled() const { return tooMany_ && !allGrey_ && anyTransparent_; }

    static constexpr int kRecentBits = 12;
    ColourIndex index_;
    // Colours met before, each at its RecentSlot (a newer one in its place
    // pushes it out); every entry is one of index_'s once filled.
    std::array<Pixel, std::size_t{1} << kRecentBits> recent_{};
    bool recentFilled_ = false;
    bool tooMany_ = false;
    bool allGrey_ = true;
    bool anyTransparent_ = false;
};

}  // namespace imaging
