// A rectangle of a picture (frames stored by the writer, areas the decoder
// reports as changed).
#pragma once

#include <algorithm>
#include <cstddef>

namespace imaging {

struct FrameRect {
    int left = 0;
    int top = 0;
    int width = 0;
    int height = 0;

    bool Empty() const { return width <= 0 || height <= 0; }
    std::size_t Area() const { return static_cast<std::size_t>(width) * static_cast<std::size_t>(height); }
    friend bool operator==(const FrameRect&, const FrameRect&) = default;
};

// The smallest rectangle holding both.
inline FrameRect Union(const FrameRect& a, const FrameRect& b) {
    if (a.Empty()) return b;
    if (b.Empty()) return a;
    const int left = std::min(a.left, b.left);
    const int top = std::min(a.top, b.top);
    const int right = std::max(a.left + a.width, b.left + b.width);
    const int bottom = std::max(a.top + a.height, b.top + b.height);
    return {left, top, right - left, bottom - top};
}

// The part of r inside a width x height picture (empty when none is).
inline FrameRect Clip(const FrameRect& r, int width, int height) {
    if (r.Empty()) return {};
    const int left = std::clamp(r.left, 0, width);
    const int top = std::clamp(r.top, 0, height);
    const int right = std::clamp(r.left + r.width, 0, width);
    const int bottom = std::clamp(r.top + r.height, 0, height);
    if (right <= left || bottom <= top) return {};
    return {left, top, right - left, bottom - top};
}

}  // namespace imaging
