// Writes an animated PNG frame by frame, straight into a file: each frame
// after the first as the rectangle where it differs from the one before, in
// the smallest PNG form that keeps every frame exactly. It holds the frame
// shown last and, while the caller makes the next frame, a copy of the
// rectangle of the one before it that a helper thread compresses (one that
// is large, or when no helper thread is free, is compressed at once, its
// rows made one at a time). The bytes written are the same either way.
// Every reader shows the same frames: a rectangle is drawn over what is
// there only when all its pixels are opaque (unchanged pixels are then left
// fully transparent, which keeps what is shown); any other is drawn as it is
// (blend SOURCE), so no reader's rounding of partly transparent pixels counts.
#pragma once

#include <cstdint>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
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
    // Stops and waits for a frame still being compressed.
    ~ApngWriter() override;
    ApngWriter(const ApngWriter&) = delete;
    ApngWriter& operator=(const ApngWriter&) = delete;

    void Add(const Bitmap& frame, FrameDuration duration) override;
    void Finish() override;
    // The bytes written so far: frames still compressed on helper threads
    // (at most 8, written by the next Add or Finish) are not counted yet.
    std::uint64_t EncodedBytes() const override { return written_; }

    // The form chosen.
    const PngSampleLayout& Layout() const { return layout_; }

private:
    // Rows of a rectangle: the first at at, each stride bytes after the one before.
    struct RectRows {
        const std::uint8_t* at = nullptr;
        std::size_t stride = 0;
        const std::uint8_t* Row(int y) const { return at + static_cast<std::size_t>(y) * stride; }
    };
    // A frame's image data, made on a helper thread while the caller makes
    // the next frame: its rectangle as it is and as shown before, copied.
    struct PendingFrame;

    // A frame to be written after those in hand, from the spares when there
    // is one, for its rectangle's image data.
    std::unique_ptr<PendingFrame> TakePending(const FrameRect& rect, FrameDuration duration, bool first);
    void ChooseLayout(const FrameColours& colours);
    void WritePalette();
    // Whether unchanged pixels can be left out of the rectangle: all its
    // pixels are opaque and the form has a transparent one.
    bool CanLeaveOut(const RectRows& shown, const FrameRect& rect, const std::function<bool()>& keepGoing) const;
    // How many pixels of the rectangle are in runs of unchanged pixels long
    // enough to be left out.
    std::uint64_t LeftOutPixels(const RectRows& shown, const RectRows& before, const FrameRect& rect,
                                const std::function<bool()>& keepGoing) const;
    // Leaves the runs of unchanged pixels out of a row of width pixels, p
    // (RGBA) as out holds it in the form, q what is shown now.
    void LeaveOutUnchanged(const std::uint8_t* p, const std::uint8_t* q, int width, std::uint8_t* out) const;
    // The image data of a frame's rectangle (shown: its pixels; before: what
    // is shown there now; none for the first frame) into data, and whether
    // it is drawn over what is shown: as it is, or where every pixel of it
    // is opaque with the unchanged pixels left out, by the share left out:
    // under half as it is, nine tenths or more left out, in between both
    // (side by side when a helper thread is free) and the smaller kept.
    void EncodeFrame(const RectRows& shown, const RectRows& before, const FrameRect& rect, bool first,
                     const std::function<bool()>& keepGoing, std::vector<std::uint8_t>& data, bool& over) const;
    // count pixels as the form stores them.
    void ToSamples(const std::uint8_t* rgba, int count, std::uint8_t* out) const;
    void WriteControl(const FrameRect& rect, FrameDuration duration, bool over);
    // The image data of rect in the chosen form, its rows made as they are
    // compressed; leaveOut: with the pixels unchanged from before left out.
    std::vector<std::uint8_t> Encode(const RectRows& shown, const RectRows& before, const FrameRect& rect,
                                     bool leaveOut, const std::function<bool()>& keepGoing) const;
    // Waits for the oldest frame in flight (asking whether to go on) and writes it.
    void WriteOldest();
    // Writes the oldest frames in flight that are done.
    void WriteDone();
    // Tells every frame in flight to stop and waits for their threads.
    void StopPending();
    void WriteFrame(const FrameRect& rect, FrameDuration duration, bool over, const std::vector<std::uint8_t>& data);
    void WriteImageData(const std::vector<std::uint8_t>& data);
    void Chunk(const char* type, const std::uint8_t* data, std::size_t size);
    void Write(const std::uint8_t* data, std::size_t size);

    std::FILE* file_;
    std::filesystem::path name_;  // what write failures name
    int width_;
    int height_;
    std::uint32_t frameCount_;
    std::uint32_t added_ = 0;
    std::uint32_t framesWritten_ = 0;
    PngSampleLayout layout_;
    ColourIndex palette_;  // a palette's entries, in their order
    // What a pixel left out of a rectangle drawn over what is shown holds
    // (fully transparent); nothing when the form has no such pixel.
    std::optional<Pixel> leftOut_;
    std::uint32_t sequence_ = 0;
    std::uint64_t written_ = 0;
    Bitmap previous_;  // the frame shown now
    std::vector<std::uint8_t> chunk_;
    std::deque<std::unique_ptr<PendingFrame>> pending_;  // made on helper threads, not yet written
    std::size_t pendingBytes_ = 0;                        // their copies
    // Frames written, kept for their buffers (no fresh pages to fault in
    // and clear for every frame); their memory and pendingBytes_ together
    // stay within what the frames in flight may hold.
    std::vector<std::unique_ptr<PendingFrame>> spare_;
    std::size_t spareBytes_ = 0;
};

}  // namespace imaging
