#include "imaging/anim/AnimationFrames.h"

#include <algorithm>
#include <cmath>

#include "imaging/base/Error.h"
#include "imaging/base/FreeMemory.h"

namespace imaging {

namespace {

// A block of kept frames at most this large raw is kept as it is when the
// kept part can hold it now: its frames live only until the walk has handed
// them out, and LZ4 packing them was a fifth of the CPU time of reversing a
// 480 x 360 video (15 frames a block, 10 MB raw against 2.9 MB packed).
constexpr std::uint64_t kAsIsBlockBytes = std::uint64_t{16} << 20;

}  // namespace

AnimationFrames::AnimationFrames(AnimationSource& source, ProgressCallback progress, std::size_t budget,
                                 MemoryBudget& parent, const std::filesystem::path& spillFolder,
                                 FreeSpaceQuery freeSpace)
    : source_(source),
      clock_(std::move(progress)),
      frames_(source.FrameCount()),
      checkpointPart_(budget / 3, spillFolder, parent),
      keptPart_(budget - budget / 3, spillFolder, parent),
      blockCheck_([this] { CheckBlock(); }),
      freeSpace_(std::move(freeSpace)) {
    if (!freeSpace_) {
        const std::filesystem::path folder = checkpointPart_.SpillFolder();
        freeSpace_ = [folder] { return SpillFile::FreeSpace(folder); };
    }
    blockFrames_ = std::max<std::uint32_t>(1, static_cast<std::uint32_t>(std::ceil(std::sqrt(static_cast<double>(frames_)))));
    source_.Rewind();
    FrameColourSurvey survey;
    for (std::uint32_t i = 0; i < frames_; ++i) {
        if (i % blockFrames_ == 0) {
            source_.SaveState(state_);
            checkpoints_.push_back(checkpointPart_.Pack(state_.data(), state_.size(), scratch_, blockCheck_));
            const std::uint64_t packed = checkpoints_.back().PackedSize();
            packedStateBytes_ += packed;
            lastState_ = packed;
            if (!state_.empty())
                worstPacking_ = std::max(worstPacking_, static_cast<double>(packed) / static_cast<double>(state_.size()));
            CheckScratchRoom(false);
        }
        ComposeNext();
        survey.Add(source_.Canvas());
    }
    FreeMemory(state_);
    CheckScratchRoom(true);
    colours_ = survey.Result();
    if (frames_ > 0) frame_ = source_.Canvas();
}

void AnimationFrames::CheckBlock() {
    if (!clock_.Tick()) throw ImagingError(Error(ErrorCode::Cancelled));
}

void AnimationFrames::CheckScratchRoom(bool passDone) {
    const std::uint64_t checkpoints = (static_cast<std::uint64_t>(frames_) + blockFrames_ - 1) / blockFrames_;
    const std::uint64_t packedSoFar = checkpoints_.size();
    // The first checkpoint is the state before any frame (often an empty
    // canvas) and says little of the others; from the second on, the rest
    // are judged by the last one packed.
    if (packedSoFar == 0 || (!passDone && packedSoFar < 2)) return;
    const double projectedStates =
        static_cast<double>(packedStateBytes_) +
        static_cast<double>(checkpoints - packedSoFar) * static_cast<double>(lastState_);
    // The kept frames of a block pack as its checkpoint did (a state is
    // mostly its canvas); the walk holds one block at a time, so the one
    // that packs worst is what it needs.
    const double canvas = 4.0 * source_.Width() * source_.Height();
    const double projectedBlock = static_cast<double>(std::min(blockFrames_, frames_)) * canvas * worstPacking_;
    const auto beyond = [](double bytes, std::size_t memory) {
        return bytes > static_cast<double>(memory) ? bytes - static_cast<double>(memory) : 0.0;
    };
    const double need = beyond(projectedStates, checkpointPart_.Budget().Total()) +
                        beyond(projectedBlock, keptPart_.Budget().Total());
    if (passDone) scratchNeed_ = static_cast<std::uint64_t>(need);
    const double written = static_cast<double>(checkpointPart_.SpilledBytes());
    if (need <= written) return;
    const std::optional<std::uint64_t> free = freeSpace_();
    if (!free || need - written <= static_cast<double>(*free)) return;
    constexpr double kMB = 1024.0 * 1024.0;
    throw ImagingError(Error(ErrorCode::TempFolderTooSmall, checkpointPart_.SpillFolder())
                           .Values(static_cast<long long>(std::ceil(need / kMB)),
                                   static_cast<long long>((static_cast<double>(*free) + written) / kMB)));
}

void AnimationFrames::ComposeNext() {
    if (!clock_.Tick()) throw ImagingError(Error(ErrorCode::Cancelled));
    source_.ComposeNext();
    ++compositions_;
}

void AnimationFrames::Present(std::uint32_t frame) {
    if (frame >= frames_) throw ImagingError(Error(ErrorCode::NoSuchFrame).Values(frame));
    const std::uint32_t next = source_.NextFrame();
    // The frame right after the one composed last (a walk forwards) is composed.
    if (next == frame + 1 && next > 0) {
        frame_ = source_.Canvas();
        return;
    }
    if (next == frame && next > 0) {
        ComposeNext();
        frame_ = source_.Canvas();
        return;
    }
    const std::size_t block = frame / blockFrames_;
    if (block != keptBlock_) LoadBlock(block);
    kept_[frame % blockFrames_].Unpack(frame_.Data(), frame_.ByteSize(), blockCheck_);
}

void AnimationFrames::LoadBlock(std::size_t block) {
    kept_.clear();
    keptBlock_ = static_cast<std::size_t>(-1);
    keptPart_.StartOver();
    const PackedBytes& checkpoint = checkpoints_[block];
    state_.resize(checkpoint.RawSize());
    checkpoint.Unpack(state_.data(), state_.size(), blockCheck_);
    source_.RestoreState(state_);
    // The source holds the state now; a canvas less while the block is composed.
    FreeMemory(state_);
    const std::uint32_t first = static_cast<std::uint32_t>(block) * blockFrames_;
    const std::uint32_t end = std::min(frames_, first + blockFrames_);
    const std::uint64_t raw = static_cast<std::uint64_t>(end - first) * 4 * static_cast<std::uint64_t>(source_.Width()) *
                              static_cast<std::uint64_t>(source_.Height());
    bool asIs = false;
    if (raw <= kAsIsBlockBytes) {
        MemoryReservation room(keptPart_.Budget());
        asIs = room.TryGrow(static_cast<std::size_t>(raw));
    }
    for (std::uint32_t i = first; i < end; ++i) {
        ComposeNext();
        const Bitmap& canvas = source_.Canvas();
        kept_.push_back(keptPart_.Pack(canvas.Data(), canvas.ByteSize(), scratch_, blockCheck_, asIs));
    }
    keptBlock_ = block;
}

std::size_t AnimationFrames::HeldBytes() const {
    std::size_t held = 0;
    for (const PackedBytes& p : checkpoints_) held += p.ByteSize();
    for (const PackedBytes& p : kept_) held += p.ByteSize();
    return held;
}

}  // namespace imaging
