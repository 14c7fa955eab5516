// Frames of an animation handed out in any order, backwards included, in
// memory that does not grow with the number of frames: a first pass
// composes every frame forwards and keeps the composition state every ~sqrt(N)
// frames (checkpoints); a frame behind the one presented is then reached by
// composing its block forwards once from its checkpoint, the block's frames
// kept compressed and handed out last to first. The walk backwards costs
// about one composition per frame beyond the first pass.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

#include "imaging/anim/Animation.h"
#include "imaging/anim/FrameColours.h"
#include "imaging/base/Bitmap.h"

namespace imaging {

class AnimationFrames {
public:
    // Called between compositions; returning false stops the work with
    // ImagingError(Cancelled).
    using ProgressCallback = std::function<bool()>;

    // Makes the first pass. Throws ImagingError.
    AnimationFrames(AnimationSource& source, ProgressCallback progress = {});

    // Makes frame the presented one. Throws ImagingError.
    void Present(std::uint32_t frame);
    const Bitmap& Frame() const { return frame_; }
    // What the colours of all frames have in common.
    const FrameColours& Colours() const { return colours_; }
    // Compositions done so far (the first pass included).
    std::uint64_t Compositions() const { return compositions_; }
    // Bytes held by checkpoints and kept frames now.
    std::size_t HeldBytes() const;

private:
    struct Packed {
        std::vector<std::uint8_t> bytes;  // LZ4
        std::size_t rawSize = 0;
    };
    void ComposeNext();
    void LoadBlock(std::size_t block);
    static void Pack(const std::uint8_t* data, std::size_t size, Packed& out);
    static void Unpack(const Packed& packed, std::uint8_t* out);
    void Tick();

    AnimationSource& source_;
    ProgressCallback progress_;
    std::uint32_t frames_ = 0;
    std::uint32_t blockFrames_ = 1;
    std::vector<Packed> checkpoints_;  // the state before the first frame of each block
    std::size_t keptBlock_ = static_cast<std::size_t>(-1);
    std::vector<Packed> kept_;  // the frames of keptBlock_
    Bitmap frame_;
    FrameColours colours_;
    std::uint64_t compositions_ = 0;
    std::vector<std::uint8_t> state_;
};

}  // namespace imaging
