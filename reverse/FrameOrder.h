// The two orders an output takes its frames in, the stretch of frames they
// may be kept to, and the rule that names the output after its source.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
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

// A stretch of the source's frames, counted from 0, that alone takes the
// order, in place: the frames before and after it keep theirs. No last
// frame: to the end.
struct FrameSpan {
    std::uint32_t first = 0;
    std::optional<std::uint32_t> last;
    friend bool operator==(const FrameSpan&, const FrameSpan&) = default;
};

// Whether the span lies within a source of frameCount frames.
bool SpanFits(const FrameSpan& span, std::uint32_t frameCount);
// The two above with the order applied to a span only (one that fits; none:
// the whole source). The whole source as a span gives the same frames as
// no span.
std::uint32_t OutputFrameCount(std::uint32_t frameCount, FrameOrder order, const std::optional<FrameSpan>& span);
std::uint32_t SourceFrameOf(std::uint32_t outputFrame, std::uint32_t frameCount, FrameOrder order,
                            const std::optional<FrameSpan>& span);

}  // namespace reverse
