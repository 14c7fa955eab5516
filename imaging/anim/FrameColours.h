// What the colours of all of an animation's frames have in common, learnt
// from one pass over them: a writer picks from it the smallest form that
// keeps every frame exactly (a palette, grey levels, no alpha channel).
#pragma once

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
    // Nothing more a frame could teach.
    bool Settled() const { return tooMany_ && !allGrey_ && anyTransparent_; }

    ColourIndex index_;
    bool tooMany_ = false;
    bool allGrey_ = true;
    bool anyTransparent_ = false;
};

}  // namespace imaging
