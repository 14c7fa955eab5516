// The POSIX side of the platform unit: a file is created with O_CREAT | O_EXCL
// | O_NOFOLLOW in one step and Linux has unnamed files (O_TMPFILE). Windows has
// its own, PlatformFilesWin32.cpp.
#include "imaging/files/PlatformFiles.h"
#include "imaging/files/TempFiles.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <string>
#include <utility>

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/uio.h>
#include <unistd.h>

namespace imaging {
namespace {

std::atomic<bool> unnamedFilesAllowed{true};

// Reads errno, so it has to run before any cleanup call that could overwrite it; the failure paths
// below store the error first and only then close, unlink or rmdir. The generic category lets
// callers compare the result with std::errc values: EEXIST equals errc::file_exists.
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

}  // namespace

// The exchange hands back the old setting in the same step, so a test can restore it afterwards.
bool AllowUnnamedFiles(bool allow) { return unnamedFilesAllowed.exchange(allow); }

unsigned PermissionsFor(FileAccess access) {
    // The kernel applies the umask, so a Shared file ends up exactly as a file
    // created by any other program of the user.
    return access == FileAccess::Private ? 0600 : 0666;
}

FilePtr CreateNewFile(const std::filesystem::path& path, FileAccess access, std::error_code& error) {
    return CreateNewFile(path, PermissionsFor(access), error);
}

FilePtr CreateUnnamedFile(const std::filesystem::path& folder, FileAccess access, std::error_code& error) {
    return CreateUnnamedFile(folder, PermissionsFor(access), error);
}

std::string Utf8Of(const std::filesystem::path& path) { return path.native(); }

std::filesystem::path SystemTempFolder() {
    static const std::filesystem::path kFallback = "/tmp";
    const char* named = std::getenv("TMPDIR");
    // Unset or empty: the system's own folder, nothing to say.
    if (named == nullptr || *named == '\0') return kFallback;
    const std::filesystem::path folder = named;
    const std::error_code why = WhyNotWritableFolder(folder);
    if (!why) return folder;
    static std::once_flag warned;
    std::call_once(warned, [&why] {
        // The program's name and the reason; the folder's name is the user's
        // own setting and is left out, so nothing raw reaches the terminal.
        std::fprintf(stderr, "%s: warning: TMPDIR is not a usable folder (%s); using /tmp\n",
                     ProgramName().c_str(), why.message().c_str());
    });
    return kFallback;
}

std::optional<NameFacts> LookAt(const std::filesystem::path& path, bool follow, std::error_code& error) {
    struct stat info {};
    if ((follow ? ::stat(path.c_str(), &info) : ::lstat(path.c_str(), &info)) != 0) {
        error = LastError();
        return std::nullopt;
    }
    error.clear();
    NameFacts facts;
    facts.identity = {static_cast<std::uint64_t>(info.st_dev), static_cast<std::uint64_t>(info.st_ino)};
    facts.kind = S_ISREG(info.st_mode)    ? FileKind::Regular
                 : S_ISDIR(info.st_mode)  ? FileKind::Folder
                 : S_ISFIFO(info.st_mode) ? FileKind::Pipe
                                          : FileKind::Other;
    return facts;
}

FilePtr CreateNewFile(const std::filesystem::path& path, unsigned permissions, std::error_code& error) {
    int fd = -1;
    do {
        // O_EXCL makes the check for the name and the creation one step, so a name already taken,
        // even by a dangling link, gives EEXIST. The mask drops file type bits that may come along
        // with a whole st_mode: 0100644 becomes 0644.
        fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                    static_cast<mode_t>(permissions & 07777));
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        error = LastError();
        return nullptr;
    }
    FilePtr file = Stream(fd, "w+b", error);
    // By now the name exists although the stream could not be made. Without the unlink an empty
    // file would stay behind and a second try would fail with EEXIST.
    if (!file) ::unlink(path.c_str());
    return file;
}

bool CreateNewFolder(const std::filesystem::path& path, std::error_code& error) {
    // mkdir never follows a link in the last component: a planted link makes it fail.
    if (::mkdir(path.c_str(), 0700) != 0) {
        error = LastError();
        return false;
    }
    // A strict umask may have taken more away; a later run reclaims only
    // folders of exactly this mode.
    const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    // mkdir's mode loses the umask bits, fchmod's does not: under a umask of 0277 the folder would
    // come out as 0500 instead of 0700. Going through a descriptor opened with O_NOFOLLOW keeps
    // the change off a link put under the name since the mkdir.
    if (fd < 0 || ::fchmod(fd, 0700) != 0) {
        error = LastError();
        if (fd >= 0) ::close(fd);
        ::rmdir(path.c_str());
        return false;
    }
    ::close(fd);
    error.clear();
    return true;
}

