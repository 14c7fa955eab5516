// New files and folders under unique random names that disappear again unless moved into place.
#pragma once

#include <filesystem>
#include <system_error>

#include "PlatformFiles.h"

namespace reverse {

class ScratchFile {
public:
    // Creates folder/<prefix><six random letters and digits><suffix> as a new,
    // empty file. Throws std::system_error when no such file can be created.
    ScratchFile(const std::filesystem::path& folder, const std::filesystem::path& prefix,
                const std::filesystem::path& suffix, FileAccess access);
    // Removes the file unless MoveTo moved it away.
    ~ScratchFile();
    ScratchFile(const ScratchFile&) = delete;
    ScratchFile& operator=(const ScratchFile&) = delete;

    const std::filesystem::path& Path() const { return path_; }

    // Renames the file over target in one step: a file or link of that name is
    // replaced, never written through. Afterwards the file is no longer ours to remove.
    bool MoveTo(const std::filesystem::path& target, std::error_code& error);

private:
    std::filesystem::path path_;
    bool owned_ = true;
};

// A new folder only its owner can enter, removed with everything in it.
class ScratchFolder {
public:
    // Creates folder/<prefix><six random letters and digits>. Throws
    // std::system_error when no such folder can be created.
    ScratchFolder(const std::filesystem::path& folder, const std::filesystem::path& prefix);
    ~ScratchFolder();
    ScratchFolder(const ScratchFolder&) = delete;
    ScratchFolder& operator=(const ScratchFolder&) = delete;

    const std::filesystem::path& Path() const { return path_; }

private:
    std::filesystem::path path_;
};

}  // namespace reverse
