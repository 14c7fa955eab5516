// Writes an animated WebP as frames come: each frame is the rectangle where
// it differs from the frame before (its corners made even, as the container
// stores them), encoded by libwebp's frame encoder, lossless unless a
// quality is given (exact under the transparent pixels of a frame drawn as
// it is; a blended frame's clear pixels never show, so they take whatever
// colour costs least), and written into its ANMF chunk in the order of the
// frames; the container (RIFF, VP8X, ANIM) is ours, its sizes and flags set
// by seeking back when the last frame is in. Where every changed pixel is
// opaque the rectangle is drawn as it is or with the unchanged pixels left
// transparent and blended: the one that stays a palette picture (256
// colours) when only one does, else the one with clearly fewer edges, both
// tried and the smaller kept when that is not clear (or, in many colours,
// unless the blended one clearly wins). Where pixels turn more transparent
// within the frame before, that one is disposed to the background, so
// readers that blend every frame show it too. A frame identical to the one
// before is joined into it (their durations added), which shows the same.
// How a frame is drawn follows from what is shown alone, never from the
// encoded bytes, so frames are encoded on helper threads while the caller
// goes on with the next: each from copies of its forms, at most 8 in
// flight within the bytes the settings give them, in a queue that the
// helper threads take from and the caller too when more than two wait. A
// frame too large for that share, or any frame when helper threads are not
// allowed, is encoded at once from the canvas. The bytes written are the
// same either way. Memory: one canvas, what is shown, which a frame encoded
// at once is filled and encoded in, and the frames in flight.
#pragma once

#include <cstdint>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "imaging/anim/Animation.h"
#include "imaging/base/Bitmap.h"
#include "imaging/base/FrameRect.h"

struct WebPPicture;

namespace imaging {

class WebPWriter final : public AnimationWriter {
public:
    // Throws ImagingError. background: the colour the file names (viewers
    // mostly ignore it), kept from the source. file: open for writing at its
    // start, and able to seek (a regular file).
    WebPWriter(std::FILE* file, std::filesystem::path name, int width, int height, std::uint32_t background,
               const AnimationWriteSettings& settings);
    // Stops and waits for the frames still being encoded.
    ~WebPWriter() override;
    WebPWriter(const WebPWriter&) = delete;
    WebPWriter& operator=(const WebPWriter&) = delete;

    void Add(const Bitmap& frame, FrameDuration duration) override;
    void Finish() override;
    // The bytes written so far: frames still encoded on helper threads (at
    // most 8, written by a later Add or Finish) are not counted yet.
    std::uint64_t EncodedBytes() const override { return written_; }

    // The most a frame of a canvas of this size holds while in flight (its
    // two forms copied and the encoder's work), and what the frames in
    // flight may hold to keep so many helper threads and the caller busy:
    // the AnimationWriteSettings::framesInFlightBytes to give.
    static std::uint64_t MostFrameInFlightBytes(int width, int height);
    static std::uint64_t FramesInFlightBytes(int width, int height, unsigned helpers);

private:
    // A frame's chunks as the encoder made them (ALPH and VP8, or VP8L).
    struct Encoded {
        std::vector<std::uint8_t> bytes;
        bool hasAlpha = false;
    };
    // A frame of the file not yet written: encoded, or being encoded on a
    // helper thread from copies of its forms.
    struct PendingFrame;