FilePtr CreateUnnamedFile(const std::filesystem::path& folder, unsigned permissions, std::error_code& error) {
#ifdef O_TMPFILE
    // Naming the file later goes through /proc; without it the file could
    // never be named, so it is not made at all.
    if (unnamedFilesAllowed && ::access("/proc/self/fd", X_OK) == 0) {
        int fd = -1;
        do {
            // The path given is the folder, since the file has no name. O_EXCL must stay out of
            // these flags: with O_TMPFILE it would forbid ever linking the file, and
            // LinkUnnamedFile depends on that.
            fd = ::open(folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, static_cast<mode_t>(permissions & 07777));
        } while (fd < 0 && errno == EINTR);
        if (fd < 0) {
            // Old kernels take O_TMPFILE for O_DIRECTORY (EISDIR); file systems
            // without it say EOPNOTSUPP. Either way the caller falls back.
            error = LastError();
            return nullptr;
        }
        // No unlink is needed on failure, unlike in CreateNewFile: closing the last descriptor of
        // a file without a name frees it.
        return Stream(fd, "w+b", error);
    }
#endif
    (void)folder;
    (void)permissions;
    // Reached when the build has no O_TMPFILE, when AllowUnnamedFiles switched the feature off, or
    // when /proc cannot be used. All three look the same to the caller.
    error = std::make_error_code(std::errc::not_supported);
    return nullptr;
}

bool LinkUnnamedFile(std::FILE* file, const std::filesystem::path& path, std::error_code& error) {
    // Linking by descriptor (AT_EMPTY_PATH) needs a privilege; the descriptor's
    // entry under /proc, followed, reaches the same file without one.
    const std::string self = "/proc/self/fd/" + std::to_string(::fileno(file));
    // For descriptor 7 the source is /proc/self/fd/7, which is itself a link; without
    // AT_SYMLINK_FOLLOW the call would try to link that entry instead of the file behind it.
    // linkat never replaces an existing name, it fails with EEXIST.
    if (::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, path.c_str(), AT_SYMLINK_FOLLOW) != 0) {
        error = LastError();
        return false;
    }
    error.clear();
    return true;
}

bool MoveIntoPlace(const std::filesystem::path& from, const std::filesystem::path& to, std::error_code& error) {
    if (::rename(from.c_str(), to.c_str()) != 0) {
        error = LastError();
        return false;
    }
    error.clear();
    return true;
}

void MarkHidden(const std::filesystem::path&) {}

