/*
 * Appended bytes gather in one memory buffer until Room can no longer fit them; the whole buffer
 * then moves to the spill file and filling starts again. The spill file thus holds the older bytes
 * and memory the newer, which is the order CopyTo writes them in. Only the stored_ count is
 * atomic, so calls to Append and CopyTo must not overlap.
 */
#include "imaging/gifwrite/GifFrameStore.h"

#include <algorithm>
#include <cerrno>

#include "imaging/base/Error.h"

namespace imaging {
namespace {
constexpr std::size_t kCopyChunk = std::size_t{1} << 20;
}

GifFrameStore::GifFrameStore(std::filesystem::path folder, std::size_t memoryLimit, MemoryBudget& parent)
    : budget_(memoryLimit, &parent), held_(budget_), spill_(std::move(folder)) {}

GifFrameStore::~GifFrameStore() = default;

bool GifFrameStore::Room(std::size_t size) {
    const std::size_t needed = memory_.size() + size;
    if (needed <= memory_.capacity()) return true;
    // Grow by doubling but never past what the budget grants, so memory
    // stays within it; the old buffer goes as the new one comes.
    const std::size_t limit = budget_.Limit();
    if (needed > limit) return false;
    // With 4 MB of capacity, 5 needed and a limit of 16, this tries 8, 6.5, 5.75 and so on down
    // towards 5.
    for (std::size_t want = std::min(limit, std::max(needed, memory_.capacity() * 2)); want >= needed;
         want = needed + (want - needed) / 2) {
        if (held_.TryGrow(want - memory_.capacity())) {
            memory_.reserve(want);
            return true;
        }
        // Halving the excess stops at needed, so without this the loop would never end.
        if (want == needed) break;
    }
    return false;
}

void GifFrameStore::Append(const std::uint8_t* data, std::size_t size) {
    stored_.fetch_add(size, std::memory_order_relaxed);
    if (Room(size)) {
        memory_.insert(memory_.end(), data, data + size);
        return;
    }
    // Keep the order: what is in memory goes out first.
    if (!memory_.empty()) {
        Spill(memory_.data(), memory_.size());
        memory_.clear();
    }
    // clear() keeps the capacity and its reservation, so a block that fits the emptied buffer
    // still goes to memory.
    if (Room(size))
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
        // Cleared so that a failed read leaving errno at zero is reported as a truncated spill,
        // not with a stale reason.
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
