// The two orders an output takes its frames in, and the rule that names the
// output after its source.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string_view>

namespace reverse {

// The order output frames take from the source's N frames.
enum class FrameOrder {
    Reversed,   // N-1, N-2, ..., 0: the window's reversal, "Reverse-<name>"
    Boomerang,  // 0, 1, ..., N-1, N-2, ..., 1: forwards then back, "Boomerang-<name>"
};

// What each order's output name begins with.
inline constexpr std::string_view kReversedPrefix = "Reverse-";
inline constexpr std::string_view kBoomerangPrefix = "Boomerang-";

// The output's file name for a source: the prefix of the order, then the
// source's file name (name and extension, no folders).
std::filesystem::path OutputFileName(const std::filesystem::path& sourcePath, FrameOrder order);

// How many frames the output of an N-frame source has, and which source frame
// output frame k shows.
std::uint32_t OutputFrameCount(std::uint32_t frameCount, FrameOrder order);
std::uint32_t SourceFrameOf(std::uint32_t outputFrame, std::uint32_t frameCount, FrameOrder order);

}  // namespace reverse
