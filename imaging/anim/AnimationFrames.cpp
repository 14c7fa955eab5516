/*
 * Composes every frame once in the constructor, then answers Present from the cheapest of three
 * places: the canvas the source already holds, one more composition, or the packed frames of one
 * block. The source's position is shared by all of these, so a request is judged by where the last
 * composition left it, be that the first pass, a step forwards or LoadBlock.
 */
#include "imaging/anim/AnimationFrames.h"

#include <algorithm>
#include <cmath>

#include "imaging/base/Error.h"

namespace imaging {

AnimationFrames::AnimationFrames(AnimationSource& source, ProgressCallback progress, std::size_t budget,
                                 MemoryBudget& parent, const std::filesystem::path& spillFolder)
    : source_(source),
      clock_(std::move(progress)),
      frames_(source.FrameCount()),
      checkpointPart_(budget / 3, spillFolder, parent),
      keptPart_(budget - budget / 3, spillFolder, parent) {
    // Rounded up, so 10 frames make blocks of 4, 4 and 2; an animation without frames still gets
    // 1.
    blockFrames_ = std::max<std::uint32_t>(1, static_cast<std::uint32_t>(std::ceil(std::sqrt(static_cast<double>(frames_)))));
    source_.Rewind();
    FrameColourSurvey survey;
    for (std::uint32_t i = 0; i < frames_; ++i) {
        if (i % blockFrames_ == 0) {
            source_.SaveState(state_);
            checkpoints_.push_back(PackedBytes::Pack(state_.data(), state_.size(), scratch_));
            checkpointPart_.Keep(checkpoints_.back());
        }
        ComposeNext();
        survey.Add(source_.Canvas());
    }
    colours_ = survey.Result();
    // The last frame ends up presented, and frame_ takes the canvas size that Present's Unpack
    // later fills.
    if (frames_ > 0) frame_ = source_.Canvas();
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
    // With 10 frames in blocks of 4, a walk back takes frame 9 from the canvas, loads block 2 for
    // frame 8 and block 1 for frame 7.
    const std::size_t block = frame / blockFrames_;
    if (block != keptBlock_) LoadBlock(block);
    kept_[frame % blockFrames_].Unpack(frame_.Data(), frame_.ByteSize());
}

void AnimationFrames::LoadBlock(std::size_t block) {
    kept_.clear();
    // No block counts as kept until the loop is through: a cancelled or failed composition then
    // leaves nothing half filled for Present to read.
    keptBlock_ = static_cast<std::size_t>(-1);
    keptPart_.StartOver();
    const PackedBytes& checkpoint = checkpoints_[block];
    state_.resize(checkpoint.RawSize());
    checkpoint.Unpack(state_.data(), state_.size());
    source_.RestoreState(state_);
    const std::uint32_t first = static_cast<std::uint32_t>(block) * blockFrames_;
    const std::uint32_t end = std::min(frames_, first + blockFrames_);
    for (std::uint32_t i = first; i < end; ++i) {
        ComposeNext();
        const Bitmap& canvas = source_.Canvas();
        kept_.push_back(PackedBytes::Pack(canvas.Data(), canvas.ByteSize(), scratch_));
        keptPart_.Keep(kept_.back());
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
