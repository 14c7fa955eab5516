// Writes an animated WebP with libwebp's animation encoder, which stores each
// frame as the rectangle where it differs and chooses how it is blended:
// lossless (and exact under transparent pixels) unless a quality is given.
// The encoder joins a frame identical to the one before into it (their
// durations added), which shows the same.
#pragma once

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <optional>

#include "imaging/anim/Animation.h"

struct WebPAnimEncoder;

namespace imaging {

class WebPWriter final : public AnimationWriter {
public:
    // Throws ImagingError. background: the colour the file names (viewers
    // mostly ignore it), kept from the source.
    WebPWriter(std::FILE* file, std::filesystem::path name, int width, int height, std::uint32_t background,
               const AnimationWriteSettings& settings);
    ~WebPWriter() override;

    void Add(const Bitmap& frame, FrameDuration duration) override;
    void Finish() override;
    std::uint64_t EncodedBytes() const override { return written_; }

private:
    std::FILE* file_;
    std::filesystem::path name_;
    int width_;
    int height_;
    std::optional<int> quality_;
    WebPAnimEncoder* encoder_ = nullptr;
    std::uint64_t timestamp_ = 0;  // milliseconds
    std::uint64_t written_ = 0;
};

}  // namespace imaging