    // Where a frame differs from the one before, its corners made even.
    struct Change {
        FrameRect rect;         // empty when nothing changed
        bool opaque = true;     // every changed pixel is opaque
        bool clearable = true;  // every changed pixel that is not lies within the frame written last
    };
    Change ChangedRect(const Bitmap& frame) const;
    // How a rectangle of the frame is filled for encoding. As it is (no
    // blend); blended, with what did not change left clear; after the frame
    // before is disposed to the background, blended: what shows within that
    // one and what changed outside it.
    enum class Fill { AsItIs, Blend, AfterClear };
    // Fills rect of the frame into to (stride words a row), as how says,
    // reading what is shown now; to may be what is shown itself.
    void FillRect(const Bitmap& frame, const FrameRect& rect, Fill how, const FrameRect& cleared, std::uint32_t* to,
                  std::ptrdiff_t stride) const;
    // One form of a frame to encode. blended: the frame is drawn over the
    // canvas, so what lies under its fully transparent pixels never shows.
    // palette: a picture of at most 256 colours drawn as it is, encoded
    // lossless with less effort.
    struct Form {
        bool blended = false;
        bool palette = false;
    };
    // Encodes a picture; keepGoing is asked by the encoder's progress and
    // false stops it with ImagingError(Cancelled).
    static Encoded Encode(WebPPicture& picture, Form form, std::optional<int> quality,
                          const std::function<bool()>& keepGoing);
    // Writes a frame's ANMF chunk.
    void WriteFrame(const FrameRect& rect, bool blend, bool disposed, const Encoded& encoded, std::uint32_t duration);
    // A frame whose chunks are known: written at once when no frame waits
    // before it, else queued behind them.
    void PutFrame(const FrameRect& rect, bool blend, Encoded encoded, std::uint32_t duration);
    // Sets the duration of the last frame, written or pending.
    void SetLastDuration(std::uint32_t ms);
    // Marks the last frame, written or pending, as disposed to the background.
    void DisposeLast();
    // Shows the frame before for longer.
    void Extend(std::uint32_t ms);
    // Encodes a frame in flight from its copies, on whichever thread takes it.
    void EncodeJob(PendingFrame& job, const std::function<bool()>& keepGoing) const;
    // Hands a frame in flight to the helper threads, starting one more when
    // a share is free.
    void Hand(PendingFrame& job);
    // Takes the oldest frame no thread has taken when more than leave wait
    // (and it is only, when given); none otherwise.
    PendingFrame* Claim(std::size_t leave, const PendingFrame* only = nullptr);
    // Waits for the oldest pending frame (asking whether to go on) and writes it.
    void WriteOldest();
    // Writes the oldest pending frames that are ready.
    void WriteDone();
    // Tells every frame in flight to stop and waits for their threads.
    void StopPending();
    void Write(const void* data, std::size_t size);
    void WriteAt(std::uint64_t offset, const void* data, std::size_t size);
    void CheckGoing() const;

    std::FILE* file_;
    std::filesystem::path name_;
    int width_;
    int height_;
    std::optional<int> quality_;
    struct PictureDeleter {
        void operator()(WebPPicture* picture) const;
    };
    // What is shown after the frame written last, in libwebp's ARGB words.
    std::unique_ptr<WebPPicture, PictureDeleter> shown_;
    bool any_ = false;
    bool anyAlpha_ = false;
    // The last frame of the file, written or pending: what the next frame's
    // form and a longer showing follow from.
    FrameRect lastRect_;
    std::uint32_t lastDuration_ = 0;
    // The last frame written: where its duration is, its blend and dispose.
    std::uint64_t lastDurationAt_ = 0;
    std::uint8_t lastFlags_ = 0;
    std::uint64_t timestamp_ = 0;  // milliseconds
    std::uint64_t written_ = 0;
    std::size_t mostPendingBytes_;
    std::deque<std::unique_ptr<PendingFrame>> pending_;  // in the order written
    // The frames in flight no thread has taken yet, oldest first, and the
    // helper threads that take them while any are left (at most 8).
    std::mutex queueMutex_;
    std::deque<PendingFrame*> unclaimed_;
    std::size_t helpersRunning_ = 0;  // guarded by queueMutex_
    std::vector<std::future<void>> helpers_;
    std::size_t pendingBytes_ = 0;                        // held by the frames in flight
    std::size_t heldBytes_ = 0;                           // and by those encoded here, waiting
    // Frames written, kept for their buffers (no fresh pages to fault in and
    // clear for every frame); with the frames in flight within mostPendingBytes_.
    std::vector<std::unique_ptr<PendingFrame>> spare_;
    std::size_t spareBytes_ = 0;
};

}  // namespace imaging
