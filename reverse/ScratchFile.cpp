/*
 * Creates files and folders under random names and ties their removal to an object's lifetime.
 * Both constructors go through CreateUnique, which joins prefix, RandomTag and suffix and hands
 * the path to a callback, CreateNewFile or CreateNewFolder. A file stays owned until MoveTo
 * renames it into place; a folder has no such way out and goes with its contents.
 */
#include "ScratchFile.h"

#include <random>
#include <string>

namespace reverse {
namespace {

std::string RandomTag() {
    static constexpr char kLetters[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    thread_local std::mt19937 generator{std::random_device{}()};
    // Both bounds are included and sizeof counts the closing zero: 62 characters give 63 - 2 = 61,
    // the index of '9'.
    std::uniform_int_distribution<std::size_t> pick(0, sizeof(kLetters) - 2);
    std::string tag(6, '0');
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
        // Only a taken name is worth another draw; a different error, or the hundredth taken name,
        // reaches the throw below with its code.
        if (error != std::errc::file_exists) break;
    }
    throw std::system_error(error);
}

}  // namespace

ScratchFile::ScratchFile(const std::filesystem::path& folder, const std::filesystem::path& prefix,
                         const std::filesystem::path& suffix, FileAccess access)
    : path_(CreateUnique(folder, prefix, suffix,
                         [access](const std::filesystem::path& path, std::error_code& error) {
                             return CreateNewFile(path, access, error);
                         })) {}

ScratchFile::~ScratchFile() {
    if (!owned_) return;
    std::error_code ignored;
    std::filesystem::remove(path_, ignored);
}

bool ScratchFile::MoveTo(const std::filesystem::path& target, std::error_code& error) {
    // A failed rename leaves owned_ set, so the destructor still removes the file.
    std::filesystem::rename(path_, target, error);
    if (error) return false;
    owned_ = false;
    return true;
}

ScratchFolder::ScratchFolder(const std::filesystem::path& folder, const std::filesystem::path& prefix)
    : path_(CreateUnique(folder, prefix, {}, CreateNewFolder)) {}

ScratchFolder::~ScratchFolder() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
}

}  // namespace reverse