std::optional<unsigned> RegularFilePermissions(const std::filesystem::path& path) {
    struct stat info {};
    // lstat looks at the link itself, so a link to a regular file gives nullopt, just as a missing
    // name does.
    if (::lstat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return std::nullopt;
    return static_cast<unsigned>(info.st_mode) & 07777u;
}

bool SetFilePermissions(std::FILE* file, unsigned permissions, std::error_code& error) {
    // fchmod ignores the umask: 0666 stays 0666 even where a new file would get 0644.
    if (::fchmod(::fileno(file), static_cast<mode_t>(permissions & 07777)) != 0) {
        error = LastError();
        return false;
    }
    error.clear();
    return true;
}

bool SyncFile(std::FILE* file, std::error_code& error) {
    int result = 0;
    do {
        // fsync covers only what the kernel already has. Bytes still in the stream's buffer are
        // not seen, so the caller must fflush first.
        result = ::fsync(::fileno(file));
    } while (result != 0 && errno == EINTR);
    if (result != 0) {
        error = LastError();
        return false;
    }
    error.clear();
    return true;
}

std::error_code WhyNotWritableFolder(const std::filesystem::path& folder) {
    struct stat info {};
    // stat follows links, so a link to a folder passes as a folder.
    if (::stat(folder.c_str(), &info) != 0) return LastError();
    if (!S_ISDIR(info.st_mode)) return std::make_error_code(std::errc::not_a_directory);
    // Adding a name needs both bits: write to change the folder's entries and search to reach
    // anything in it. access judges by the real user id, not the effective one.
    if (::access(folder.c_str(), W_OK | X_OK) != 0) return LastError();
    return {};
}

std::string ProgramName() {
#if defined(__GLIBC__)
    return program_invocation_short_name;
#elif defined(__EMSCRIPTEN__)
    return "zintaro";  // the page's engine has no program of its own
#else
    return ::getprogname();
#endif
}

std::size_t MaxNameLength(const std::filesystem::path& folder) {
    // pathconf gives -1 both on failure and when there is no fixed limit; either way 255 is used.
    const long limit = ::pathconf(folder.c_str(), _PC_NAME_MAX);
    return limit > 0 ? static_cast<std::size_t>(limit) : 255;
}

bool TryLockFile(std::FILE* file) {
    int result = -1;
    do {
        // LOCK_NB turns a lock held elsewhere into an immediate failure instead of a wait. A flock
        // lock belongs to the open file, not to the process, so a second open of the same file is
        // refused even within this process.
        result = ::flock(::fileno(file), LOCK_EX | LOCK_NB);
    } while (result != 0 && errno == EINTR);
    return result == 0;
}

FilePtr OpenLocked(const std::filesystem::path& path) {
    // Non-blocking, so a pipe planted under the name cannot stop the caller.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return nullptr;
    struct stat info {};
    // The type is asked of the open descriptor and not of the path, so the answer stays true for
    // what is read and locked afterwards, whatever happens to the name.
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        ::close(fd);
        return nullptr;
    }
    std::error_code error;
    FilePtr file = Stream(fd, "rb", error);
    // When the stream is null, Stream has already closed the descriptor, so closing it here would
    // be a second close.
    if (!file || !TryLockFile(file.get())) return nullptr;
    return file;
}

// FolderHandle

