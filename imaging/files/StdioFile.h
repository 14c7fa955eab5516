// C stdio files opened from std::filesystem paths.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <memory>

namespace imaging {

struct FileCloser {
    void operator()(std::FILE* file) const { std::fclose(file); }
};
using FilePtr = std::unique_ptr<std::FILE, FileCloser>;

// Opens the file with a C mode string ("rb", "wb", "w+bx"). Null with errno
// set on failure. Non-ASCII names work on every platform.
FilePtr OpenFile(const std::filesystem::path& path, const char* mode);

// Flushes and closes the file, releasing it either way. False with errno set
// when buffered data could not be written (a full disk shows only here).
bool CloseFile(FilePtr& file);

// Moves the file position to offset (64-bit on every platform).
bool SeekFile(std::FILE* file, std::uint64_t offset);

// How a read of bytes the reader knows are there ended.
enum class ReadEnd {
    Whole,   // every byte read
    Short,   // the file ended first: it is shorter than when it was measured
    Failed,  // the system refused; errno says why
};

// Reads size bytes at the file's position into into. A source read from a
// length it measured before (its size, a chunk's length) takes Short for a
// file that changed while it was read, never for an input/output error.
ReadEnd ReadWhole(std::FILE* file, void* into, std::size_t size);

}  // namespace imaging
