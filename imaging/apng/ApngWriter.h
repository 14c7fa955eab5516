// Writes an animated PNG frame by frame, straight into a file: each frame
// after the first as the rectangle where it differs from the one before, in
// the smallest PNG form that keeps every frame exactly. It holds the frame
// shown last and what is compressed of the next; the rows handed to the
// compressor are made one at a time.
// Every reader shows the same frames: a rectangle is drawn over what is
// there only when all its pixels are opaque (unchanged pixels are then left
// fully transparent, which keeps what is shown); any other is drawn as it is
// (blend SOURCE), so no reader's rounding of partly transparent pixels counts.
#pragma once

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <optional>
#include <vector>

#include "imaging/anim/Animation.h"
#include "imaging/anim/FrameColours.h"
#include "imaging/base/Bitmap.h"
#include "imaging/base/ColourIndex.h"
#include "imaging/base/FrameRect.h"
#include "imaging/png/PngCodec.h"

namespace imaging {

class ApngWriter final : public AnimationWriter {
public:
    // Writes the head: the screen, frameCount frames, looping forever. The
    // form is chosen from colours (what the colours of the frames to come
    // have in common): grey levels when every pixel is opaque grey, else a
    // palette of what they show when they are at most 256, grey and alpha
    // when every pixel is grey, RGB when none is transparent, RGBA
    // otherwise; 8 bits a sample. Throws ImagingError.
    ApngWriter(std::FILE* file, std::filesystem::path name, int width, int height, std::uint32_t frameCount,
               const FrameColours& colours);

    void Add(const Bitmap& frame, FrameDuration duration) override;
    void Finish() override;
    std::uint64_t EncodedBytes() const override { return written_; }

    // The form chosen.
    const PngSampleLayout& Layout() const { return layout_; }

private:
    void ChooseLayout(const FrameColours& colours);
    void WritePalette();
    // Whether unchanged pixels can be left out of the frame's rectangle: all
    // its pixels are opaque and the form has a transparent one.
    bool CanLeaveOut(const Bitmap& frame, const FrameRect& rect) const;
    // Whether the rectangle has a run of unchanged pixels long enough to be left out.
    bool AnyUnchangedRun(const Bitmap& frame, const FrameRect& rect) const;
    // Leaves the runs of unchanged pixels out of a row of width pixels, p
    // (RGBA) as out holds it in the form, q what is shown now.
    void LeaveOutUnchanged(const std::uint8_t* p, const std::uint8_t* q, int width, std::uint8_t* out) const;
    // The rectangle as it is into data and with unchanged pixels left out
    // into leftOut, side by side.
    void EncodeSideBySide(const Bitmap& frame, const FrameRect& rect, std::vector<std::uint8_t>& data,
                          std::vector<std::uint8_t>& leftOut);
    // count pixels as the form stores them.
    void ToSamples(const std::uint8_t* rgba, int count, std::uint8_t* out) const;
    void WriteControl(const FrameRect& rect, FrameDuration duration, bool over);
    // The image data of rect of frame in the chosen form, its rows made as
    // they are compressed; leaveOut: with unchanged pixels left out.
    std::vector<std::uint8_t> Encode(const Bitmap& frame, const FrameRect& rect, bool leaveOut,
                                     const std::function<bool()>& keepGoing) const;
    void WriteImageData(const std::vector<std::uint8_t>& data);
    void Chunk(const char* type, const std::uint8_t* data, std::size_t size);
    void Write(const std::uint8_t* data, std::size_t size);

    std::FILE* file_;
    std::filesystem::path name_;  // what write failures name
    int width_;
    int height_;
    std::uint32_t frameCount_;
    std::uint32_t added_ = 0;
    PngSampleLayout layout_;
    ColourIndex palette_;  // a palette's entries, in their order
    // What a pixel left out of a rectangle drawn over what is shown holds
    // (fully transparent); nothing when the form has no such pixel.
    std::optional<Pixel> leftOut_;
    std::uint32_t sequence_ = 0;
    std::uint64_t written_ = 0;
    Bitmap previous_;  // the frame shown now
    std::vector<std::uint8_t> chunk_;
};

}  // namespace imaging
