#include "imaging/files/StdioFile.h"

#include <cerrno>

#ifndef _WIN32
#include <sys/types.h>
#endif

namespace imaging {

FilePtr OpenFile(const std::filesystem::path& path, const char* mode) {
#ifdef _WIN32
    // The narrow fopen would go through the ANSI code page and lose characters.
    std::wstring wideMode(mode, mode + std::char_traits<char>::length(mode));
    return FilePtr(_wfopen(path.c_str(), wideMode.c_str()));
#else
    return FilePtr(std::fopen(path.c_str(), mode));
#endif
}

bool CloseFile(FilePtr& file) {
    std::FILE* raw = file.release();
    if (!raw) return true;
    errno = 0;
    const bool flushed = std::fflush(raw) == 0 && !std::ferror(raw);
    const int flushError = errno;
    const bool closed = std::fclose(raw) == 0;
    if (!flushed) {
        errno = flushError != 0 ? flushError : EIO;
        return false;
    }
    if (!closed && errno == 0) errno = EIO;
    return closed;
}

bool SeekFile(std::FILE* file, std::uint64_t offset) {
#ifdef _WIN32
    return _fseeki64(file, static_cast<__int64>(offset), SEEK_SET) == 0;
#else
    return fseeko(file, static_cast<off_t>(offset), SEEK_SET) == 0;
#endif
}

}  // namespace imaging
