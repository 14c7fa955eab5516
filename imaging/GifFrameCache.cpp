#include "GifFrameCache.h"

#include <algorithm>
#include <cmath>

namespace imaging {

namespace {

std::uint32_t BlockSizeFor(std::size_t frames) {
    auto size = static_cast<std::uint32_t>(std::ceil(std::sqrt(static_cast<double>(frames))));
    return std::max<std::uint32_t>(size, 1);
}

}  // namespace

void GifFrameCache::Reset(std::size_t frameCount, GifCanvas start) {
    frameCount_ = frameCount;
    canvas_ = std::move(start);
    liveNext_ = 0;
    liveValid_ = true;
    blockSize_ = BlockSizeFor(frameCount);
    checkpoints_.resize((frameCount + blockSize_ - 1) / blockSize_);
}

void GifFrameCache::Clear() {
    canvas_ = GifCanvas{};
    liveValid_ = false;
    checkpoints_.clear();
    checkpoints_.shrink_to_fit();
    kept_.clear();
    kept_.shrink_to_fit();
    keptBytes_ = 0;
    checkpointBytes_ = 0;
    checkpointSpill_.Close();
    blockSpill_.Close();
    scratch_ = {};
}

void GifFrameCache::SetBudget(std::size_t bytes) {
    keptBudget_ = bytes / 3 * 2;
    checkpointBudget_ = bytes / 3;
}

const PackedCanvas* GifFrameCache::Frame(std::uint32_t frame, Drawer& drawer,
                                         const std::function<bool()>& progress) {
    const std::uint32_t block = frame / blockSize_;
    const KeptBlock* kept = FindKept(block);
    if (kept == nullptr) {
        if (!LoadBlock(block, drawer, progress)) return nullptr;
        kept = FindKept(block);
    }
    return &kept->frames[frame - block * blockSize_];
}

void GifFrameCache::DropKept() {
    liveValid_ = false;
    kept_.clear();
    keptBytes_ = 0;
}

PackedCanvas GifFrameCache::Pack() {
    PackedCanvas packed = PackedCanvas::Pack(canvas_, scratch_);
    packedBytes_ += packed.ByteSize();
    ++packedCount_;
    return packed;
}

// Composes the frame after the live canvas, keeps it packed when asked, and
// moves on to the canvas the next frame is drawn on.
bool GifFrameCache::Step(Drawer& drawer, DecodeProgress& clock, KeptBlock* keep) {
    const std::uint32_t frame = liveNext_;
    if (!drawer.DrawFrame(frame, canvas_, clock)) return false;
    if (keep != nullptr) {
        keep->frames.push_back(Pack());
        keep->bytes += keep->frames.back().ByteSize();
    }
    canvas_.EndFrame();
    liveNext_ = frame + 1;
    if (liveNext_ % blockSize_ == 0 && liveNext_ < frameCount_) {
        PackedCanvas& checkpoint = checkpoints_[liveNext_ / blockSize_];
        if (checkpoint.Empty()) {
            checkpoint = Pack();
            if (checkpointBytes_ + checkpoint.ByteSize() <= checkpointBudget_ ||
                !checkpoint.SpillTo(checkpointSpill_))
                checkpointBytes_ += checkpoint.ByteSize();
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
// likely to fit the budget, judged by the size of the canvases packed so far.
bool GifFrameCache::WorthKeeping(std::uint32_t block, std::uint32_t target) const {
    const std::uint64_t frames =
        std::min<std::uint64_t>(frameCount_, std::uint64_t{target + 1} * blockSize_) -
        std::uint64_t{block} * blockSize_;
    const std::uint64_t perFrame =
        packedCount_ > 0 ? packedBytes_ / packedCount_ : std::uint64_t{2} * canvas_.PixelCount();
    return frames * perFrame <= keptBudget_;
}

// Gives up the lowest kept block other than the target: a backward walk
// needs it last, a forward walk has passed it.
bool GifFrameCache::EvictLowest(std::uint32_t target) {
    auto lowest = kept_.end();
    for (auto it = kept_.begin(); it != kept_.end(); ++it)
        if (it->block != target && (lowest == kept_.end() || it->block < lowest->block)) lowest = it;
    if (lowest == kept_.end()) return false;
    keptBytes_ -= lowest->bytes;
    kept_.erase(lowest);
    return true;
}

// Keeps the block being filled within the budget after its latest frame:
// lower blocks go first; then the target block spills that frame to the
// temporary file, and any other block is no longer kept (false).
bool GifFrameCache::FitKept(KeptBlock& fresh, std::uint32_t target) {
    while (keptBytes_ + fresh.bytes > keptBudget_ && EvictLowest(target)) {
    }
    if (keptBytes_ + fresh.bytes <= keptBudget_) return true;
    if (fresh.block != target) return false;
    PackedCanvas& last = fresh.frames.back();
    const std::size_t before = last.ByteSize();
    if (last.SpillTo(blockSpill_)) {
        fresh.bytes = fresh.bytes - before + last.ByteSize();
        fresh.spilled = true;
    }
    return true;
}

// Composes the block and keeps it; false when the progress callback asked to stop.
bool GifFrameCache::LoadBlock(std::uint32_t block, Drawer& drawer, const std::function<bool()>& progress) {
    const std::uint32_t first = block * blockSize_;
    const auto last = static_cast<std::uint32_t>(
        std::min<std::size_t>(frameCount_, static_cast<std::size_t>(first) + blockSize_));
    // Start from the nearest known canvas at or before the block: the latest
    // checkpoint, or the live canvas when it is further on.
    std::uint32_t nearest = block;
    while (nearest > 0 && checkpoints_[nearest].Empty()) --nearest;
    if (!liveValid_ || liveNext_ > first || liveNext_ < nearest * blockSize_) {
        if (nearest == 0)
            canvas_.Clear();
        else
            checkpoints_[nearest].Unpack(canvas_);
        liveNext_ = nearest * blockSize_;
        liveValid_ = true;
    }

    // Frames of an earlier target that went to the temporary file are
    // dropped, so the file can start over.
    for (auto it = kept_.begin(); it != kept_.end();) {
        if (it->spilled) {
            keptBytes_ -= it->bytes;
            it = kept_.erase(it);
        } else {
            ++it;
        }
    }
    blockSpill_.Rewind(0);

    DecodeProgress clock(&progress);
    while (liveNext_ < last) {
        // The live canvas always stands at the start of a block here.
        const std::uint32_t current = liveNext_ / blockSize_;
        const auto end = static_cast<std::uint32_t>(
            std::min<std::size_t>(frameCount_, static_cast<std::size_t>(liveNext_) + blockSize_));
        bool keep = current == block || (FindKept(current) == nullptr && WorthKeeping(current, block));
        KeptBlock fresh;
        fresh.block = current;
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
        if (keep) {
            keptBytes_ += fresh.bytes;
            kept_.push_back(std::move(fresh));
        }
    }
    return true;
}

}  // namespace imaging
