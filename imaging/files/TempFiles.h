// Temporary files and folders of one process: private scratch files without a
// name, a private folder that a later run removes if a kill left it behind,
// and a new file that appears under its final name only once complete.
#pragma once

#include <cstdio>
#include <filesystem>
#include <system_error>

#include "imaging/files/PlatformFiles.h"
#include "imaging/files/StdioFile.h"

namespace imaging {

// The system's temporary folder. POSIX: the one TMPDIR names when it is a
// folder this user can write in, else /tmp; a TMPDIR that is set but not
// usable is reported once per process on standard error, with the reason,
// and /tmp used. Windows: the one GetTempPathW gives (from TMP, TEMP or the
// user's profile). The platform unit has it.
std::filesystem::path SystemTempFolder();

// A private file for reading and writing back bytes that do not fit in memory.
// It has no name where the system allows it; elsewhere its random name is
// removed at once, or when it is closed where open files keep their names.
class ScratchStream {
public:
    ScratchStream() = default;
    // Creates the file in folder. Throws std::system_error when it cannot.
    explicit ScratchStream(const std::filesystem::path& folder);
    ~ScratchStream();
    ScratchStream(ScratchStream&& other) noexcept;
    ScratchStream& operator=(ScratchStream&& other) noexcept;

    std::FILE* Get() const { return file_.get(); }
    explicit operator bool() const { return file_ != nullptr; }
    // Closes and removes the file.
    void Close();

private:
    FilePtr file_;
    std::filesystem::path leftName_;  // removed on close where removal had to wait
};

// A new folder only its owner can enter, marked as this program's, removed
// with this program's files in it. A lock file inside stays locked while the folder is in use, so that a later
// RemoveAbandoned can tell the folder of a killed process from a live one's.
class ScratchFolder {
public:
    // Creates folder/<prefix><six random letters and digits>. Throws
    // std::system_error when no such folder can be created.
    ScratchFolder(const std::filesystem::path& folder, const std::filesystem::path& prefix);
    ~ScratchFolder();
    ScratchFolder(const ScratchFolder&) = delete;
    ScratchFolder& operator=(const ScratchFolder&) = delete;

    const std::filesystem::path& Path() const { return path_; }

    // Removes what killed runs left: the folders named folder/<prefix><six
    // letters and digits> that are provably this program's (of this user, mode
    // 0700, the marker in them, only files of this program's names) and that
    // no live process uses: their lock is not held, or without a lock they are
    // more than a day old (a folder being made this moment has no lock yet).
    // Any other folder is left as it is, never opened further. Returns how many went.
    static int RemoveAbandoned(const std::filesystem::path& folder, const std::filesystem::path& prefix);

private:
    std::filesystem::path path_;
    FolderHandle parent_;
    FolderHandle folder_;
    FilePtr lock_;
};

// A new file in a folder that appears under its final name only once
// complete. It is written without a name where the folder's file system
// allows it, so a kill leaves nothing; elsewhere under a short hidden name of
// fixed length (".zintaro-XXXXXX.part", whatever the final name's length)
// that a kill can leave behind.
class PendingFile {
public:
    // Throws std::system_error when no file can be created in folder.
    // permissions: the bits the new file asks for, of which the system takes
    // the umask away (a file it replaces passes its own on instead).
    PendingFile(const std::filesystem::path& folder, unsigned permissions);
    PendingFile(const std::filesystem::path& folder, FileAccess access)
        : PendingFile(folder, PermissionsFor(access)) {}
    // Closes the file; a hidden name goes too unless Commit moved it.
    ~PendingFile();
    PendingFile(const PendingFile&) = delete;
    PendingFile& operator=(const PendingFile&) = delete;

    std::FILE* Stream() const { return file_.get(); }
    // True when the file has a hidden name while it is written.
    bool Named() const { return !hiddenName_.empty(); }

    // Writes out what is buffered and gives the file the name target in one
    // step: a file or link of that name is replaced, never written through.
    // A regular file replaced passes its permissions on, as a file written
    // over in place would keep them.
    // target is in the folder the file was made in. False with error set when
    // that fails; whatever had the name is then untouched.
    bool Commit(const std::filesystem::path& target, std::error_code& error);

private:
    std::filesystem::path folder_;
    std::filesystem::path hiddenName_;  // empty while the file has no name
    FilePtr file_;
    bool committed_ = false;
};

}  // namespace imaging
