// A private scratch file in the temporary folder for packed canvases that do
// not fit the decoder's memory budget; it goes away when closed.
#pragma once

#include <cstddef>
#include <cstdint>

#include "imaging/files/TempFiles.h"

namespace imaging {

class SpillFile {
public:
    // Writes size bytes at the end and tells where. False when the file
    // cannot be created or written (the caller keeps the bytes in memory).
    bool Append(const std::uint8_t* data, std::size_t size, std::uint64_t& offset);
    bool Read(std::uint64_t offset, std::uint8_t* out, std::size_t size) const;
    // Later appends overwrite everything from here on.
    void Rewind(std::uint64_t size) { end_ = size; }
    void Close();

private:
    ScratchStream file_;
    std::uint64_t end_ = 0;
    bool failed_ = false;
};

}  // namespace imaging
