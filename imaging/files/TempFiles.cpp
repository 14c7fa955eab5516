#include "imaging/files/TempFiles.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <random>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "imaging/files/PrivateNames.h"
#include "imaging/base/TestPoint.h"

namespace imaging {
namespace {

constexpr std::size_t kTagLength = PrivateNames::kTagLength;

std::string RandomTag() {
    static constexpr char kLetters[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    thread_local std::mt19937 generator{std::random_device{}()};
    std::uniform_int_distribution<std::size_t> pick(0, sizeof(kLetters) - 2);
    std::string tag(kTagLength, '0');
    for (char& c : tag) c = kLetters[pick(generator)];
    return tag;
}

// Another program (or another copy of this one) may hold a name already; a
// fresh tag is drawn until create succeeds on a free name.
template <typename Create>
std::filesystem::path CreateUnique(const std::filesystem::path& folder, const std::filesystem::path& prefix,
                                   const std::filesystem::path& suffix, Create create) {
    std::error_code error;
    for (int attempt = 0; attempt < 100; ++attempt) {
        std::filesystem::path name = prefix;
        name += RandomTag();
        name += suffix;
        std::filesystem::path candidate = folder / name;
        if (create(candidate, error)) return candidate;
        if (error != std::errc::file_exists) break;
    }
    throw std::system_error(error);
}

std::error_code ErrnoError() { return {errno != 0 ? errno : EIO, std::generic_category()}; }

// A folder without a lock file is either being made this moment or was left
// by a kill in the instant between making it and locking it. After a day it
// is surely no one's.
constexpr auto kUnlockedFolderAge = std::chrono::hours(24);

bool Contains(const std::vector<std::string>& names, std::string_view name) {
    return std::find(names.begin(), names.end(), name) != names.end();
}

// True when the open folder is provably one this program made: its user's,
// only its owner may enter it, every entry in it a file of its user with a
// name this program gives, and the marker in it saying what it is. Anything
// else, whatever its name, is someone's own.
bool IsPrivateFolder(const FolderHandle& folder, const std::vector<std::string>& names) {
    if (!folder.OwnedByUser() || folder.Permissions() != 0700) return false;
    for (const std::string& name : names)
        if (!PrivateNames::IsOwnFile(name) || !folder.IsOwnFile(name)) return false;
    return folder.ReadSmallFile(std::string(PrivateNames::kMarker), PrivateNames::kMarkerText.size()) ==
           PrivateNames::kMarkerText;
}

// Removes the files of a private folder one by one, the lock last, then the
// folder itself, which is name in parent. Never a folder inside: a private
// folder holds none. lock, the lock file held open (or null), is let go once
// its name is gone: where an open file keeps its name until it is closed
// (Windows), the folder is empty only then. True when the folder went.
bool RemovePrivateFolder(const FolderHandle& parent, const std::string& name, const FolderHandle& folder,
                         FilePtr& lock) {
    const std::optional<std::vector<std::string>> names = folder.Names();
    if (names) {
        for (const std::string& entry : *names)
            if (entry != PrivateNames::kLock && PrivateNames::IsOwnFile(entry)) folder.RemoveFile(entry);
        folder.RemoveFile(std::string(PrivateNames::kLock));
    }
    lock.reset();
    return parent.RemoveEmptyFolder(name, folder);
}

}  // namespace

// SystemTempFolder differs from system to system: the platform unit has it.

// ScratchStream

ScratchStream::ScratchStream(const std::filesystem::path& folder) {
    std::error_code error;
    file_ = CreateUnnamedFile(folder, FileAccess::Private, error);
    if (file_) return;
    const std::filesystem::path path = CreateUnique(
        folder, PrivateNames::kScratchPrefix, PrivateNames::kScratchSuffix, [this](const std::filesystem::path& candidate, std::error_code& e) {
            file_ = CreateNewFile(candidate, FileAccess::Private, e);
            return file_ != nullptr;
        });
    // Where an open file can lose its name, it does so now and nothing is left
    // even if the program dies.
    if (!std::filesystem::remove(path, error) || error) leftName_ = path;
}

ScratchStream::~ScratchStream() { Close(); }

ScratchStream::ScratchStream(ScratchStream&& other) noexcept
    : file_(std::move(other.file_)), leftName_(std::exchange(other.leftName_, {})) {}

ScratchStream& ScratchStream::operator=(ScratchStream&& other) noexcept {
    if (this != &other) {
        Close();
        file_ = std::move(other.file_);
        leftName_ = std::exchange(other.leftName_, {});
    }
    return *this;
}

void ScratchStream::Close() {
    file_.reset();
    if (!leftName_.empty()) {
        std::error_code ignored;
        std::filesystem::remove(leftName_, ignored);
        leftName_.clear();
    }
}

// ScratchFolder

ScratchFolder::ScratchFolder(const std::filesystem::path& folder, const std::filesystem::path& prefix)
    : path_(CreateUnique(folder, prefix, {}, CreateNewFolder)) {
    std::error_code error;
    // Held from now on, so that nothing swapped in under the folder's name
    // is ever emptied in its place.
    parent_ = FolderHandle::Open(folder);
    folder_ = parent_.OpenFolder(path_.filename().string());
    // Where a folder is held by one handle at a time (Windows), another
    // run's RemoveAbandoned may be looking at the new folder this moment,
    // and lets go of it at once, as it has no marker yet.
    for (int attempt = 0; attempt < 200 && !folder_ && parent_; ++attempt) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        folder_ = parent_.OpenFolder(path_.filename().string());
    }
    if (!folder_) error = ErrnoError();
    // The marker comes first: without it a later run leaves the folder alone.
    FilePtr marker;
    if (!error) marker = CreateNewFile(path_ / PrivateNames::kMarker, FileAccess::Private, error);
    if (marker && (std::fwrite(PrivateNames::kMarkerText.data(), 1, PrivateNames::kMarkerText.size(),
                               marker.get()) != PrivateNames::kMarkerText.size() ||
                   !CloseFile(marker)))
        error = ErrnoError();
    // The lock file gets its name only once locked, so whoever finds "lock"
    // finds it locked while this folder lives.
    FilePtr lock;
    if (!error) lock = CreateNewFile(path_ / PrivateNames::kLockBeingMade, FileAccess::Private, error);
    if (lock) {
        // Without locks (some network file systems) the folder simply is never
        // taken for abandoned.
        TryLockFile(lock.get());
        MoveIntoPlace(path_ / PrivateNames::kLockBeingMade, path_ / PrivateNames::kLock, error);
    }
    if (error) {
        RemovePrivateFolder(parent_, path_.filename().string(), folder_, lock);
        // A folder that could not even be held is still empty: it goes by its name.
        if (!folder_) {
            std::error_code ignored;
            std::filesystem::remove(path_, ignored);
        }
        throw std::system_error(error);
    }
    lock_ = std::move(lock);
}

ScratchFolder::~ScratchFolder() {
    // The lock goes last: until everything is removed the folder is in use.
    RemovePrivateFolder(parent_, path_.filename().string(), folder_, lock_);
}

int ScratchFolder::RemoveAbandoned(const std::filesystem::path& folder, const std::filesystem::path& prefix) {
    const FolderHandle parent = FolderHandle::Open(folder);
    const std::optional<std::vector<std::string>> names = parent.Names();
    if (!names) return 0;
    int removed = 0;
    for (const std::string& name : *names) {
        if (!PrivateNames::IsTagged(name, prefix.string(), {})) continue;
        // Opened once, never through a link; every later look goes through it.
        const FolderHandle candidate = parent.OpenFolder(name);
        if (!candidate) continue;
        const std::optional<std::vector<std::string>> inside = candidate.Names();
        if (!inside || !IsPrivateFolder(candidate, *inside)) continue;
        // Held while removing, so that no one else takes the folder meanwhile.
        FilePtr lock = candidate.OpenLocked(std::string(PrivateNames::kLock));
        const bool hasLock = Contains(*inside, PrivateNames::kLock);
        if (!lock && (hasLock || std::chrono::system_clock::now() - candidate.Modified() <= kUnlockedFolderAge))
            continue;
        if (RemovePrivateFolder(parent, name, candidate, lock)) ++removed;
    }
    return removed;
}

// PendingFile

PendingFile::PendingFile(const std::filesystem::path& folder, unsigned permissions) : folder_(folder) {
    std::error_code error;
    file_ = CreateUnnamedFile(folder, permissions, error);
    if (file_) return;
    hiddenName_ = CreateUnique(folder, PrivateNames::kPendingPrefix, PrivateNames::kPendingSuffix,
                               [this, permissions](const std::filesystem::path& candidate, std::error_code& e) {
                                   file_ = CreateNewFile(candidate, permissions, e);
                                   return file_ != nullptr;
                               });
    MarkHidden(hiddenName_);
}

PendingFile::~PendingFile() {
    file_.reset();
    if (!committed_ && !hiddenName_.empty()) {
        std::error_code ignored;
        std::filesystem::remove(hiddenName_, ignored);
    }
}

bool PendingFile::Commit(const std::filesystem::path& target, std::error_code& error) {
    if (!file_ || std::fflush(file_.get()) != 0 || std::ferror(file_.get())) {
        error = ErrnoError();
        return false;
    }
    TestPoint("output-complete");
    if (const std::optional<unsigned> replaced = RegularFilePermissions(target))
        if (!SetFilePermissions(file_.get(), *replaced, error)) return false;
    // The data reaches the disk before the name does: after a power cut the
    // name holds the old file or the whole new one, never an empty file.
    if (!SyncFile(file_.get(), error)) return false;
    if (Named()) {
        // Closed first: a network file system reports a failed write only here.
        if (!CloseFile(file_)) {
            error = ErrnoError();
            return false;
        }
        if (!MoveIntoPlace(hiddenName_, target, error)) return false;
    } else if (!LinkUnnamedFile(file_.get(), target, error)) {
        if (error != std::errc::file_exists) return false;
        // Something has the name: the file gets a hidden name first and then
        // replaces it in one step. Only a kill in that instant leaves the hidden name.
        std::filesystem::path linked;
        try {
            linked = CreateUnique(folder_, PrivateNames::kPendingPrefix, PrivateNames::kPendingSuffix,
                                  [this](const std::filesystem::path& candidate, std::error_code& e) {
                                      return LinkUnnamedFile(file_.get(), candidate, e);
                                  });
        } catch (const std::system_error& e) {
            error = e.code();
            return false;
        }
        TestPoint("output-linked");
        if (!MoveIntoPlace(linked, target, error)) {
            std::error_code ignored;
            std::filesystem::remove(linked, ignored);
            return false;
        }
    }
    committed_ = true;
    file_.reset();
    // The new name itself is written to the disk too. The file is complete
    // under its name already, so a folder that cannot be flushed (some file
    // systems refuse) does not fail it.
    if (const FolderHandle folder = FolderHandle::Open(folder_)) {
        std::error_code ignored;
        folder.Sync(ignored);
    }
    error.clear();
    return true;
}

}  // namespace imaging
