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
// A kept frame is stored as its pixels over the rectangles where it can
// differ from its neighbours (its own, the rectangle of the frame before when
// that one is taken away after it is shown, the rectangle of the frame
// after), and, for some frames, whole: the first of each block, a frame whose
// form differs from the one before (8-bit indices or RGBA, another palette),
// a frame next to a change of a quarter of the screen or more, and a frame
// once the changes since the last whole one add up to the screen. A small
// screen's frames are all kept whole. The presented picture is then made by
// writing those rectangles into it when it holds a neighbour of the frame
// asked for, and otherwise by expanding the nearest whole frame before it and
// patching forward, which touches at most about two screens.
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
//
// The memory of both parts is reserved from the process's budget
// (MemoryBudget::Stores()) as well: what the process cannot spare is spilled or
// composed again, as what passes the cache's own budget is. A spill that
// cannot be written fails the request (ImagingError SpillCreate/SpillWrite).
//   kept block    Filling -> Kept when its last frame is composed, or
//                 Filling -> dropped when it no longer fits (never the
//                 requested block: that one spills frames to the block file
//                 instead and becomes Kept+Spilled). Kept -> evicted, lowest
//                 block first, to make room for a block being filled.
//                 Kept+Spilled -> dropped when the next block is loaded, as
//                 the block file starts over then. All kept blocks are
//                 dropped after running out of memory.
//   presented     Holds(f): the picture last presented into holds frame f
//                 in the form of its stored frame. None: unknown. None ->
//                 Holds(f) when frame f is presented; Holds -> None while a
//                 picture is being changed (so a failure leaves None), and
//                 on DropKept, Reset and Clear.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <vector>

#include "imaging/base/FramePicture.h"
#include "imaging/base/FrameRect.h"
#include "imaging/base/MemoryBudget.h"
#include "imaging/base/ProgressClock.h"
#include "imaging/gifread/GifCanvas.h"
#include "imaging/gifread/PackedCanvas.h"
#include "imaging/store/StorePart.h"

namespace imaging {

class GifFrameCache {
public:
    // Composes frames from the file for the cache.
    class Drawer {
    public:
        // Draws one frame onto the canvas, which holds the canvas before it.
        // False only when the progress callback asked to stop.
        virtual bool DrawFrame(std::uint32_t frame, GifCanvas& canvas, ProgressClock& clock) = 0;
        // The frame's rectangle on the screen: drawing it and its disposal
        // change nothing outside.
        virtual FrameRect FrameArea(std::uint32_t frame) const = 0;
        // Whether the frame's disposal takes it away after it is shown (so
        // its rectangle differs between it and the next one).
        virtual bool TakenAway(std::uint32_t frame) const = 0;

    protected:
        ~Drawer() = default;
    };

    // What presenting a frame did.
    struct Presented {
        FrameRect changed;         // the part of the picture written (empty when it held the frame)
        bool transparent = false;  // whether the frame has fully transparent pixels
    };

    // Work done so far, for tests and measurements: bytes of canvas fed to
    // packing (before compression), bytes written into presented pictures,
    // packed bytes of checkpoints and of kept frames written to the spill
    // files, kept blocks given up to make room for another.
    struct Work {
        std::uint64_t packedBytes = 0;
        std::uint64_t presentedBytes = 0;
        std::uint64_t checkpointSpilledBytes = 0;
        std::uint64_t frameSpilledBytes = 0;
        std::uint64_t evictedBlocks = 0;
    };

    // Memory for packed canvases unless SetBudget says otherwise: one file
    // gets the whole process budget when nothing else runs.
    static constexpr std::size_t kDefaultBudget = MemoryBudget::kDefaultStoreBudget;

    // parent: the budget the cache's memory is reserved from besides its
    // own; spillFolder: where its spill files go (empty: the system's
    // temporary folder).
    explicit GifFrameCache(MemoryBudget& parent = MemoryBudget::Stores(),
                           std::filesystem::path spillFolder = {});
    GifFrameCache(const GifFrameCache&) = delete;
    GifFrameCache& operator=(const GifFrameCache&) = delete;

    // Starts over for a file of frameCount frames; start is the empty canvas
    // the first frame is drawn on. The live canvas is then Valid(0).
    void Reset(std::size_t frameCount, GifCanvas start);
    // Gives back every canvas and closes the temporary files.
    void Clear();

    // Two thirds for kept frames, one third for checkpoints. What does not fit
    // (here or in the process's budget) goes to a temporary file or is
    // composed again later.
    void SetBudget(std::size_t bytes);

    // Makes picture the frame (of the screen's size), composing its block
    // first when it is not kept. The picture must be the one presented into
    // before, untouched since. False when the progress callback asked to
    // stop (the picture unchanged). Throws std::bad_alloc and ImagingError;
    // DropKept() then leaves the cache usable.
    bool Present(std::uint32_t frame, Drawer& drawer, const std::function<bool()>& progress,
                 FramePicture& picture, Presented& presented);
    // After a failure while composing: the kept frames go, the checkpoints
    // stay, and the next request starts again from one of them.
    void DropKept();

