#include "imaging/gifread/GifFrameCache.h"
#include "imaging/base/FreeMemory.h"

#include <algorithm>
#include <cmath>

namespace imaging {

namespace {

// Reads the clock now, not after the count of calls between two readings:
// around steps that each pass over a whole canvas (packing it, counting its
// pixels), so a stop is seen between two of them.
bool LookNow(ProgressClock& clock) {
    for (unsigned i = 0; i < kGifTicksPerLook; ++i)
        if (!clock.Tick()) return false;
    return true;
}

// Screens of fewer pixels keep every frame whole: an area saves too little
// there to pay for the record it needs.
constexpr std::size_t kAreasFrom = 4096;

std::uint32_t BlockSizeFor(std::size_t frames) {
    auto size = static_cast<std::uint32_t>(std::ceil(std::sqrt(static_cast<double>(frames))));
    return std::max<std::uint32_t>(size, 1);
}

}  // namespace

GifFrameCache::GifFrameCache(MemoryBudget& parent, std::filesystem::path spillFolder)
    : checkpointPart_(kDefaultBudget / 3, spillFolder, parent),
      keptPart_(kDefaultBudget / 3 * 2, spillFolder, parent) {}

void GifFrameCache::Reset(std::size_t frameCount, GifCanvas start) {
    frameCount_ = frameCount;
    canvas_ = std::move(start);
    screen_ = FrameRect{0, 0, canvas_.Width(), canvas_.Height()};
    piecesKept_ = canvas_.PixelCount() >= kAreasFrom;
    startPalette_ = canvas_.Direct() ? nullptr : canvas_.Palette();
    liveNext_ = 0;
    liveValid_ = true;
    Recount();
    blockSize_ = BlockSizeFor(frameCount);
    checkpoints_.resize((frameCount + blockSize_ - 1) / blockSize_);
    shown_ = kNone;
    shownPalette_.reset();
}

void GifFrameCache::Clear() {
    canvas_ = GifCanvas{};
    liveValid_ = false;
    tally_ = {};
    startPalette_.reset();
    checkpoints_.clear();
    checkpoints_.shrink_to_fit();
    kept_.clear();
    kept_.shrink_to_fit();
    checkpointPart_.Close();
    keptPart_.Close();
    FreeMemory(scratch_);
    shown_ = kNone;
    shownPalette_.reset();
}

void GifFrameCache::SetBudget(std::size_t bytes) {
    keptBudget_ = bytes / 3 * 2;
    keptPart_.SetBudget(keptBudget_);
    checkpointPart_.SetBudget(bytes / 3);
}

bool GifFrameCache::Present(std::uint32_t frame, Drawer& drawer, const std::function<bool()>& progress,
                            FramePicture& picture, Presented& presented) {
    const std::uint32_t block = frame / blockSize_;
    const KeptBlock* kept = FindKept(block);
    if (kept == nullptr) {
        if (!LoadBlock(block, drawer, progress)) return false;
        kept = FindKept(block);
    }
    const std::uint32_t first = block * blockSize_;
    const StoredFrame& stored = kept->frames[frame - first];
    presented.transparent = stored.transparent;
    if (shown_ == frame) {
        presented.changed = {};
        return true;
    }
    // A neighbour shown: only the rectangles where the two differ are written.
    const std::vector<StoredFrame>& frames = kept->frames;
    if (shown_ != kNone && shown_ + 1 == frame && stored.arriveKept && Fits(stored.self)) {
        Show(stored.prev, picture, false);
        Show(stored.self, picture, false);
        presented.changed = Union(stored.prev.Area(), stored.self.Area());
    } else if (shown_ != kNone && shown_ == frame + 1 && stored.leaveKept && Fits(stored.next)) {
        Show(stored.next, picture, false);
        presented.changed = stored.next.Area();
        if (stored.selfInLeave) {
            Show(stored.self, picture, false);
            presented.changed = Union(presented.changed, stored.self.Area());
        }
    } else {
        // The nearest frame kept whole at or before this one (the block's
        // first is), then forward from it: frames between are kept with
        // what differs from their predecessor, in its form.
        std::uint32_t k = frame - first;
        while (frames[k].whole.Empty()) --k;
        Show(frames[k].whole, picture, true);
        while (k < frame - first) {
            ++k;
            Show(frames[k].prev, picture, false);
            Show(frames[k].self, picture, false);
        }
        presented.changed = screen_;
    }
    shown_ = frame;
    return true;
}

void GifFrameCache::Show(const PackedCanvas& packed, FramePicture& picture, bool whole) {
    shown_ = kNone;  // until the picture is complete
    if (whole)
        packed.Present(picture, screen_.width, screen_.height, scratch_);
    else
        packed.Patch(picture, scratch_);
    shownIndexed_ = packed.Indexed();
    shownPalette_ = packed.Indexed() ? packed.Palette() : nullptr;
    work_.presentedBytes += packed.Area().Area() * (packed.Indexed() ? 1 : 4);
}

// Whether the stored pixels can be written into the presented picture: the
// same form, and for indices the same palette.
bool GifFrameCache::Fits(const PackedCanvas& packed) const {
    return packed.Indexed() == shownIndexed_ && (!shownIndexed_ || packed.Palette() == shownPalette_);
}

std::size_t GifFrameCache::KeptBytes() const {
    std::size_t bytes = 0;
    for (const KeptBlock& k : kept_) bytes += k.memory.Bytes();
    return bytes;
}

void GifFrameCache::DropKept() {
    liveValid_ = false;
    kept_.clear();
    shown_ = kNone;
}

int GifFrameCache::BytesPerPixel() const { return canvas_.Direct() ? 4 : tally_.wide == 0 ? 1 : 2; }

PackedCanvas GifFrameCache::Pack(const FrameRect& area) {
    PackedCanvas packed = PackedCanvas::Pack(canvas_, area, BytesPerPixel(), scratch_);
    work_.packedBytes += packed.RawBytes();
    return packed;
}

GifFrameCache::Tally GifFrameCache::Count(const FrameRect& area) const {
    Tally tally;
    const auto width = static_cast<std::size_t>(canvas_.Width());
    for (int y = area.top; y < area.top + area.height; ++y) {
        const std::size_t start = static_cast<std::size_t>(y) * width + static_cast<std::size_t>(area.left);
        const auto span = static_cast<std::size_t>(area.width);
        // Counted in lanes of the pixels' own width (a row has at most
        // 65,535 pixels), which the compiler vectorises.
        if (canvas_.Direct()) {
            const Pixel* colours = canvas_.Colours() + start;
            std::uint32_t clear = 0;
            for (std::size_t i = 0; i < span; ++i) clear += colours[i] == 0 ? 1u : 0u;
            tally.transparent += clear;
        } else {
            const std::uint16_t* indices = canvas_.Indices() + start;
            const std::uint16_t transparent = canvas_.Palette()->transparent;
            std::uint32_t wide = 0;
            std::uint32_t clear = 0;
            for (std::size_t i = 0; i < span; ++i) {
                wide += indices[i] > 0xFF ? 1u : 0u;
                clear += indices[i] == transparent ? 1u : 0u;
            }
            tally.wide += wide;
            tally.transparent += clear;
        }
    }
    return tally;
}

void GifFrameCache::Recount() { tally_ = Count(screen_); }

void GifFrameCache::Retally(const Tally& before, const Tally& after) {
    tally_.wide = tally_.wide - before.wide + after.wide;
    tally_.transparent = tally_.transparent - before.transparent + after.transparent;
}

// Keeps the frame just composed on the live canvas: whole, as areas, or both
// (see the top of GifFrameCache.h).
bool GifFrameCache::Store(std::uint32_t frame, Drawer& drawer, KeptBlock& keep, ProgressClock& clock) {
    const int bytesPerPixel = BytesPerPixel();
    const Form form{bytesPerPixel == 1, bytesPerPixel == 1 ? canvas_.Palette().get() : nullptr};
    const std::size_t screen = canvas_.PixelCount();
    const auto small = [screen](std::size_t pixels) { return pixels * 4 < screen; };
    const bool last = frame + 1 >= frameCount_;
    const FrameRect self = drawer.FrameArea(frame);
    const FrameRect prev =
        frame > 0 && drawer.TakenAway(frame - 1) ? drawer.FrameArea(frame - 1) : FrameRect{};
    const FrameRect next = last ? FrameRect{} : drawer.FrameArea(frame + 1);
    const bool selfInLeave = !last && drawer.TakenAway(frame);
    const std::size_t arrivePixels = self.Area() + prev.Area();
    const std::size_t leavePixels = next.Area() + (selfInLeave ? self.Area() : 0);
    const bool keepArrive = piecesKept_ && frame > 0 && small(arrivePixels);
    const bool keepLeave = piecesKept_ && !last && small(leavePixels);
    const bool whole = !piecesKept_ || frame % blockSize_ == 0 || form != lastForm_ || !keepArrive ||
                       (!last && !keepLeave) || sinceWhole_ + arrivePixels > screen;
    StoredFrame stored;
    stored.transparent = tally_.transparent > 0;
    if (whole) {
        stored.whole = Pack(screen_);
        sinceWhole_ = 0;
        if (!LookNow(clock)) return false;
    } else {
        sinceWhole_ += arrivePixels;
    }
    if (keepArrive || (keepLeave && selfInLeave)) stored.self = Pack(self);
    if (keepArrive) stored.prev = Pack(prev);
    if (keepLeave) stored.next = Pack(next);
    if (!LookNow(clock)) return false;
    stored.arriveKept = keepArrive;
    stored.leaveKept = keepLeave;
    stored.selfInLeave = selfInLeave;
    lastForm_ = form;
    storedBytes_ += stored.ByteSize();
    ++storedCount_;
    keep.frames.push_back(std::move(stored));
    return true;
}

// Composes the frame after the live canvas, keeps it when asked, and moves
// on to the canvas the next frame is drawn on. The tally follows the frame's
// rectangle, unless drawing changed the canvas's palette or form.
bool GifFrameCache::Step(Drawer& drawer, ProgressClock& clock, KeptBlock* keep) {
    const std::uint32_t frame = liveNext_;
    const FrameRect area = drawer.FrameArea(frame);
    const Tally before = Count(area);
    const CanvasPalette* palette = canvas_.Direct() ? nullptr : canvas_.Palette().get();
    const bool direct = canvas_.Direct();
    if (!drawer.DrawFrame(frame, canvas_, clock) || !LookNow(clock)) return false;
    const Tally drawn = Count(area);
    if (canvas_.Direct() != direct || (!direct && canvas_.Palette().get() != palette))
        Recount();
    else
        Retally(before, drawn);
    if (!LookNow(clock)) return false;
    if (keep != nullptr && !Store(frame, drawer, *keep, clock)) return false;
    canvas_.EndFrame();
    // A frame that is kept leaves the canvas as it drew it.
    if (drawer.TakenAway(frame)) Retally(drawn, Count(area));
    liveNext_ = frame + 1;
    if (liveNext_ % blockSize_ == 0 && liveNext_ < frameCount_) {
        PackedCanvas& checkpoint = checkpoints_[liveNext_ / blockSize_];
        if (checkpoint.Empty()) {
            if (!LookNow(clock)) return false;
            checkpoint = Pack(screen_);
            checkpointPacked_ += checkpoint.ByteSize();
            ++checkpointCount_;
            checkpointPart_.Keep(checkpoint.Bytes(), sizeof(PackedCanvas));
            if (checkpoint.Bytes().Spilled()) work_.checkpointSpilledBytes += checkpoint.Bytes().PackedSize();
        }
    }
    return true;
}

const GifFrameCache::KeptBlock* GifFrameCache::FindKept(std::uint32_t block) const {
    for (const KeptBlock& k : kept_)
        if (k.block == block) return &k;
    return nullptr;
}

// Whether the frames from this block up to the end of the target block are
// likely to fit the budget, judged by the size of the frames kept so far.
bool GifFrameCache::WorthKeeping(std::uint32_t block, std::uint32_t target) const {
    const std::uint64_t frames =
        std::min<std::uint64_t>(frameCount_, std::uint64_t{target + 1} * blockSize_) -
        std::uint64_t{block} * blockSize_;
    // Before any frame is kept: a block's first frame whole, like a
    // checkpoint, and the rest small; a wrong guess costs one block's packing.
    const std::uint64_t perFrame =
        storedCount_ > 0       ? storedBytes_ / storedCount_
        : checkpointCount_ > 0 ? checkpointPacked_ / checkpointCount_ / blockSize_ + sizeof(StoredFrame)
                               : std::uint64_t{2} * canvas_.PixelCount();
    return frames * perFrame <= keptBudget_;
}

// Gives up the lowest kept block other than the target: a backward walk
// needs it last, a forward walk has passed it.
bool GifFrameCache::EvictLowest(std::uint32_t target) {
    auto lowest = kept_.end();
    for (auto it = kept_.begin(); it != kept_.end(); ++it)
        if (it->block != target && (lowest == kept_.end() || it->block < lowest->block)) lowest = it;
    if (lowest == kept_.end()) return false;
    kept_.erase(lowest);
    ++work_.evictedBlocks;
    return true;
}

// Reserves the memory of the block being filled's latest frame: lower
// blocks go first to make room; then the target block spills that frame to
// the temporary file (its record still counted), and any other block is no
// longer kept (false).
bool GifFrameCache::FitKept(KeptBlock& fresh, std::uint32_t target) {
    StoredFrame& last = fresh.frames.back();
    for (;;) {
        if (fresh.memory.TryGrow(last.ByteSize())) return true;
        if (!EvictLowest(target)) break;
    }
    if (fresh.block != target) return false;
    for (PackedCanvas* packed : {&last.whole, &last.self, &last.prev, &last.next}) {
        PackedBytes& bytes = packed->Bytes();
        if (bytes.Spilled() || bytes.PackedSize() == 0) continue;
        work_.frameSpilledBytes += bytes.PackedSize();
        keptPart_.Spill(bytes);
        fresh.spilled = true;
    }
    fresh.memory.Grow(last.ByteSize());
    return true;
}

// Composes the block and keeps it; false when the progress callback asked to stop.
bool GifFrameCache::LoadBlock(std::uint32_t block, Drawer& drawer, const std::function<bool()>& progress) {
    const std::uint32_t first = block * blockSize_;
    const auto last = static_cast<std::uint32_t>(
        std::min<std::size_t>(frameCount_, static_cast<std::size_t>(first) + blockSize_));
    // Start from the nearest known canvas at or before the block: the latest
    // checkpoint, or the live canvas when it is further on.
    ProgressClock clock(progress, kGifTicksPerLook);
    std::uint32_t nearest = block;
    while (nearest > 0 && checkpoints_[nearest].Empty()) --nearest;
    if (!liveValid_ || liveNext_ > first || liveNext_ < nearest * blockSize_) {
        if (nearest > 0) {
            checkpoints_[nearest].Unpack(canvas_);
            Recount();
            if (!LookNow(clock)) {
                liveValid_ = false;
                return false;
            }
        } else if (startPalette_ != nullptr) {
            // The palette of the first pass: frames composed again share it
            // with those kept then, so their areas still fit each other.
            canvas_.Clear(startPalette_);
            tally_ = Tally{0, canvas_.PixelCount()};
        } else {
            canvas_.Clear();
            Recount();
        }
        liveNext_ = nearest * blockSize_;
        liveValid_ = true;
    }

    // Frames of an earlier target that went to the temporary file are
    // dropped, so the file can start over.
    for (auto it = kept_.begin(); it != kept_.end();) {
        if (it->spilled)
            it = kept_.erase(it);
        else
            ++it;
    }
    keptPart_.StartOver();

    while (liveNext_ < last) {
        // The live canvas always stands at the start of a block here.
        const std::uint32_t current = liveNext_ / blockSize_;
        const auto end = static_cast<std::uint32_t>(
            std::min<std::size_t>(frameCount_, static_cast<std::size_t>(liveNext_) + blockSize_));
        bool keep = current == block || (FindKept(current) == nullptr && WorthKeeping(current, block));
        KeptBlock fresh;
        fresh.block = current;
        fresh.memory = MemoryReservation(keptPart_.Budget());
        if (keep) fresh.frames.reserve(end - liveNext_);
        while (liveNext_ < end) {
            if (!Step(drawer, clock, keep ? &fresh : nullptr)) {
                liveValid_ = false;
                return false;
            }
            if (keep && !FitKept(fresh, block)) {
                keep = false;
                fresh = KeptBlock{};
            }
        }
        if (keep) kept_.push_back(std::move(fresh));
    }
    return true;
}

}  // namespace imaging
