// Creating a file or folder that did not exist before, without ever following a link: the one
// platform-specific piece.
#pragma once

#include <filesystem>
#include <system_error>

namespace reverse {

enum class FileAccess {
    Private,  // readable and writable by the owner only (0600)
    Shared,   // the permissions any new file gets (0666 less the umask)
};

// Creates path as a new, empty regular file. Fails with errc::file_exists when
// anything (a file, a folder, a dangling link) already has that name; never
// opens or writes through an existing name. Returns false and sets error on failure.
bool CreateNewFile(const std::filesystem::path& path, FileAccess access, std::error_code& error);

// Creates path as a new folder that only its owner can enter (0700). Fails
// with errc::file_exists when the name is taken, a link included.
bool CreateNewFolder(const std::filesystem::path& path, std::error_code& error);

}  // namespace reverse
