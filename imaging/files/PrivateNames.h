// The names this program gives to its private folders in the temporary folder
// and to the files it puts in them, in one place: every writer takes its names
// from here, and a later run reclaims a folder only when each file in it has
// one of these names.
#pragma once

#include <cstddef>
#include <string_view>

namespace imaging {

struct PrivateNames {
    // A private folder: this and six letters or digits.
    static constexpr std::string_view kFolderPrefix = "zintaro-";
    static constexpr std::size_t kTagLength = 6;

    // Written first into every private folder, and by nothing else: a folder
    // without it, or with other words in it, was not made by this program.
    static constexpr std::string_view kMarker = "made-by-zintaro";
    static constexpr std::string_view kMarkerText =
        "Zintaro: a private folder of one run, removed by a later run once no live run holds its lock.\n";
    // The lock a live run holds, and its name while it is being locked.
    static constexpr std::string_view kLock = "lock";
    static constexpr std::string_view kLockBeingMade = "lock.new";

    // The engine's two frame files, taking turns.
    static constexpr std::string_view kFrameFiles[2] = {"frame-0.png", "frame-1.png"};
    // zintaro-cli's standard input, where it cannot have a file without a name.
    static constexpr std::string_view kStandardInput = "standard-input.gif";
    // A scratch file (spilled frames of the GIF writer) where it cannot be
    // without a name: kScratchPrefix, a tag, kScratchSuffix.
    static constexpr std::string_view kScratchPrefix = "zintaro-";
    static constexpr std::string_view kScratchSuffix = ".tmp";
    // An output being written under a hidden name: kPendingPrefix, a tag, kPendingSuffix.
    static constexpr std::string_view kPendingPrefix = ".zintaro-";
    static constexpr std::string_view kPendingSuffix = ".part";
    // zintaro-cli writes the result of standard input into a private folder,
    // named as the reversal names outputs (a word and a hyphen, such as
    // "Reverse-") followed by the spooled input's name: kStandardInput or,
    // where that has no name, the number of its open file.

    // True when name is prefix, kTagLength letters or digits, suffix.
    static bool IsTagged(std::string_view name, std::string_view prefix, std::string_view suffix);
    // True when name is one this program gives a file in its private folders.
    static bool IsOwnFile(std::string_view name);
};

}  // namespace imaging
