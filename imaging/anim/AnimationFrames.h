// Frames of an animation handed out in any order, backwards included, in
// memory that does not grow with the number of frames: a first pass
// composes every frame forwards and keeps the composition state every ~sqrt(N)
// frames (checkpoints); a frame behind the one presented is then reached by
// composing its block forwards once from its checkpoint, the block's frames
// kept compressed and handed out last to first. The walk backwards costs
// about one composition per frame beyond the first pass. States and frames
// are packed by the store (PackedBytes); beyond a memory budget (a third of
// it for checkpoints, the rest for the kept block), and beyond what the
// process's budget can spare, they go to scratch files, so memory stays
// bounded however large the canvas, however poorly it packs and however many
// files are open at once. A spill that cannot be written fails with
// ImagingError SpillCreate/SpillWrite. What the scratch files will need is
// known once the first pass has packed the checkpoints (their sizes, and
// from their packing the kept block's): a file that would need more than
// the folder has free fails then, before the walk backwards, with
// ImagingError TempFolderTooSmall; the first pass fails as early when the
// checkpoints it has packed show that the rest cannot fit.
//
// Every step on a canvas works a 1 MiB block at a time (packing, spilling,
// unpacking) and looks at the progress callback between blocks, so a stop
// is seen within a block even on a 256 MB canvas.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <vector>

#include "imaging/anim/Animation.h"
#include "imaging/anim/FrameColours.h"
#include "imaging/base/Bitmap.h"
#include "imaging/base/MemoryBudget.h"
#include "imaging/base/ProgressClock.h"
#include "imaging/store/PackedBytes.h"
#include "imaging/store/StorePart.h"

namespace imaging {

class AnimationFrames {
public:
    // Called between compositions, before the first and then about every
    // kProgressInterval (ProgressClock); returning false stops the work with
    // ImagingError(Cancelled).
    using ProgressCallback = std::function<bool()>;
    // Bytes free in the scratch files' folder, nullopt when unknown; the
    // system is asked unless one is given (tests).
    using FreeSpaceQuery = std::function<std::optional<std::uint64_t>()>;

    // Memory for packed states and frames unless told otherwise: one file
    // gets the whole process budget when nothing else runs.
    static constexpr std::size_t kDefaultBudget = MemoryBudget::kDefaultStoreBudget;

    // Makes the first pass. parent: the budget the memory is reserved from
    // besides budget; spillFolder: where the scratch files go (empty: the
    // system's temporary folder). Throws ImagingError.
    AnimationFrames(AnimationSource& source, ProgressCallback progress = {},
                    std::size_t budget = kDefaultBudget, MemoryBudget& parent = MemoryBudget::Stores(),
                    const std::filesystem::path& spillFolder = {}, FreeSpaceQuery freeSpace = {});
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
    // Packed checkpoints spilled, and packed frames of the kept block spilled.
    std::uint64_t SpilledBytes() const { return SpilledCheckpointBytes() + SpilledFrameBytes(); }
    std::uint64_t SpilledCheckpointBytes() const { return checkpointPart_.SpilledBytes(); }
    std::uint64_t SpilledFrameBytes() const { return keptPart_.SpilledBytes(); }
    // What the scratch files were judged to need at most, checkpoints and
    // one kept block, when the first pass ended (0 when all fits in memory).
    std::uint64_t ScratchNeed() const { return scratchNeed_; }

private:
    void ComposeNext();
    void LoadBlock(std::size_t block);
    // Between two blocks of a long step: throws ImagingError(Cancelled) once
    // the progress callback said stop.
    void CheckBlock();
    // Fails (TempFolderTooSmall) when what the scratch files will need,
    // judged from the checkpoints packed so far, is more than the folder
    // has free; passDone: every checkpoint is packed.
    void CheckScratchRoom(bool passDone);

    AnimationSource& source_;
    ProgressClock clock_;
    std::uint32_t frames_ = 0;
    std::uint32_t blockFrames_ = 1;
    // Declared before what they hold, which gives its memory back to them.
    StorePart checkpointPart_;
    StorePart keptPart_;
    std::vector<PackedBytes> checkpoints_;  // the state before the first frame of each block
    std::size_t keptBlock_ = static_cast<std::size_t>(-1);
    std::vector<PackedBytes> kept_;  // the frames of keptBlock_
    Bitmap frame_;
    FrameColours colours_;
    std::uint64_t compositions_ = 0;
    std::vector<std::uint8_t> state_;    // only while a state is saved or restored
    std::vector<std::uint8_t> scratch_;  // for packing, a block's
    PackedBytes::BlockCheck blockCheck_;
    FreeSpaceQuery freeSpace_;
    std::uint64_t packedStateBytes_ = 0;  // of the checkpoints packed so far
    std::uint64_t lastState_ = 0;         // the last checkpoint packed
    double worstPacking_ = 0;             // packed / raw of the checkpoint that packed worst
    std::uint64_t scratchNeed_ = 0;
};

}  // namespace imaging
