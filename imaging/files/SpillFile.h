// A private scratch file for the packed bytes that a frame store's memory
// budget cannot hold; it goes away when closed. A spill that cannot be
// written fails the file being worked on at once, with the system's reason:
// memory never keeps the bytes instead, so a full disk cannot turn into
// unbounded memory. In a browser the files are the worker's memory, so a
// spill is held within the process's memory budget as well (Process()), and
// one the budget cannot take fails as a full disk does.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>

#include "imaging/base/MemoryBudget.h"
#include "imaging/files/TempFiles.h"

namespace imaging {

class SpillFile {
public:
    // folder: where the file is made, on the first append (empty: the
    // system's temporary folder).
    explicit SpillFile(std::filesystem::path folder = {}) : folder_(std::move(folder)) {}

    // Writes size bytes at the end and returns where they start. Throws
    // ImagingError: SpillCreate when the file cannot be made, SpillWrite when
    // the bytes cannot be written out, both with the folder and the system's
    // reason.
    std::uint64_t Append(const std::uint8_t* data, std::size_t size);
    bool Read(std::uint64_t offset, std::uint8_t* out, std::size_t size) const;
    // The folder the file is (or will be) made in.
    std::filesystem::path Folder() const;
    // Bytes the folder's file system has free for us; nullopt when the
    // system cannot say. In a browser, what the process's budget has left.
    static std::optional<std::uint64_t> FreeSpace(const std::filesystem::path& folder);
    // Later appends overwrite everything from here on.
    void Rewind(std::uint64_t size) { end_ = size; }
    void Close();

private:
    std::filesystem::path folder_;
    std::filesystem::path madeIn_;  // the folder the open file is in
    ScratchStream file_;
    std::uint64_t end_ = 0;
#if defined(__EMSCRIPTEN__)
    MemoryReservation held_{MemoryBudget::Process()};  // the file's length, in the worker's memory
#endif
};

}  // namespace imaging
