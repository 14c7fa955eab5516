// Holds the encoded frames of a GIF being written: in memory up to a limit,
// then in a private spill file, so long animations do not need gigabytes. The
// memory is reserved from the frame stores' share of the process's budget
// (MemoryBudget::Stores()) as well, so files written at once share it; what
// cannot be reserved is spilled. A spill follows the frame stores' rule
// (SpillFile): one that cannot be written fails the file at once with the
// system's reason.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "imaging/base/MemoryBudget.h"
#include "imaging/files/SpillFile.h"

namespace imaging {

class GifFrameStore {
public:
    static constexpr std::size_t kDefaultMemoryLimit = std::size_t{16} << 20;

    // folder: where the spill file is created (empty: the system's temporary
    // folder); parent: the budget the memory is reserved from besides the
    // limit, which must outlive the store.
    explicit GifFrameStore(std::filesystem::path folder, std::size_t memoryLimit = kDefaultMemoryLimit,
                           MemoryBudget& parent = MemoryBudget::Stores());
    ~GifFrameStore();
    GifFrameStore(const GifFrameStore&) = delete;
    GifFrameStore& operator=(const GifFrameStore&) = delete;

    // For later appends; what is held stays.
    void SetMemoryLimit(std::size_t bytes) { budget_.SetTotal(bytes); }

    // Appends bytes after everything stored so far. Throws ImagingError when
    // the spill file cannot be created or written.
    void Append(const std::uint8_t* data, std::size_t size);

    // Copies everything stored, in order, to out. Throws ImagingError when
    // writing to out fails (WriteFailed, naming shownAs) and when the spill
    // file cannot be read back.
    void CopyTo(std::FILE* out, const std::filesystem::path& shownAs);

    std::size_t MemoryBytes() const { return memory_.size(); }
    // Bytes appended so far; may be read from another thread than the one appending.
    std::uint64_t StoredBytes() const { return stored_.load(std::memory_order_relaxed); }
    std::size_t SpilledBytes() const { return spilled_; }

private:
    void Spill(const std::uint8_t* data, std::size_t size);
    // Makes memory_ able to take size bytes more within the budget; false
    // (nothing changed) when it cannot.
    bool Room(std::size_t size);

    MemoryBudget budget_;  // the limit, within the parent
    MemoryReservation held_;  // memory_'s capacity
    std::vector<std::uint8_t> memory_;
    SpillFile spill_;
    std::size_t spilled_ = 0;
    std::atomic<std::uint64_t> stored_{0};
};

}  // namespace imaging
