/*
 * Keeps the appended bytes in two stretches, the spill file first and memory after it, so reading
 * them in that turn gives the original order. Append empties memory into the file when the next
 * piece would pass the limit; CopyTo writes out both and leaves them in place.
 */
#include "imaging/gifwrite/GifFrameStore.h"

#include <algorithm>
#include <cerrno>

#include "imaging/base/Error.h"

namespace imaging {
namespace {
constexpr std::size_t kCopyChunk = std::size_t{1} << 20;
}

GifFrameStore::GifFrameStore(std::filesystem::path folder, std::size_t memoryLimit)
    : memoryLimit_(memoryLimit), spill_(std::move(folder)) {}

GifFrameStore::~GifFrameStore() = default;

void GifFrameStore::Append(const std::uint8_t* data, std::size_t size) {
    stored_.fetch_add(size, std::memory_order_relaxed);
    if (memory_.size() + size <= memoryLimit_) {
        // Grow by doubling but never past the limit, so memory stays within it.
        const std::size_t needed = memory_.size() + size;
        // needed is within the limit here, so the capped size still holds it: with a limit of 16
        // MB and a capacity of 10, needing 11 reserves 16, not 20.
        if (needed > memory_.capacity())
            memory_.reserve(std::min(memoryLimit_, std::max(needed, memory_.capacity() * 2)));
        memory_.insert(memory_.end(), data, data + size);
        return;
    }
    // Keep the order: what is in memory goes out first.
    if (!memory_.empty()) {
        Spill(memory_.data(), memory_.size());
        memory_.clear();
    }
    // Memory is empty by now, so a piece over the limit can go straight to the file in order.
    if (size <= memoryLimit_)
        memory_.insert(memory_.end(), data, data + size);
    else
        Spill(data, size);
}

void GifFrameStore::Spill(const std::uint8_t* data, std::size_t size) {
    spill_.Append(data, size);
    spilled_ += size;
}

void GifFrameStore::CopyTo(std::FILE* out, const std::filesystem::path& shownAs) {
    const auto writeFailed = [&shownAs] {
        return ImagingError(Error(ErrorCode::WriteFailed, shownAs).System(errno));
    };
    std::vector<std::uint8_t> chunk(std::min(kCopyChunk, spilled_));
    for (std::size_t done = 0; done < spilled_;) {
        const std::size_t want = std::min(spilled_ - done, chunk.size());
        // Cleared so that a read failing without a system error counts as truncation, not as some
        // earlier call's error.
        errno = 0;
        if (!spill_.Read(done, chunk.data(), want))
            throw ImagingError(errno != 0 ? Error(ErrorCode::SpillRead).System(errno)
                                          : Error(ErrorCode::SpillTruncated));
        if (std::fwrite(chunk.data(), 1, want, out) != want) throw writeFailed();
        done += want;
    }
    if (!memory_.empty() && std::fwrite(memory_.data(), 1, memory_.size(), out) != memory_.size())
        throw writeFailed();
}

}  // namespace imaging
