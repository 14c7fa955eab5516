// The one platform-specific unit: new files and folders that never follow a link,
// files without a name, whole-file locks, and what a folder's file system allows.
#pragma once

#include <cstddef>
#include <cstdio>
#include <filesystem>
#include <system_error>

#include "StdioFile.h"

namespace imaging {

enum class FileAccess {
    Private,  // readable and writable by the owner only (0600)
    Shared,   // the permissions any new file gets (0666 less the umask)
};

// Creates path as a new regular file and opens it for reading and writing.
// Fails with errc::file_exists when anything (a file, a folder, a dangling
// link) already has that name; never opens or writes through an existing
// name. Null with error set on failure.
FilePtr CreateNewFile(const std::filesystem::path& path, FileAccess access, std::error_code& error);

// Creates path as a new folder that only its owner can enter (0700). Fails
// with errc::file_exists when the name is taken, a link included.
bool CreateNewFolder(const std::filesystem::path& path, std::error_code& error);

// Opens a new regular file in folder that has no name yet, for reading and
// writing: it disappears with the process unless LinkUnnamedFile names it.
// Null with error set where the system or the folder's file system has no
// such files (network and FAT file systems, most FUSE ones, other systems);
// callers then fall back to a named file.
FilePtr CreateUnnamedFile(const std::filesystem::path& folder, FileAccess access, std::error_code& error);

// Gives a file from CreateUnnamedFile the name path (in the folder it was
// created in). Fails with errc::file_exists when the name is taken.
bool LinkUnnamedFile(std::FILE* file, const std::filesystem::path& path, std::error_code& error);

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

// True when path is a folder of this user, not a link to one.
bool IsOwnFolder(const std::filesystem::path& path);

}  // namespace imaging
