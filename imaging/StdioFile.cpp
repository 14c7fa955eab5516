#include "StdioFile.h"

#include <cerrno>

#ifndef _WIN32
#include <fcntl.h>
#include <sys/types.h>
#include <unistd.h>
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

FilePtr OpenFileForRewrite(const std::filesystem::path& path) {
#ifdef _WIN32
    return OpenFile(path, "wb");
#else
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return nullptr;
    // "w" given to fdopen does not cut the file.
    FilePtr file(::fdopen(fd, "wb"));
    if (!file) {
        const int error = errno;
        ::close(fd);
        errno = error;
    }
    return file;
#endif
}

bool CloseRewrittenFile(FilePtr& file) {
#ifndef _WIN32
    if (file) {
        // What an earlier, longer write left beyond the new end goes.
        errno = 0;
        const bool flushed = std::fflush(file.get()) == 0 && !std::ferror(file.get());
        const off_t end = flushed ? ::ftello(file.get()) : -1;
        // Only a file that was longer is cut: cutting costs as much as the
        // write of a small frame, and frames of one file mostly keep their size.
        const off_t size = end < 0 ? -1 : ::lseek(::fileno(file.get()), 0, SEEK_END);
        if (size < 0 || (size > end && ::ftruncate(::fileno(file.get()), end) != 0)) {
            const int error = errno != 0 ? errno : EIO;
            file.reset();
            errno = error;
            return false;
        }
    }
#endif
    return CloseFile(file);
}

bool SeekFile(std::FILE* file, std::uint64_t offset) {
#ifdef _WIN32
    return _fseeki64(file, static_cast<__int64>(offset), SEEK_SET) == 0;
#else
    return fseeko(file, static_cast<off_t>(offset), SEEK_SET) == 0;
#endif
}

}  // namespace imaging
