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
// the flag: LZ4 clears 16 KB of state for every block it compresses, which
// costs more than a tiny canvas saves (70,000 frames of 2 x 2).
constexpr std::size_t kStoredBelow = 512;
constexpr std::uint32_t kStoredFlag = 0x80000000u;

void AppendLength(std::vector<std::uint8_t>& out, std::uint32_t length) {
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(&length);
    out.insert(out.end(), bytes, bytes + sizeof length);
}

}  // namespace

PackedBytes PackedBytes::Pack(std::size_t size, const Fill& fill, std::vector<std::uint8_t>& scratch) {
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
    std::vector<std::uint8_t>& out = packed.data_;
    for (std::size_t done = 0; done < size; done += block) {
        const std::size_t n = std::min(block, size - done);
        const std::uint8_t* from = fill(done, n, input);
        if (n < kStoredBelow) {
            AppendLength(out, static_cast<std::uint32_t>(n) | kStoredFlag);
            out.insert(out.end(), from, from + n);
            continue;
        }
        const int length =
            LZ4_compress_default(reinterpret_cast<const char*>(from), reinterpret_cast<char*>(compressed),
                                 static_cast<int>(n), bound);
        if (length <= 0) throw ImagingError(Error(ErrorCode::FrameNotStored));
        AppendLength(out, static_cast<std::uint32_t>(length));
        out.insert(out.end(), compressed, compressed + length);
    }
    out.shrink_to_fit();
    return packed;
}

PackedBytes PackedBytes::Pack(const std::uint8_t* data, std::size_t size,
                              std::vector<std::uint8_t>& scratch) {
    return Pack(
        size, [data](std::size_t offset, std::size_t, std::uint8_t*) { return data + offset; }, scratch);
}

void PackedBytes::SpillTo(SpillFile& file) {
    if (spill_ != nullptr || data_.empty()) return;
    spillOffset_ = file.Append(data_.data(), data_.size());
    spill_ = &file;
    spillSize_ = data_.size();
    FreeMemory(data_);
}

void PackedBytes::Unpack(std::uint8_t* out, std::size_t size) const {
    if (size != rawSize_) throw ImagingError(Error(ErrorCode::StoredFrameDamaged));
    const std::vector<std::uint8_t>* source = &data_;
    std::vector<std::uint8_t> loaded;
    if (spill_ != nullptr) {
        loaded.resize(spillSize_);
        if (!spill_->Read(spillOffset_, loaded.data(), loaded.size()))
            throw ImagingError(Error(ErrorCode::StoredFrameUnreadable));
        source = &loaded;
    }
    const std::uint8_t* in = source->data();
    std::size_t left = source->size();
    for (std::size_t done = 0; done < size;) {
        std::uint32_t length = 0;
        if (left < sizeof length) throw ImagingError(Error(ErrorCode::StoredFrameDamaged));
        std::memcpy(&length, in, sizeof length);
        in += sizeof length;
        left -= sizeof length;
        const std::size_t n = std::min(kBlockBytes, size - done);
        if ((length & kStoredFlag) != 0) {
            if ((length & ~kStoredFlag) != n || n > left)
                throw ImagingError(Error(ErrorCode::StoredFrameDamaged));
            std::memcpy(out + done, in, n);
            in += n;
            left -= n;
            done += n;
            continue;
        }
        if (length > left) throw ImagingError(Error(ErrorCode::StoredFrameDamaged));
        const int got =
            LZ4_decompress_safe(reinterpret_cast<const char*>(in), reinterpret_cast<char*>(out + done),
                                static_cast<int>(length), static_cast<int>(n));
        if (got < 0 || static_cast<std::size_t>(got) != n)
            throw ImagingError(Error(ErrorCode::StoredFrameDamaged));
        in += length;
        left -= length;
        done += n;
    }
    if (left != 0) throw ImagingError(Error(ErrorCode::StoredFrameDamaged));
}

}  // namespace imaging
