#include "imaging/store/PackedBytes.h"

#include <lz4.h>

#include <algorithm>
#include <cstring>

#include "imaging/base/Error.h"
#include "imaging/base/FreeMemory.h"

namespace imaging {

namespace {

// Input is compressed in independent blocks of this many bytes, each stored
// after its compressed size: the scratch memory is a block's, not a whole
// canvas's (a 65,535 x 255 screen is 33 MB of 16-bit indices), and no input
// is too large for LZ4.
constexpr std::size_t kBlockBytes = std::size_t{1} << 20;

// Blocks shorter than this are stored as they are, their size marked with
// the flag: even started over at its cheapest, LZ4's state costs more than
// a tiny canvas saves (70,000 frames of 2 x 2).
constexpr std::size_t kStoredBelow = 512;
constexpr std::uint32_t kStoredFlag = 0x80000000u;
constexpr std::size_t kLengthBytes = sizeof(std::uint32_t);

// What one block held in memory costs beyond its bytes: its vector.
constexpr std::size_t kBlockRecord = sizeof(std::vector<std::uint8_t>);

std::vector<std::uint8_t> Block(std::uint32_t length, const std::uint8_t* bytes, std::size_t count) {
    std::vector<std::uint8_t> block(kLengthBytes + count);
    std::memcpy(block.data(), &length, kLengthBytes);
    if (count > 0) std::memcpy(block.data() + kLengthBytes, bytes, count);
    return block;
}

// Compresses one independent block. The state is the thread's own, made
// once and started over cheaply for each block: LZ4_compress_default clears
// all 16 KB of it every time, a third of the instructions of packing a
// small frame.
int CompressBlock(const std::uint8_t* from, std::uint8_t* to, int size, int bound) {
    struct State {
        LZ4_stream_t stream;
        bool made = false;
    };
    thread_local State state;
    if (!state.made) {
        // LZ4 refuses only a state it cannot use (not aligned for it); the
        // block is then packed as before, with a state of LZ4's own.
        if (LZ4_initStream(&state.stream, sizeof(state.stream)) == nullptr)
            return LZ4_compress_default(reinterpret_cast<const char*>(from), reinterpret_cast<char*>(to), size,
                                        bound);
        state.made = true;
    } else {
        LZ4_resetStream_fast(&state.stream);
    }
    return LZ4_compress_fast_continue(&state.stream, reinterpret_cast<const char*>(from), reinterpret_cast<char*>(to),
                                      size, bound, 1);
}

}  // namespace

void PackedBytes::Hold(std::vector<std::uint8_t> block) {
    packedSize_ += block.size();
    memoryBytes_ += block.capacity() + kBlockRecord;
    blocks_.push_back(std::move(block));
}

PackedBytes PackedBytes::Pack(std::size_t size, const Fill& fill, std::vector<std::uint8_t>& scratch,
                              const Keeping* keeping, const BlockCheck& check) {
    PackedBytes packed;
    packed.rawSize_ = size;
    if (size == 0) return packed;
    // Small input needs no more than its own size.
    const std::size_t block = std::min(kBlockBytes, size);
    const int bound = LZ4_compressBound(static_cast<int>(block));
    if (scratch.size() < block + static_cast<std::size_t>(bound))
        scratch.resize(block + static_cast<std::size_t>(bound));
    std::uint8_t* input = scratch.data();
    std::uint8_t* compressed = scratch.data() + block;
    packed.blocks_.reserve((size + block - 1) / block);
    bool spilling = false;
    for (std::size_t done = 0; done < size; done += block) {
        const std::size_t n = std::min(block, size - done);
        const std::uint8_t* from = fill(done, n, input);
        std::vector<std::uint8_t> stored;
        if (n < kStoredBelow || (keeping != nullptr && keeping->asIs)) {
            stored = Block(static_cast<std::uint32_t>(n) | kStoredFlag, from, n);
        } else {
            const int length = CompressBlock(from, compressed, static_cast<int>(n), bound);
            if (length <= 0) throw ImagingError(Error(ErrorCode::FrameNotStored));
            stored = Block(static_cast<std::uint32_t>(length), compressed, static_cast<std::size_t>(length));
        }
        if (keeping != nullptr && keeping->spill != nullptr && !spilling &&
            !keeping->hold(stored.capacity() + kBlockRecord)) {
            // What is held goes out first, so the blocks stay in order in the file.
            const std::size_t held = packed.memoryBytes_;
            packed.SpillTo(*keeping->spill, check);
            if (keeping->give) keeping->give(held);
            spilling = true;
        }
        if (spilling) {
            const std::uint64_t offset = keeping->spill->Append(stored.data(), stored.size());
            if (packed.spill_ == nullptr) {
                packed.spill_ = keeping->spill;
                packed.spillOffset_ = offset;
            }
            packed.packedSize_ += stored.size();
        } else {
            packed.Hold(std::move(stored));
        }
        if (check) check();
    }
    return packed;
}

PackedBytes PackedBytes::Pack(std::size_t size, const Fill& fill, std::vector<std::uint8_t>& scratch,
                              const BlockCheck& check) {
    return Pack(size, fill, scratch, nullptr, check);
}

PackedBytes PackedBytes::Pack(const std::uint8_t* data, std::size_t size, std::vector<std::uint8_t>& scratch,
                              const BlockCheck& check) {
    return Pack(
        size, [data](std::size_t offset, std::size_t, std::uint8_t*) { return data + offset; }, scratch,
        nullptr, check);
}

PackedBytes PackedBytes::Pack(const std::uint8_t* data, std::size_t size, std::vector<std::uint8_t>& scratch,
                              const Keeping& keeping, const BlockCheck& check) {
    return Pack(
        size, [data](std::size_t offset, std::size_t, std::uint8_t*) { return data + offset; }, scratch,
        &keeping, check);
}

void PackedBytes::SpillTo(SpillFile& file, const BlockCheck& check) {
    if (spill_ != nullptr || blocks_.empty()) return;
    std::uint64_t offset = 0;
    for (std::size_t i = 0; i < blocks_.size(); ++i) {
        const std::uint64_t at = file.Append(blocks_[i].data(), blocks_[i].size());
        if (i == 0) offset = at;
        if (check) check();
    }
    spill_ = &file;
    spillOffset_ = offset;
    FreeMemory(blocks_);
    memoryBytes_ = 0;
}

void PackedBytes::Unpack(std::uint8_t* out, std::size_t size, const BlockCheck& check) const {
    if (size != rawSize_) throw ImagingError(Error(ErrorCode::StoredFrameDamaged));
    // Spilled blocks are read one at a time into this.
    std::vector<std::uint8_t> loaded;
    std::uint64_t at = spillOffset_;
    std::size_t left = packedSize_;
    std::size_t index = 0;
    for (std::size_t done = 0; done < size;) {
        const std::size_t n = std::min(kBlockBytes, size - done);
        std::uint32_t length = 0;
        const std::uint8_t* in = nullptr;
        std::size_t blockLeft = 0;
        if (spill_ != nullptr) {
            if (left < kLengthBytes) throw ImagingError(Error(ErrorCode::StoredFrameDamaged));
            if (!spill_->Read(at, reinterpret_cast<std::uint8_t*>(&length), kLengthBytes))
                throw ImagingError(Error(ErrorCode::StoredFrameUnreadable));
            at += kLengthBytes;
            left -= kLengthBytes;
            const std::size_t body = (length & kStoredFlag) != 0 ? (length & ~kStoredFlag) : length;
            if (body > left || body > static_cast<std::size_t>(LZ4_compressBound(static_cast<int>(kBlockBytes))))
                throw ImagingError(Error(ErrorCode::StoredFrameDamaged));
            loaded.resize(body);
            if (body > 0 && !spill_->Read(at, loaded.data(), body))
                throw ImagingError(Error(ErrorCode::StoredFrameUnreadable));
            at += body;
            left -= body;
            in = loaded.data();
            blockLeft = body;
        } else {
            if (index >= blocks_.size() || blocks_[index].size() < kLengthBytes)
                throw ImagingError(Error(ErrorCode::StoredFrameDamaged));
            const std::vector<std::uint8_t>& block = blocks_[index++];
            std::memcpy(&length, block.data(), kLengthBytes);
            in = block.data() + kLengthBytes;
            blockLeft = block.size() - kLengthBytes;
        }
        if ((length & kStoredFlag) != 0) {
            if ((length & ~kStoredFlag) != n || n != blockLeft)
                throw ImagingError(Error(ErrorCode::StoredFrameDamaged));
            std::memcpy(out + done, in, n);
        } else {
            if (length != blockLeft) throw ImagingError(Error(ErrorCode::StoredFrameDamaged));
            const int got =
                LZ4_decompress_safe(reinterpret_cast<const char*>(in), reinterpret_cast<char*>(out + done),
                                    static_cast<int>(length), static_cast<int>(n));
            if (got < 0 || static_cast<std::size_t>(got) != n)
                throw ImagingError(Error(ErrorCode::StoredFrameDamaged));
        }
        done += n;
        if (check) check();
    }
    if (spill_ != nullptr ? left != 0 : index != blocks_.size())
        throw ImagingError(Error(ErrorCode::StoredFrameDamaged));
}

}  // namespace imaging
