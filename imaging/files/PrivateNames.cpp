/*
 * Decides by name alone whether a file counts as one of the program's own. IsOwnFile accepts a few
 * fixed names, tagged names that IsTagged checks, and results of standard input. Nothing here
 * touches the disk, so a match says nothing about a file's type or owner.
 */
#include "imaging/files/PrivateNames.h"

#include <algorithm>

namespace imaging {
namespace {

bool IsAlphanumeric(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

bool IsNumber(std::string_view text) {
    return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool IsLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// The result of standard input: the output's prefix (a word and a hyphen, as
// the reversal names its outputs), then the spooled input's name.
bool IsStandardInputResult(std::string_view name) {
    // The first hyphen splits the name: "abc-12" gives the word "abc" and the number "12" and is
    // accepted, while "-12" and "a1-12" are refused.
    const std::size_t hyphen = name.find('-');
    if (hyphen == 0 || hyphen == std::string_view::npos) return false;
    const std::string_view word = name.substr(0, hyphen);
    if (!std::all_of(word.begin(), word.end(), IsLetter)) return false;
    const std::string_view rest = name.substr(hyphen + 1);
    return rest == PrivateNames::kStandardInput || IsNumber(rest);
}

}  // namespace

bool PrivateNames::IsTagged(std::string_view name, std::string_view prefix, std::string_view suffix) {
    // The exact length keeps prefix and suffix from overlapping and leaves exactly kTagLength
    // characters between them.
    if (name.size() != prefix.size() + kTagLength + suffix.size()) return false;
    if (!name.starts_with(prefix) || !name.ends_with(suffix)) return false;
    const std::string_view tag = name.substr(prefix.size(), kTagLength);
    return std::all_of(tag.begin(), tag.end(), IsAlphanumeric);
}

bool PrivateNames::IsOwnFile(std::string_view name) {
    return name == kMarker || name == kLock || name == kLockBeingMade || name == kFrameFiles[0] ||
           name == kFrameFiles[1] || name == kStandardInput || IsTagged(name, kScratchPrefix, kScratchSuffix) ||
           IsTagged(name, kPendingPrefix, kPendingSuffix) || IsStandardInputResult(name);
}

}  // namespace imaging
