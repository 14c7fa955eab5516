// Animations other than GIF (APNG, animated WebP) as the engine reads and
// writes them: a source composes its frames forwards, as viewers show them,
// and can save and restore its state between two frames, so that frames can
// be walked backwards from checkpoints; a writer takes composed frames in
// the order they are to be shown. The formats implement these; which one a
// file is, and the factories, sit above them (imaging/format).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "imaging/anim/FrameColours.h"
#include "imaging/base/Bitmap.h"
#include "imaging/base/SourceDamage.h"

namespace imaging {

// The formats the engine reads, each written back in its own format.
enum class AnimationFormat { Gif, Apng, WebP };

// How long a frame is shown: numerator / denominator seconds, as the file
// gives it (APNG keeps both; WebP counts milliseconds).
struct FrameDuration {
    std::uint32_t numerator = 0;
    std::uint32_t denominator = 1000;
    friend bool operator==(const FrameDuration&, const FrameDuration&) = default;
};

class AnimationSource {
public:
    virtual ~AnimationSource() = default;
    virtual AnimationFormat Format() const = 0;
    virtual int Width() const = 0;
    virtual int Height() const = 0;
    virtual std::uint32_t FrameCount() const = 0;
    virtual FrameDuration Duration(std::uint32_t frame) const = 0;
    // Whether the source is stored lossily (lossy WebP): its reversal is then
    // written lossless unless a quality is asked for.
    virtual bool Lossy() const { return false; }

    // Back to before the first frame.
    virtual void Rewind() = 0;
    // Composes the next frame (the first after Rewind) onto the canvas.
    // Throws ImagingError when its data cannot be decoded.
    virtual void ComposeNext() = 0;
    // The frame composed last, Width() x Height(); the next frame to compose.
    virtual const Bitmap& Canvas() const = 0;
    virtual std::uint32_t NextFrame() const = 0;
    // The state between two frames (canvas and whatever the next frame's
    // composition needs of the frames before), as bytes, and back.
    virtual void SaveState(std::vector<std::uint8_t>& out) const = 0;
    virtual void RestoreState(const std::vector<std::uint8_t>& state) = 0;
    // Damage read past so far (the first met); complete once every frame was
    // composed. A source that reads past nothing keeps the default.
    virtual std::optional<SourceDamage> Damage() const { return std::nullopt; }
};

// Settings a writer takes from the user.
struct AnimationWriteSettings {
    std::optional<int> quality;  // lossy WebP at this quality (0-100); lossless when not set
    // Memory the WebP writer may hold for frames encoded on helper threads
    // while the next are made (their copies and the encoder's own work),
    // counted by whoever gives it; 0: every frame encoded at once. The bytes
    // written never depend on it.
    std::size_t framesInFlightBytes = 0;
};

class AnimationWriter {
public:
    // Asked inside a writer's long steps (a whole-canvas difference or
    // compression), about every kProgressInterval; false stops the work with
    // ImagingError(Cancelled).
    using ProgressCallback = std::function<bool()>;

    virtual ~AnimationWriter() = default;
    // Before the first frame; none by default.
    void SetProgress(ProgressCallback progress) { progress_ = std::move(progress); }
    // Appends a frame (Width() x Height() of the source) shown for duration.
    virtual void Add(const Bitmap& frame, FrameDuration duration) = 0;
    // Writes what is left; the output is complete once this returns.
    virtual void Finish() = 0;
    // Bytes written or held so far.
    virtual std::uint64_t EncodedBytes() const = 0;

protected:
    // Whether to go on, for the writers' long steps.
    bool KeepGoing() const { return !progress_ || progress_(); }
    const ProgressCallback& Progress() const { return progress_; }

private:
    ProgressCallback progress_;
};

}  // namespace imaging
