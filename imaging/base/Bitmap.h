// An RGBA picture (8 bits per channel, straight alpha, rows top to bottom).
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace imaging {

class Bitmap {
public:
    Bitmap() = default;
    // Throws ImagingError when width * height * 4 would not fit in memory limits.
    Bitmap(int width, int height);
    // Gives the bitmap a new size, keeping its memory where that is large
    // enough (a frame of one size, then another, then the first again costs
    // no new memory); its pixels are then unspecified. Throws as the
    // constructor does, the bitmap unchanged.
    void Reshape(int width, int height);

    int Width() const { return width_; }
    int Height() const { return height_; }
    bool Empty() const { return width_ == 0 || height_ == 0; }

    std::uint8_t* Data() { return pixels_.data(); }
    const std::uint8_t* Data() const { return pixels_.data(); }
    std::uint8_t* Row(int y) { return pixels_.data() + static_cast<std::size_t>(y) * Stride(); }
    const std::uint8_t* Row(int y) const { return pixels_.data() + static_cast<std::size_t>(y) * Stride(); }
    std::size_t Stride() const { return static_cast<std::size_t>(width_) * 4; }
    std::size_t ByteSize() const { return pixels_.size(); }

    // True when at least one pixel has alpha 0.
    bool HasTransparency() const;

    friend bool operator==(const Bitmap&, const Bitmap&) = default;

private:
    int width_ = 0;
    int height_ = 0;
    std::vector<std::uint8_t> pixels_;
};

}  // namespace imaging
