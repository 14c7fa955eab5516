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

// The result of standard input: an order's prefix, then the spooled input's name.
bool IsStandardInputResult(std::string_view name) {
    for (const std::string_view prefix : {PrivateNames::kReversedPrefix, PrivateNames::kBoomerangPrefix}) {
        if (!name.starts_with(prefix)) continue;
        const std::string_view rest = name.substr(prefix.size());
        return rest == PrivateNames::kStandardInput || IsNumber(rest);
    }
    return false;
}

}  // namespace

bool PrivateNames::IsTagged(std::string_view name, std::string_view prefix, std::string_view suffix) {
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
