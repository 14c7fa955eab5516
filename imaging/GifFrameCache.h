// The decoder's frame cache: checkpoints of the composed canvas and blocks
// of composed frames kept packed, within a memory budget, so that frames can
// be handed out in any order (the reversal asks for them last to first).
//
// Frames are grouped in blocks of B = ceil(sqrt(N)):
//
//   checkpoint k  = the canvas before frame k*B (packed), made the first time
//                   the live canvas passes there; checkpoint 0 is the empty
//                   canvas and never stored.
//   block k       = frames k*B .. k*B+B-1, composed forward from checkpoint k
//                   and kept packed for handing out in any order.
//
// Walking from the last frame to the first costs one forward pass to reach
// the last block (making every checkpoint on the way) and then one decode per
// frame of each earlier block: under 2N frame decodes, with about 2*sqrt(N)
// packed canvases in memory. While that first pass goes on, the blocks just
// before the requested one are kept too as far as the budget allows, so a
// file whose packed frames fit is decoded only once.
//
// States and legal transitions:
//
//   live canvas   Valid(n): holds the canvas before frame n (n counts up by
//                 one per composed frame). Invalid: its contents are unknown.
//                 Invalid -> Valid(k*B) by unpacking checkpoint k (or
//                 clearing, k = 0); Valid(n) -> Valid(k*B) the same way when
//                 the wanted block starts before n or after a later
//                 checkpoint; Valid -> Invalid when composing is cancelled
//                 or runs out of memory, and on Reset/Clear.
//   checkpoint k  Absent -> InMemory (within a third of the budget) or
//                 Spilled (in the checkpoint file), once; both -> Absent
//                 only on Reset/Clear.
//   kept block    Filling -> Kept when its last frame is composed, or
//                 Filling -> dropped when it no longer fits (never the
//                 requested block: that one spills frames to the block file
//                 instead and becomes Kept+Spilled). Kept -> evicted, lowest
//                 block first, to make room for a block being filled.
//                 Kept+Spilled -> dropped when the next block is loaded, as
//                 the block file starts over then. All kept blocks are
//                 dropped after running out of memory.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

#include "DecodeProgress.h"
#include "GifCanvas.h"
#include "PackedCanvas.h"
#include "SpillFile.h"

namespace imaging {

class GifFrameCache {
public:
    // Composes frames from the file for the cache.
    class Drawer {
    public:
        // Draws one frame onto the canvas, which holds the canvas before it.
        // False only when the progress callback asked to stop.
        virtual bool DrawFrame(std::uint32_t frame, GifCanvas& canvas, DecodeProgress& clock) = 0;

    protected:
        ~Drawer() = default;
    };

    // Memory for packed canvases unless SetBudget says otherwise.
    static constexpr std::size_t kDefaultBudget = std::size_t{48} << 20;

    // Starts over for a file of frameCount frames; start is the empty canvas
    // the first frame is drawn on. The live canvas is then Valid(0).
    void Reset(std::size_t frameCount, GifCanvas start);
    // Gives back every canvas and closes the temporary files.
    void Clear();

    // Two thirds for kept frames, one third for checkpoints. What does not fit
    // goes to a temporary file or is composed again later.
    void SetBudget(std::size_t bytes);

    // The frame, composing its block first when it is not kept. Null when
    // the progress callback asked to stop. Throws std::bad_alloc and
    // ImagingError; DropKept() then leaves the cache usable.
    const PackedCanvas* Frame(std::uint32_t frame, Drawer& drawer, const std::function<bool()>& progress);
    // After a failure while composing: the kept frames go, the checkpoints
    // stay, and the next request starts again from one of them.
    void DropKept();

    // Scratch memory for packing, lent to whoever expands a frame so one
    // buffer serves both.
    std::vector<std::uint8_t>& Scratch() { return scratch_; }
    // Frames per block (B).
    std::uint32_t BlockSize() const { return blockSize_; }

private:
    struct KeptBlock {
        std::uint32_t block = 0;
        std::vector<PackedCanvas> frames;
        std::size_t bytes = 0;
        bool spilled = false;  // some frames live in blockSpill_
    };

    PackedCanvas Pack();
    bool Step(Drawer& drawer, DecodeProgress& clock, KeptBlock* keep);
    const KeptBlock* FindKept(std::uint32_t block) const;
    bool WorthKeeping(std::uint32_t block, std::uint32_t target) const;
    bool EvictLowest(std::uint32_t target);
    bool FitKept(KeptBlock& fresh, std::uint32_t target);
    bool LoadBlock(std::uint32_t block, Drawer& drawer, const std::function<bool()>& progress);

    std::size_t frameCount_ = 0;
    std::uint32_t blockSize_ = 1;

    GifCanvas canvas_;  // the live canvas: the canvas before frame liveNext_ when liveValid_
    std::uint32_t liveNext_ = 0;
    bool liveValid_ = false;
    std::vector<std::uint8_t> scratch_;

    std::vector<PackedCanvas> checkpoints_;  // [k]: the canvas before frame k*blockSize_
    std::size_t checkpointBudget_ = kDefaultBudget / 3;
    std::size_t checkpointBytes_ = 0;
    SpillFile checkpointSpill_;

    std::vector<KeptBlock> kept_;
    std::size_t keptBudget_ = kDefaultBudget / 3 * 2;
    std::size_t keptBytes_ = 0;
    SpillFile blockSpill_;
    std::uint64_t packedBytes_ = 0;  // all packing so far, for estimating what a block will take
    std::uint64_t packedCount_ = 0;
};

}  // namespace imaging
