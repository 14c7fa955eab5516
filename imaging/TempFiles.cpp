#include "TempFiles.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "TestPoint.h"

namespace imaging {
namespace {

constexpr std::size_t kTagLength = 6;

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
// by a kill in the instant between making it and locking it (or by a copy
// from before the locks). After a day it is surely no one's.
constexpr auto kUnlockedFolderAge = std::chrono::hours(24);

bool OldEnough(const std::filesystem::path& path) {
    std::error_code error;
    const auto written = std::filesystem::last_write_time(path, error);
    return !error && std::filesystem::file_time_type::clock::now() - written > kUnlockedFolderAge;
}

}  // namespace

// ScratchStream

ScratchStream::ScratchStream(const std::filesystem::path& folder) {
    std::error_code error;
    file_ = CreateUnnamedFile(folder, FileAccess::Private, error);
    if (file_) return;
    const std::filesystem::path path = CreateUnique(
        folder, "zintaro-", ".tmp", [this](const std::filesystem::path& candidate, std::error_code& e) {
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
    // The lock file gets its name only once locked, so whoever finds "lock"
    // finds it locked while this folder lives.
    std::error_code error;
    FilePtr lock = CreateNewFile(path_ / "lock.new", FileAccess::Private, error);
    if (lock) {
        // Without locks (some network file systems) the folder simply is never
        // taken for abandoned.
        TryLockFile(lock.get());
        std::filesystem::rename(path_ / "lock.new", path_ / "lock", error);
    }
    if (error) {
        lock.reset();
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
        throw std::system_error(error);
    }
    lock_ = std::move(lock);
}

ScratchFolder::~ScratchFolder() {
    // The lock goes last: until everything is removed the folder is in use.
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
    lock_.reset();
}

int ScratchFolder::RemoveAbandoned(const std::filesystem::path& folder, const std::filesystem::path& prefix) {
    const std::string start = prefix.string();
    std::vector<std::filesystem::path> candidates;
    std::error_code error;
    for (std::filesystem::directory_iterator it(folder, error), end; !error && it != end;
         it.increment(error)) {
        const std::string name = it->path().filename().string();
        if (name.size() != start.size() + kTagLength || name.compare(0, start.size(), start) != 0) continue;
        if (!std::all_of(name.begin() + static_cast<std::ptrdiff_t>(start.size()), name.end(),
                         [](unsigned char c) { return std::isalnum(c) != 0; }))
            continue;
        candidates.push_back(it->path());
    }
    int removed = 0;
    for (const std::filesystem::path& candidate : candidates) {
        if (!IsOwnFolder(candidate)) continue;
        // Held while removing, so that no one else takes the folder meanwhile.
        const FilePtr lock = OpenLocked(candidate / "lock");
        std::error_code status;
        const bool hasLock = std::filesystem::symlink_status(candidate / "lock", status).type() !=
                             std::filesystem::file_type::not_found;
        if (!lock && (hasLock || !OldEnough(candidate))) continue;
        std::error_code ignored;
        if (std::filesystem::remove_all(candidate, ignored) > 0 && !ignored) ++removed;
    }
    return removed;
}

// PendingFile

PendingFile::PendingFile(const std::filesystem::path& folder, FileAccess access) : folder_(folder) {
    std::error_code error;
    file_ = CreateUnnamedFile(folder, access, error);
    if (file_) return;
    hiddenName_ = CreateUnique(folder, ".zintaro-", ".part",
                               [this, access](const std::filesystem::path& candidate, std::error_code& e) {
                                   file_ = CreateNewFile(candidate, access, e);
                                   return file_ != nullptr;
                               });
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
    if (Named()) {
        // Closed first: a network file system reports a failed write only here.
        if (!CloseFile(file_)) {
            error = ErrnoError();
            return false;
        }
        std::filesystem::rename(hiddenName_, target, error);
        if (error) return false;
    } else if (!LinkUnnamedFile(file_.get(), target, error)) {
        if (error != std::errc::file_exists) return false;
        // Something has the name: the file gets a hidden name first and then
        // replaces it in one step. Only a kill in that instant leaves the hidden name.
        std::filesystem::path linked;
        try {
            linked = CreateUnique(folder_, ".zintaro-", ".part",
                                  [this](const std::filesystem::path& candidate, std::error_code& e) {
                                      return LinkUnnamedFile(file_.get(), candidate, e);
                                  });
        } catch (const std::system_error& e) {
            error = e.code();
            return false;
        }
        TestPoint("output-linked");
        std::filesystem::rename(linked, target, error);
        if (error) {
            std::error_code ignored;
            std::filesystem::remove(linked, ignored);
            return false;
        }
    }
    committed_ = true;
    file_.reset();
    error.clear();
    return true;
}

}  // namespace imaging
