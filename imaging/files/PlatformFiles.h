// The one platform-specific unit: new files and folders that never follow a link,
// files without a name, whole-file locks, what a folder's file system allows,
// the descriptor calls frame files are read and written through, and what
// a name is (which file, of what kind). PlatformFiles.cpp is the POSIX side,
// PlatformFilesWin32.cpp the Windows one.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "imaging/files/StdioFile.h"

namespace imaging {

// An open file or folder of the system: a POSIX descriptor, or a Windows HANDLE.
using Descriptor = std::intptr_t;
constexpr Descriptor kNoDescriptor = -1;

// A path from UTF-8 text (a command line's argument, a setting), on every
// system: Windows paths are UTF-16, and the narrow conversion there would
// go through the ANSI code page and lose characters.
inline std::filesystem::path PathFromUtf8(std::string_view text) {
    return std::filesystem::path(std::u8string_view(reinterpret_cast<const char8_t*>(text.data()), text.size()));
}

// The path as UTF-8 text for messages: the bytes themselves on POSIX (which
// may be no UTF-8 at all; ShownName escapes them), the UTF-16 name converted
// on Windows, a stray surrogate as U+FFFD.
std::string Utf8Of(const std::filesystem::path& path);

// Which file a name is: two names of one file have the same identity.
struct FileIdentity {
    std::uint64_t device = 0;  // the file system (a volume's serial number on Windows)
    std::uint64_t file = 0;    // the file in it (inode, file index)
    bool operator==(const FileIdentity&) const = default;
};

enum class FileKind { Regular, Folder, Pipe, Other };

// What a name is. follow: a link is looked through to what it names.
struct NameFacts {
    FileIdentity identity;
    FileKind kind = FileKind::Other;
};
// Nothing with error set when nothing has the name (or it cannot be looked at).
std::optional<NameFacts> LookAt(const std::filesystem::path& path, bool follow, std::error_code& error);
inline std::optional<NameFacts> LookAt(const std::filesystem::path& path, bool follow) {
    std::error_code ignored;
    return LookAt(path, follow, ignored);
}

enum class FileAccess {
    Private,  // readable and writable by the owner only (0600)
    Shared,   // the permissions any new file gets (0666 less the umask)
};

// The permission bits a new file of that access asks for (0600, 0666).
unsigned PermissionsFor(FileAccess access);

// Creates path as a new regular file and opens it for reading and writing.
// Fails with errc::file_exists when anything (a file, a folder, a dangling
// link) already has that name; never opens or writes through an existing
// name. Null with error set on failure. permissions: the bits it asks for, of
// which the system takes the umask away.
FilePtr CreateNewFile(const std::filesystem::path& path, FileAccess access, std::error_code& error);
FilePtr CreateNewFile(const std::filesystem::path& path, unsigned permissions, std::error_code& error);

// Creates path as a new folder that only its owner can enter (0700 exactly,
// whatever the umask). Fails
// with errc::file_exists when the name is taken, a link included.
bool CreateNewFolder(const std::filesystem::path& path, std::error_code& error);

// Opens a new regular file in folder that has no name yet, for reading and
// writing: it disappears with the process unless LinkUnnamedFile names it.
// Null with error set where the system or the folder's file system has no
// such files (network and FAT file systems, most FUSE ones, other systems);
// callers then fall back to a named file.
FilePtr CreateUnnamedFile(const std::filesystem::path& folder, FileAccess access, std::error_code& error);
FilePtr CreateUnnamedFile(const std::filesystem::path& folder, unsigned permissions, std::error_code& error);

// Gives a file from CreateUnnamedFile the name path (in the folder it was
// created in). Fails with errc::file_exists when the name is taken.
bool LinkUnnamedFile(std::FILE* file, const std::filesystem::path& path, std::error_code& error);

// Gives the closed file from the name to (in the same folder) in one step:
// whatever had that name is replaced, never written through, and a kill
// leaves one or the other. On Windows a regular file replaced keeps its
// attributes and access rights (ReplaceFileW), a new name is written through
// to the disk (MOVEFILE_WRITE_THROUGH), and the file loses the hidden mark.
bool MoveIntoPlace(const std::filesystem::path& from, const std::filesystem::path& to, std::error_code& error);

// Marks a file being written under a temporary name as hidden where the
// system has such a mark (Windows); elsewhere its leading dot hides it.
void MarkHidden(const std::filesystem::path& path);

// The permission bits (07777 at most) of the regular file at path, a link
// not followed; nullopt when path is no regular file.
std::optional<unsigned> RegularFilePermissions(const std::filesystem::path& path);

// Gives the open file these permission bits, exactly (no umask).
bool SetFilePermissions(std::FILE* file, unsigned permissions, std::error_code& error);

// Writes the open file's data to the disk (after fflush), so that what was
// written survives a power cut.
bool SyncFile(std::FILE* file, std::error_code& error);

// Why no new file can be made in folder (no folder, no write or search
// permission), or nothing when one can.
std::error_code WhyNotWritableFolder(const std::filesystem::path& folder);

// The name this program was started as, without its folder.
std::string ProgramName();

// For tests of the fallback: false makes CreateUnnamedFile fail as it does on
// a file system without unnamed files. Returns the previous setting.
bool AllowUnnamedFiles(bool allow);

// The longest file name, in bytes of the system's encoding, that files in
// folder may have (255 when the system does not say).
std::size_t MaxNameLength(const std::filesystem::path& folder);

// Takes the exclusive lock of the whole file without waiting. The lock is held
// until the stream is closed, by the process or by its end, whatever the end.
// False when another open file holds it or the file system has no locks.
bool TryLockFile(std::FILE* file);

// Opens the existing regular file at path (never through a link) and takes its
// lock as TryLockFile does; null when there is no such file or the lock is taken.
FilePtr OpenLocked(const std::filesystem::path& path);

// A folder held open. Everything it does goes by names relative to the open
// folder and never through a link, so nothing can be swapped in between a look
// at a file and what is done to it. Windows has no calls relative to a
// folder: there the handle is held without sharing the right to delete, so
// that no one can rename or remove the folder (or put a link in its place)
// while it is held, and its files are named by path under it.
class FolderHandle {
public:
    FolderHandle() = default;
    // Opens the folder at path (which may be a link to one, as the temporary
    // folder may). Invalid when path is no folder.
    static FolderHandle Open(const std::filesystem::path& path);
    ~FolderHandle();
    FolderHandle(FolderHandle&& other) noexcept;
    FolderHandle& operator=(FolderHandle&& other) noexcept;
    FolderHandle(const FolderHandle&) = delete;
    FolderHandle& operator=(const FolderHandle&) = delete;

