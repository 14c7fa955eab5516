#include "imaging/anim/AnimationFrames.h"

#include <lz4.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>

#include "imaging/base/Error.h"
#include "imaging/base/FreeMemory.h"

namespace imaging {

AnimationFrames::AnimationFrames(AnimationSource& source, ProgressCallback progress, std::size_t budget)
    : source_(source),
      progress_(std::move(progress)),
      frames_(source.FrameCount()),
      checkpointBudget_(budget / 3),
      keptBudget_(budget - budget / 3) {
    blockFrames_ = std::max<std::uint32_t>(1, static_cast<std::uint32_t>(std::ceil(std::sqrt(static_cast<double>(frames_)))));
    source_.Rewind();
    FrameColourSurvey survey;
    for (std::uint32_t i = 0; i < frames_; ++i) {
        if (i % blockFrames_ == 0) {
            source_.SaveState(state_);
            checkpoints_.emplace_back();
            Pack(state_.data(), state_.size(), checkpoints_.back());
            Keep(checkpoints_.back(), checkpointSpill_, checkpointBudget_, checkpointHeld_, checkpointSpilled_);
        }
        ComposeNext();
        survey.Add(source_.Canvas());
    }
    colours_ = survey.Result();
    if (frames_ > 0) frame_ = source_.Canvas();
}

void AnimationFrames::Tick() {
    if (progress_ && !progress_()) throw ImagingError(Error(ErrorCode::Cancelled));
}

void AnimationFrames::ComposeNext() {
    Tick();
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
    Unpack(kept_[frame % blockFrames_], frame_.Data());
}

void AnimationFrames::LoadBlock(std::size_t block) {
    kept_.clear();
    keptBlock_ = static_cast<std::size_t>(-1);
    keptSpill_.Rewind(0);
    keptHeld_ = 0;
    keptSpilled_ = 0;
    state_.resize(checkpoints_[block].rawSize);
    Unpack(checkpoints_[block], state_.data());
    source_.RestoreState(state_);
    const std::uint32_t first = static_cast<std::uint32_t>(block) * blockFrames_;
    const std::uint32_t end = std::min(frames_, first + blockFrames_);
    for (std::uint32_t i = first; i < end; ++i) {
        ComposeNext();
        const Bitmap& canvas = source_.Canvas();
        kept_.emplace_back();
        Pack(canvas.Data(), canvas.ByteSize(), kept_.back());
        Keep(kept_.back(), keptSpill_, keptBudget_, keptHeld_, keptSpilled_);
    }
    keptBlock_ = block;
}

void AnimationFrames::Pack(const std::uint8_t* data, std::size_t size, Packed& out) {
    if (size > static_cast<std::size_t>(LZ4_MAX_INPUT_SIZE)) {
        // Too large for one LZ4 block: kept as it is.
        out.bytes.assign(data, data + size);
        out.rawSize = size;
        out.packedSize = size;
        return;
    }
    // Packed into memory that is never cleared, then copied at its own size:
    // a vector of the largest packed size would be cleared whole for every
    // frame, and a huge canvas usually packs small, so the system hands out
    // only the pages written.
    const auto bound = static_cast<std::size_t>(LZ4_compressBound(static_cast<int>(size)));
    const std::unique_ptr<char[]> scratch = std::make_unique_for_overwrite<char[]>(bound);
    const int packed = LZ4_compress_default(reinterpret_cast<const char*>(data), scratch.get(), static_cast<int>(size),
                                            static_cast<int>(bound));
    if (packed <= 0) throw ImagingError(Error(ErrorCode::FrameNotStored));
    out.bytes.assign(scratch.get(), scratch.get() + packed);
    out.rawSize = size;
    out.packedSize = out.bytes.size();
}

void AnimationFrames::Keep(Packed& packed, SpillFile& file, std::size_t budget, std::size_t& held,
                           std::uint64_t& spilled) {
    if (held + packed.packedSize > budget && file.Append(packed.bytes.data(), packed.packedSize, packed.offset)) {
        packed.spill = &file;
        FreeMemory(packed.bytes);
        spilled += packed.packedSize;
        return;
    }
    held += packed.packedSize;
}

void AnimationFrames::Unpack(const Packed& packed, std::uint8_t* out) {
    const std::uint8_t* bytes = packed.bytes.data();
    if (packed.spill != nullptr) {
        loaded_.resize(packed.packedSize);
        if (!packed.spill->Read(packed.offset, loaded_.data(), packed.packedSize))
            throw ImagingError(Error(ErrorCode::StoredFrameUnreadable));
        bytes = loaded_.data();
    }
    if (packed.packedSize == packed.rawSize && packed.rawSize > static_cast<std::size_t>(LZ4_MAX_INPUT_SIZE)) {
        std::memcpy(out, bytes, packed.rawSize);
        return;
    }
    const int got = LZ4_decompress_safe(reinterpret_cast<const char*>(bytes), reinterpret_cast<char*>(out),
                                        static_cast<int>(packed.packedSize), static_cast<int>(packed.rawSize));
    if (got < 0 || static_cast<std::size_t>(got) != packed.rawSize)
        throw ImagingError(Error(ErrorCode::StoredFrameDamaged));
}

std::size_t AnimationFrames::HeldBytes() const {
    std::size_t held = 0;
    for (const Packed& p : checkpoints_) held += p.bytes.capacity();
    for (const Packed& p : kept_) held += p.bytes.capacity();
    return held;
}

}  // namespace imaging
