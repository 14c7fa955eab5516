/*
 * Closes and reads stdio files so that a failure reported by the system leaves a nonzero errno,
 * with EIO standing in where the library set none.
 */
#include "imaging/files/StdioFile.h"

#include <cerrno>

namespace imaging {

// OpenFile and SeekFile differ from system to system: the platform unit has them.

bool CloseFile(FilePtr& file) {
    std::FILE* raw = file.release();
    if (!raw) return true;
    errno = 0;
    const bool flushed = std::fflush(raw) == 0 && !std::ferror(raw);
    // Kept before fclose, which may overwrite errno. The close runs even after a failed flush, as
    // release() has already taken the file from its owner.
    const int flushError = errno;
    const bool closed = std::fclose(raw) == 0;
    if (!flushed) {
        errno = flushError != 0 ? flushError : EIO;
        return false;
    }
    if (!closed && errno == 0) errno = EIO;
    return closed;
}

ReadEnd ReadWhole(std::FILE* file, void* into, std::size_t size) {
    errno = 0;
    if (size == 0 || std::fread(into, 1, size, file) == size) return ReadEnd::Whole;
    if (std::ferror(file)) {
        if (errno == 0) errno = EIO;
        return ReadEnd::Failed;
    }
    return ReadEnd::Short;
}

}  // namespace imaging
