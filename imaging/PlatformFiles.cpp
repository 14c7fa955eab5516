// POSIX creates a file with O_CREAT | O_EXCL | O_NOFOLLOW in one step and Linux
// has unnamed files (O_TMPFILE); elsewhere a portable approximation checks the
// name first (which leaves a small window) and has neither unnamed files nor locks.
#include "PlatformFiles.h"

#include <atomic>
#include <cerrno>

#if defined(__unix__) || defined(__APPLE__)
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#endif

namespace imaging {
namespace {

std::atomic<bool> unnamedFilesAllowed{true};

#if defined(__unix__) || defined(__APPLE__)

std::error_code LastError() { return {errno, std::generic_category()}; }

// Wraps a descriptor in a stream; on failure the descriptor is closed.
FilePtr Stream(int fd, const char* mode, std::error_code& error) {
    FilePtr file(::fdopen(fd, mode));
    if (!file) {
        error = LastError();
        ::close(fd);
        return nullptr;
    }
    error.clear();
    return file;
}

mode_t ModeFor(FileAccess access) {
    // The kernel applies the umask, so a Shared file ends up exactly as a file
    // created by any other program of the user.
    return access == FileAccess::Private ? 0600 : 0666;
}

#endif

}  // namespace

bool AllowUnnamedFiles(bool allow) { return unnamedFilesAllowed.exchange(allow); }

#if defined(__unix__) || defined(__APPLE__)

FilePtr CreateNewFile(const std::filesystem::path& path, FileAccess access, std::error_code& error) {
    int fd = -1;
    do {
        fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, ModeFor(access));
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        error = LastError();
        return nullptr;
    }
    FilePtr file = Stream(fd, "w+b", error);
    if (!file) ::unlink(path.c_str());
    return file;
}

bool CreateNewFolder(const std::filesystem::path& path, std::error_code& error) {
    // mkdir never follows a link in the last component: a planted link makes it fail.
    if (::mkdir(path.c_str(), 0700) != 0) {
        error = LastError();
        return false;
    }
    error.clear();
    return true;
}

FilePtr CreateUnnamedFile(const std::filesystem::path& folder, FileAccess access, std::error_code& error) {
#ifdef O_TMPFILE
    // Naming the file later goes through /proc; without it the file could
    // never be named, so it is not made at all.
    if (unnamedFilesAllowed && ::access("/proc/self/fd", X_OK) == 0) {
        int fd = -1;
        do {
            fd = ::open(folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, ModeFor(access));
        } while (fd < 0 && errno == EINTR);
        if (fd < 0) {
            // Old kernels take O_TMPFILE for O_DIRECTORY (EISDIR); file systems
            // without it say EOPNOTSUPP. Either way the caller falls back.
            error = LastError();
            return nullptr;
        }
        return Stream(fd, "w+b", error);
    }
#endif
    (void)folder;
    (void)access;
    error = std::make_error_code(std::errc::not_supported);
    return nullptr;
}

bool LinkUnnamedFile(std::FILE* file, const std::filesystem::path& path, std::error_code& error) {
    // Linking by descriptor (AT_EMPTY_PATH) needs a privilege; the descriptor's
    // entry under /proc, followed, reaches the same file without one.
    const std::string self = "/proc/self/fd/" + std::to_string(::fileno(file));
    if (::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, path.c_str(), AT_SYMLINK_FOLLOW) != 0) {
        error = LastError();
        return false;
    }
    error.clear();
    return true;
}

std::size_t MaxNameLength(const std::filesystem::path& folder) {
    const long limit = ::pathconf(folder.c_str(), _PC_NAME_MAX);
    return limit > 0 ? static_cast<std::size_t>(limit) : 255;
}

bool TryLockFile(std::FILE* file) {
    int result = -1;
    do {
        result = ::flock(::fileno(file), LOCK_EX | LOCK_NB);
    } while (result != 0 && errno == EINTR);
    return result == 0;
}

FilePtr OpenLocked(const std::filesystem::path& path) {
    // Non-blocking, so a pipe planted under the name cannot stop the caller.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return nullptr;
    struct stat info {};
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        ::close(fd);
        return nullptr;
    }
    std::error_code error;
    FilePtr file = Stream(fd, "rb", error);
    if (!file || !TryLockFile(file.get())) return nullptr;
    return file;
}

bool IsOwnFolder(const std::filesystem::path& path) {
    struct stat info {};
    return ::lstat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode) && info.st_uid == ::geteuid();
}

#else

FilePtr CreateNewFile(const std::filesystem::path& path, FileAccess, std::error_code& error) {
    // symlink_status sees a link itself, so a planted link also counts as taken.
    std::error_code statusError;
    if (std::filesystem::exists(std::filesystem::symlink_status(path, statusError))) {
        error = std::make_error_code(std::errc::file_exists);
        return nullptr;
    }
    FilePtr file = OpenFile(path, "w+bx");
    if (!file) {
        error = std::error_code(errno != 0 ? errno : EACCES, std::generic_category());
        return nullptr;
    }
    error.clear();
    return file;
}

bool CreateNewFolder(const std::filesystem::path& path, std::error_code& error) {
    if (!std::filesystem::create_directory(path, error)) {
        if (!error) error = std::make_error_code(std::errc::file_exists);
        return false;
    }
    std::filesystem::permissions(path, std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::replace, error);
    return !error;
}

FilePtr CreateUnnamedFile(const std::filesystem::path&, FileAccess, std::error_code& error) {
    error = std::make_error_code(std::errc::not_supported);
    return nullptr;
}

bool LinkUnnamedFile(std::FILE*, const std::filesystem::path&, std::error_code& error) {
    error = std::make_error_code(std::errc::not_supported);
    return false;
}

std::size_t MaxNameLength(const std::filesystem::path&) { return 255; }

// Without locks no folder is ever taken for abandoned.
bool TryLockFile(std::FILE*) { return false; }
FilePtr OpenLocked(const std::filesystem::path&) { return nullptr; }
bool IsOwnFolder(const std::filesystem::path&) { return false; }

#endif

}  // namespace imaging
