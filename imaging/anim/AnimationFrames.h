// Frames of an animation handed out in any order, backwards included, in
// memory that does not grow with the number of frames: a first pass
// composes every frame forwards and keeps the composition state every ~sqrt(N)
// frames (checkpoints); a frame behind the one presented is then reached by
// composing its block forwards once from its checkpoint, the block's frames
// kept compressed and handed out last to first. The walk backwards costs
// about one composition per frame beyond the first pass. Packed states and
// frames beyond a memory budget go to scratch files (a third of it for
// checkpoints, the rest for the kept block), so memory stays bounded
// however large the canvas and however poorly it packs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

#include "imaging/anim/Animation.h"
#include "imaging/anim/FrameColours.h"
#include "imaging/base/Bitmap.h"
#include "imaging/files/SpillFile.h"

namespace imaging {

class AnimationFrames {
public:
    // Called between compositions; returning false stops the work with
    // ImagingError(Cancelled).
    using ProgressCallback = std::function<bool()>;

    // Memory for packed states and frames unless told otherwise.
    static constexpr std::size_t kDefaultBudget = std::size_t{48} << 20;

    // Makes the first pass. Throws ImagingError.
    AnimationFrames(AnimationSource& source, ProgressCallback progress = {}, std::size_t budget = kDefaultBudget);
    // Packed frames point at the scratch files held here.
    AnimationFrames(const AnimationFrames&) = delete;
    AnimationFrames& operator=(const AnimationFrames&) = delete;

    // Makes frame the presented one. Throws ImagingError.
    void Present(std::uint32_t frame);
    const Bitmap& Frame() const { return frame_; }
    // What the colours of all frames have in common.
    const FrameColours& Colours() const { return colours_; }
    // Compositions done so far (the first pass included).
    std::uint64_t Compositions() const { return compositions_; }
    // Bytes of checkpoints and kept frames held in memory now, and in scratch files.
    std::size_t HeldBytes() const;
    std::uint64_t SpilledBytes() const { return checkpointSpilled_ + keptSpilled_; }

private:
    struct Packed {
        std::vector<std::uint8_t> bytes;  // LZ4 (as it is when too large for LZ4); empty once spilled
        std::size_t rawSize = 0;
        std::size_t packedSize = 0;
        const SpillFile* spill = nullptr;  // where the bytes went, at offset
        std::uint64_t offset = 0;
    };
    // Keeps packed within budget: held counts what memory holds, spilled what
    // went to file (when the file cannot be written, memory keeps it).
    static void Keep(Packed& packed, SpillFile& file, std::size_t budget, std::size_t& held, std::uint64_t& spilled);
    void ComposeNext();
    void LoadBlock(std::size_t block);
    static void Pack(const std::uint8_t* data, std::size_t size, Packed& out);
    void Unpack(const Packed& packed, std::uint8_t* out);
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
    std::vector<std::uint8_t> loaded_;  // spilled bytes read back
    std::size_t checkpointBudget_;
    std::size_t keptBudget_;
    std::size_t checkpointHeld_ = 0;
    std::size_t keptHeld_ = 0;
    std::uint64_t checkpointSpilled_ = 0;
    std::uint64_t keptSpilled_ = 0;
    SpillFile checkpointSpill_;
    SpillFile keptSpill_;
};

}  // namespace imaging
