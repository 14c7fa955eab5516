// One part of a frame store (its checkpoints, or its kept frames): a share of
// the process's memory budget and the spill file for what that share cannot
// hold. The one rule of every frame store: packed bytes stay in memory when
// their memory can be reserved, and otherwise go to the spill file at once;
// a spill that fails fails the file (ImagingError SpillCreate / SpillWrite
// with the folder and the system's reason), never keeps the bytes in memory.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <vector>

#include "imaging/base/MemoryBudget.h"
#include "imaging/files/SpillFile.h"
#include "imaging/store/PackedBytes.h"

namespace imaging {

class StorePart {
public:
    // budget: what this part may hold at most; the process budget (or
    // parent, in tests) bounds it further. spillFolder: empty for the
    // system's temporary folder.
    explicit StorePart(std::size_t budget, std::filesystem::path spillFolder = {},
                       MemoryBudget& parent = MemoryBudget::Stores())
        : budget_(budget, &parent), held_(budget_), spill_(std::move(spillFolder)) {}
    StorePart(const StorePart&) = delete;
    StorePart& operator=(const StorePart&) = delete;

    // For later reservations; what is held stays.
    void SetBudget(std::size_t bytes) { budget_.SetTotal(bytes); }
    // The part's share, for reservations of its own (a block of frames that
    // goes as a whole, say).
    MemoryBudget& Budget() { return budget_; }

    // Keeps packed in memory, its bytes and recordBytes more (what holds it)
    // reserved, when they fit; otherwise spills the packed bytes (the record
    // stays, uncounted). Throws ImagingError when the spill fails.
    void Keep(PackedBytes& packed, std::size_t recordBytes = 0);
    // Moves packed bytes held outside Keep to the spill file. Throws as Keep.
    void Spill(PackedBytes& packed);
    // Packs size bytes of data and keeps them block by block: in memory
    // while the part can reserve each block, in the spill file from the
    // first it cannot on (what was held goes there first), so a canvas that
    // packs poorly never stands whole in memory on its way to the file.
    // check runs after every block; asIs: stored uncompressed
    // (PackedBytes::Keeping). Throws as Keep does.
    PackedBytes Pack(const std::uint8_t* data, std::size_t size, std::vector<std::uint8_t>& scratch,
                     const PackedBytes::BlockCheck& check = {}, bool asIs = false);

    // Everything kept goes: its memory is given back and later spills
    // overwrite the file from the start.
    void StartOver();
    // The same, and the file closed.
    void Close();

    // Memory reserved by Keep, and bytes spilled since the last start over.
    std::size_t HeldBytes() const { return held_.Bytes(); }
    std::uint64_t SpilledBytes() const { return spilled_; }
    // The folder the spill file goes in.
    std::filesystem::path SpillFolder() const { return spill_.Folder(); }

private:
    MemoryBudget budget_;
    MemoryReservation held_;
    SpillFile spill_;
    std::uint64_t spilled_ = 0;
};

}  // namespace imaging
