// POSIX creates the file with O_CREAT | O_EXCL | O_NOFOLLOW in one step; elsewhere a
// portable approximation checks the name first (which leaves a small window).
#include "PlatformFiles.h"

#if defined(__unix__) || defined(__APPLE__)
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#else
#include <fstream>
#endif

namespace reverse {

#if defined(__unix__) || defined(__APPLE__)

bool CreateNewFile(const std::filesystem::path& path, FileAccess access, std::error_code& error) {
    // The kernel applies the umask to the mode, so a Shared file ends up exactly
    // as a file created by any other program of the user.
    const mode_t mode = access == FileAccess::Private ? 0600 : 0666;
    int fd = -1;
    do {
        fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        error = std::error_code(errno, std::generic_category());
        return false;
    }
    ::close(fd);
    error.clear();
    return true;
}

bool CreateNewFolder(const std::filesystem::path& path, std::error_code& error) {
    // mkdir never follows a link in the last component: a planted link makes it fail.
    if (::mkdir(path.c_str(), 0700) != 0) {
        error = std::error_code(errno, std::generic_category());
        return false;
    }
    error.clear();
    return true;
}

#else

bool CreateNewFile(const std::filesystem::path& path, FileAccess, std::error_code& error) {
    // symlink_status sees a link itself, so a planted link also counts as taken.
    std::error_code statusError;
    if (std::filesystem::exists(std::filesystem::symlink_status(path, statusError))) {
        error = std::make_error_code(std::errc::file_exists);
        return false;
    }
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    if (!file) {
        error = std::make_error_code(std::errc::permission_denied);
        return false;
    }
    error.clear();
    return true;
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

#endif

}  // namespace reverse