    explicit operator bool() const { return fd_ != kNoDescriptor; }

    // The folder name in this one, never through a link; invalid when it is no folder.
    FolderHandle OpenFolder(const std::string& name) const;

    // Facts of the open folder itself.
    bool OwnedByUser() const;         // this process's user owns it
    unsigned Permissions() const;     // its permission bits, 07777 at most
    std::chrono::system_clock::time_point Modified() const;
    bool SetPermissions(unsigned bits) const;

    // The names in the folder, "." and ".." aside; nullopt when it cannot be read.
    std::optional<std::vector<std::string>> Names() const;
    // True when name is a regular file of this process's user (a link is not).
    bool IsOwnFile(const std::string& name) const;
    // The text of the regular file name when it holds at most limit bytes.
    std::optional<std::string> ReadSmallFile(const std::string& name, std::size_t limit) const;
    // Opens the regular file name and takes its lock, as OpenLocked does.
    FilePtr OpenLocked(const std::string& name) const;
    // Removes the file name (never a folder).
    bool RemoveFile(const std::string& name) const;
    // Removes the folder name when it is empty and still the folder that
    // folder holds open.
    bool RemoveEmptyFolder(const std::string& name, const FolderHandle& folder) const;
    // Writes the folder's entries to the disk, so that a name given in it
    // survives a power cut.
    bool Sync(std::error_code& error) const;

private:
    explicit FolderHandle(Descriptor fd) : fd_(fd) {}
    Descriptor fd_ = kNoDescriptor;
#ifdef _WIN32
    std::filesystem::path path_;  // Windows names files by path; the held handle keeps the folder there
#endif
};

// An existing file opened for reading, or why not.
struct OpenedForReading {
    FilePtr file;
    std::error_code error;    // when file is null: the system's reason (is_a_directory for a folder)
    bool notRegular = false;  // when file is null: a named pipe, a device or a socket has the name
};

// Opens an existing regular file for reading without ever waiting on what
// has its name: a named pipe nobody writes, or a device, would block an open
// (and every read after it) for good, out of reach of a stop.
OpenedForReading OpenForReading(const std::filesystem::path& path);

// Descriptors of frame files. Each call returns kNoDescriptor, -1 or false
// with errno set on failure, as the POSIX calls do; EINTR is the caller's to retry.

// Opens path for reading and writing, made owner-only when create is set and
// it does not exist; never through a link. size: its length.
Descriptor OpenReadWrite(const std::filesystem::path& path, bool create, std::uint64_t& size);
void CloseDescriptor(Descriptor fd);
// Cuts or extends the file to size bytes.
bool ResizeDescriptor(Descriptor fd, std::uint64_t size);

// The descriptor of an open stream, for the calls below; not to be closed
// apart from the stream, and not to be mixed with the stream's own buffered
// reads and writes.
Descriptor DescriptorOfFile(std::FILE* file);

// One buffer of a gathered write.
struct WriteBuffer {
    const std::uint8_t* data = nullptr;
    std::size_t size = 0;
};
// The most buffers one gathered write takes.
constexpr int kMostWriteBuffers = 1024;
// Writes buffers (at most kMostWriteBuffers) at offset in one call where the
// system has one; returns the bytes written, which may be fewer than asked.
long long WriteAt(Descriptor fd, const WriteBuffer* buffers, int count, std::uint64_t offset);
// Reads up to size bytes at offset; returns the bytes read, 0 at the end.
long long ReadAt(Descriptor fd, std::uint8_t* out, std::size_t size, std::uint64_t offset);

}  // namespace imaging