namespace {

int OpenFolderAt(int at, const char* name) {
    int fd = -1;
    do {
        // O_NOFOLLOW guards only the last component of a path, so name has to be a single entry
        // without slashes for the promise to hold.
        fd = ::openat(at, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    return fd;
}

// Opens the regular file name in folder for reading, never through a link and
// without waiting on a pipe planted under the name; -1 when it is no such file.
int OpenRegularAt(int folder, const char* name, struct stat& info) {
    const int fd = ::openat(folder, name, O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return -1;
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        ::close(fd);
        return -1;
    }
    return fd;
}

}  // namespace

FolderHandle FolderHandle::Open(const std::filesystem::path& path) {
    int fd = -1;
    do {
        // O_NOFOLLOW is left out here, unlike in OpenFolderAt: only the starting folder may be
        // reached through a link. A failed open leaves -1, which makes an invalid handle.
        fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    return FolderHandle(fd);
}

FolderHandle::~FolderHandle() {
    if (fd_ >= 0) ::close(fd_);
}

// The source is left with -1, so its destructor closes nothing and each descriptor keeps a single
// owner.
FolderHandle::FolderHandle(FolderHandle&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

FolderHandle& FolderHandle::operator=(FolderHandle&& other) noexcept {
    // Without this test a self-move would close the descriptor and then keep its number, which the
    // system may soon give to another file.
    if (this != &other) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
}

FolderHandle FolderHandle::OpenFolder(const std::string& name) const {
    return FolderHandle(fd_ >= 0 ? OpenFolderAt(fd_, name.c_str()) : -1);
}

bool FolderHandle::OwnedByUser() const {
    struct stat info {};
    // The effective user is compared because that is the one new files and folders are created as.
    return fd_ >= 0 && ::fstat(fd_, &info) == 0 && info.st_uid == ::geteuid();
}

unsigned FolderHandle::Permissions() const {
    struct stat info {};
    // 0 also stands for an invalid handle or a failed fstat, so it does not by itself mean a
    // folder without any permission bits.
    if (fd_ < 0 || ::fstat(fd_, &info) != 0) return 0;
    return static_cast<unsigned>(info.st_mode) & 07777u;
}

std::chrono::system_clock::time_point FolderHandle::Modified() const {
    struct stat info {};
    // An invalid handle or a failed fstat gives the clock's epoch.
    if (fd_ < 0 || ::fstat(fd_, &info) != 0) return {};
    return std::chrono::system_clock::from_time_t(info.st_mtime);
}

bool FolderHandle::SetPermissions(unsigned bits) const {
    return fd_ >= 0 && ::fchmod(fd_, static_cast<mode_t>(bits)) == 0;
}

std::optional<std::vector<std::string>> FolderHandle::Names() const {
    // The listing reads through a descriptor of its own, closed with it.
    const int listed = fd_ >= 0 ? ::openat(fd_, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC) : -1;
    if (listed < 0) return std::nullopt;
    DIR* folder = ::fdopendir(listed);
    if (!folder) {
        ::close(listed);
        return std::nullopt;
    }
    std::vector<std::string> names;
    // readdir returns null both at the end and on an error, and only errno tells them apart, so it
    // has to be zero before the loop.
    errno = 0;
    while (const dirent* entry = ::readdir(folder)) {
        const std::string name = entry->d_name;
        if (name != "." && name != "..") names.push_back(name);
    }
    // Taken before closedir, which may change errno.
    const bool complete = errno == 0;
    ::closedir(folder);
    // A listing cut short by an error is dropped, so callers never take part of the names for all
    // of them.
    if (!complete) return std::nullopt;
    return names;
}

bool FolderHandle::IsOwnFile(const std::string& name) const {
    struct stat info {};
    return fd_ >= 0 && ::fstatat(fd_, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(info.st_mode) &&
           info.st_uid == ::geteuid();
}

std::optional<std::string> FolderHandle::ReadSmallFile(const std::string& name, std::size_t limit) const {
    struct stat info {};
    const int fd = fd_ >= 0 ? OpenRegularAt(fd_, name.c_str(), info) : -1;
    if (fd < 0) return std::nullopt;
    // One byte more than allowed shows an oversized file without relying on its reported length.
    // With a limit of 4 the buffer holds 5: a 4-byte file stops at got = 4 and is returned, while
    // a longer one fills all 5 and is refused.
    std::string text(limit + 1, '\0');
    std::size_t got = 0;
    while (got < text.size()) {
        // A read may deliver less than asked, so each round continues after the bytes already
        // received.
        const ssize_t read = ::read(fd, text.data() + got, text.size() - got);
        if (read < 0 && errno == EINTR) continue;
        if (read <= 0) break;
        got += static_cast<std::size_t>(read);
    }
    ::close(fd);
    if (got > limit) return std::nullopt;
    text.resize(got);
    return text;
}

FilePtr FolderHandle::OpenLocked(const std::string& name) const {
    struct stat info {};
    const int fd = fd_ >= 0 ? OpenRegularAt(fd_, name.c_str(), info) : -1;
    if (fd < 0) return nullptr;
    std::error_code error;
    FilePtr file = Stream(fd, "rb", error);
    if (!file || !TryLockFile(file.get())) return nullptr;
    return file;
}

bool FolderHandle::RemoveFile(const std::string& name) const {
    // Without AT_REMOVEDIR the call refuses folders, and for a link it removes the link and not
    // its target.
    return fd_ >= 0 && ::unlinkat(fd_, name.c_str(), 0) == 0;
}

bool FolderHandle::RemoveEmptyFolder(const std::string& name, const FolderHandle& folder) const {
    struct stat named {};
    struct stat held {};
    // Device and inode number together identify a folder. If the held folder was renamed and
    // another now has its name, the numbers differ and nothing is removed.
    if (fd_ < 0 || folder.fd_ < 0 || ::fstatat(fd_, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0 ||
        ::fstat(folder.fd_, &held) != 0 || named.st_dev != held.st_dev || named.st_ino != held.st_ino)
        return false;
    // The system refuses to remove a folder that still has entries, so no separate check for
    // emptiness is needed.
    return ::unlinkat(fd_, name.c_str(), AT_REMOVEDIR) == 0;
}

bool FolderHandle::Sync(std::error_code& error) const {
    if (fd_ < 0 || ::fsync(fd_) != 0) {
        // With an invalid handle fsync never ran and errno would be left over from some earlier
        // call, so the error is chosen by hand.
        error = fd_ < 0 ? std::make_error_code(std::errc::bad_file_descriptor) : LastError();
        return false;
    }
    error.clear();
    return true;
}

OpenedForReading OpenForReading(const std::filesystem::path& path) {
    OpenedForReading opened;
    // O_NONBLOCK: opening a named pipe with no writer returns at once instead
    // of waiting for one; what the name is, fstat then tells. O_NOCTTY: a
    // terminal given as a file never becomes the program's own.
    int fd = -1;
    do {
        // Links are followed here, unlike in OpenLocked, because O_NOFOLLOW is left out.
        fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        opened.error = LastError();
        return opened;
    }
    struct stat info {};
    if (::fstat(fd, &info) != 0) {
        opened.error = LastError();
    } else if (S_ISDIR(info.st_mode)) {
        opened.error = std::make_error_code(std::errc::is_a_directory);
    } else if (!S_ISREG(info.st_mode)) {
        // error stays clear in this case, so a caller that finds file null has to look at
        // notRegular as well.
        opened.notRegular = true;
    }
    if (opened.error || opened.notRegular) {
        ::close(fd);
        return opened;
    }
    // Reads of a regular file wait for the disk as they always do.
    const int flags = ::fcntl(fd, F_GETFL);
    // F_SETFL replaces the whole set of status flags, so the current ones are read first and only
    // O_NONBLOCK is taken out.
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
        opened.error = LastError();
        ::close(fd);
        return opened;
    }
    opened.file = Stream(fd, "rb", opened.error);
    return opened;
}

FilePtr OpenFile(const std::filesystem::path& path, const char* mode) {
    return FilePtr(std::fopen(path.c_str(), mode));
}

bool SeekFile(std::FILE* file, std::uint64_t offset) {
    // fseeko takes an off_t, while the long of fseek is 32 bits wide on some systems and would end
    // at 2 GiB.
    return fseeko(file, static_cast<off_t>(offset), SEEK_SET) == 0;
}

Descriptor OpenReadWrite(const std::filesystem::path& path, bool create, std::uint64_t& size) {
    const int flags = O_RDWR | (create ? O_CREAT : 0) | O_CLOEXEC | O_NOFOLLOW;
#ifdef O_NOATIME
    // Every read would otherwise look at whether the access time is due;
    // the owner may leave it alone.
    int fd = ::open(path.c_str(), flags | O_NOATIME, 0600);
    if (fd < 0 && errno == EPERM) fd = ::open(path.c_str(), flags, 0600);
#else
    const int fd = ::open(path.c_str(), flags, 0600);
#endif
    if (fd < 0) return -1;
    struct stat status {};
    if (::fstat(fd, &status) != 0) {
        const int error = errno;
        ::close(fd);
        errno = error;
        return -1;
    }
    size = static_cast<std::uint64_t>(status.st_size);
    return fd;
}

Descriptor DescriptorOfFile(std::FILE* file) { return ::fileno(file); }

void CloseDescriptor(Descriptor fd) { ::close(static_cast<int>(fd)); }

bool ResizeDescriptor(Descriptor fd, std::uint64_t size) { return ::ftruncate(static_cast<int>(fd), static_cast<off_t>(size)) == 0; }

long long WriteAt(Descriptor descriptor, const WriteBuffer* buffers, int count, std::uint64_t offset) {
    const int fd = static_cast<int>(descriptor);
    const auto at = static_cast<off_t>(offset);
    // One buffer (a small frame) goes without the vector's overhead.
    if (count == 1) return ::pwrite(fd, buffers[0].data, buffers[0].size, at);
#if defined(__EMSCRIPTEN__)
    // Emscripten's pwritev writes every buffer at the same offset: one
    // pwrite each, in the memory file system, costs no system call anyway.
    long long done = 0;
    for (int i = 0; i < std::min(count, kMostWriteBuffers); ++i) {
        const ssize_t n = ::pwrite(fd, buffers[i].data, buffers[i].size, at + static_cast<off_t>(done));
        if (n < 0) return done > 0 ? done : -1;
        done += n;
        if (static_cast<std::size_t>(n) < buffers[i].size) break;
    }
    return done;
#else
    iovec vectors[kMostWriteBuffers];
    count = std::min(count, kMostWriteBuffers);
    for (int i = 0; i < count; ++i) {
        vectors[i].iov_base = const_cast<std::uint8_t*>(buffers[i].data);
        vectors[i].iov_len = buffers[i].size;
    }
    return ::pwritev(fd, vectors, count, at);
#endif
}

long long ReadAt(Descriptor fd, std::uint8_t* out, std::size_t size, std::uint64_t offset) {
    return ::pread(static_cast<int>(fd), out, size, static_cast<off_t>(offset));
}

}  // namespace imaging