    // Frames per block (B).
    std::uint32_t BlockSize() const { return blockSize_; }
    const Work& WorkDone() const { return work_; }
    // Memory reserved now by checkpoints, and by kept blocks (frames spilled
    // keep only their records here).
    std::size_t CheckpointBytes() const { return checkpointPart_.HeldBytes(); }
    std::size_t KeptBytes() const;

private:
    // A frame of a kept block: whole, or its pixels over the rectangles that
    // take a neighbour's picture to it, or both.
    struct StoredFrame {
        PackedCanvas whole;        // Empty() unless kept whole
        PackedCanvas self;         // over its own rectangle
        PackedCanvas prev;         // over the rectangle of the frame before, when that one is taken away
        PackedCanvas next;         // over the rectangle of the frame after
        bool arriveKept = false;   // prev and self: what differs from the frame before
        bool leaveKept = false;    // next, and self when selfInLeave: what differs from the frame after
        bool selfInLeave = false;  // the frame is taken away after it is shown
        bool transparent = false;
        std::size_t ByteSize() const {
            return sizeof(*this) - 4 * sizeof(PackedCanvas) + whole.ByteSize() + self.ByteSize() +
                   prev.ByteSize() + next.ByteSize();
        }
    };
    struct KeptBlock {
        std::uint32_t block = 0;
        std::vector<StoredFrame> frames;
        MemoryReservation memory;  // the frames' bytes, from keptPart_'s budget
        bool spilled = false;      // some frames live in keptPart_'s file
    };
    // How a picture shows its pixels: patching one with areas of another
    // form would mix indices of different palettes, or indices with RGBA.
    struct Form {
        bool indexed = false;
        const CanvasPalette* palette = nullptr;  // when indexed
        friend bool operator==(const Form&, const Form&) = default;
    };
    // Pixels of the live canvas that need 16-bit indices, and transparent ones.
    struct Tally {
        std::size_t wide = 0;
        std::size_t transparent = 0;
    };

    PackedCanvas Pack(const FrameRect& area);
    int BytesPerPixel() const;
    Tally Count(const FrameRect& area) const;
    void Recount();
    void Retally(const Tally& before, const Tally& after);
    // False when the progress callback asked to stop (nothing kept then).
    bool Store(std::uint32_t frame, Drawer& drawer, KeptBlock& keep, ProgressClock& clock);
    bool Step(Drawer& drawer, ProgressClock& clock, KeptBlock* keep);
    const KeptBlock* FindKept(std::uint32_t block) const;
    bool WorthKeeping(std::uint32_t block, std::uint32_t target) const;
    bool EvictLowest(std::uint32_t target);
    bool FitKept(KeptBlock& fresh, std::uint32_t target);
    bool LoadBlock(std::uint32_t block, Drawer& drawer, const std::function<bool()>& progress);
    void Show(const PackedCanvas& packed, FramePicture& picture, bool whole);
    bool Fits(const PackedCanvas& packed) const;

    std::size_t frameCount_ = 0;
    std::uint32_t blockSize_ = 1;
    FrameRect screen_;
    bool piecesKept_ = false;  // whether frames are kept as areas at all (not on small screens)

    GifCanvas canvas_;  // the live canvas: the canvas before frame liveNext_ when liveValid_
    std::uint32_t liveNext_ = 0;
    bool liveValid_ = false;
    Tally tally_;                                  // of the live canvas, when liveValid_
    std::shared_ptr<CanvasPalette> startPalette_;  // the palette the empty canvas starts with
    std::vector<std::uint8_t> scratch_;

    // The frame composed last while a block is kept: its form, and the
    // pixels in areas patched since the last frame kept whole.
    Form lastForm_;
    std::uint64_t sinceWhole_ = 0;

    // Declared before what they hold, which gives its memory back to them.
    StorePart checkpointPart_;
    StorePart keptPart_;
    std::size_t keptBudget_ = kDefaultBudget / 3 * 2;

    std::vector<PackedCanvas> checkpoints_;  // [k]: the canvas before frame k*blockSize_
    std::vector<KeptBlock> kept_;
    std::uint64_t storedBytes_ = 0;  // all frames kept so far, for estimating what a block will take
    std::uint64_t storedCount_ = 0;
    std::uint64_t checkpointPacked_ = 0;  // all checkpoints made, for the estimate before any frame is kept
    std::uint64_t checkpointCount_ = 0;

    // The presented picture: the frame it holds and that frame's form.
    static constexpr std::uint32_t kNone = UINT32_MAX;
    std::uint32_t shown_ = kNone;
    std::shared_ptr<CanvasPalette> shownPalette_;  // kept alive so its address is not reused
    bool shownIndexed_ = false;

    Work work_;
};

}  // namespace imaging
