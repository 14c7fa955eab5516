/*
 * Index arithmetic that maps output frames to source frames, plus the output's name. The span
 * overloads hand the span's own length to the whole-source ones and shift the answer by its first
 * frame. The mapping checks no ranges: a span must have passed SpanFits, and outputFrame must lie
 * below the matching OutputFrameCount.
 */
#include "reverse/FrameOrder.h"

namespace reverse {

std::filesystem::path OutputFileName(const std::filesystem::path& sourcePath, FrameOrder order) {
    std::filesystem::path name{order == FrameOrder::Boomerang ? kBoomerangPrefix : kReversedPrefix};
    name += sourcePath.filename();
    return name;
}

std::uint32_t OutputFrameCount(std::uint32_t frameCount, FrameOrder order) {
    // The turning frames (first and last) are shown once per loop.
    if (order == FrameOrder::Boomerang && frameCount > 2) return 2 * frameCount - 2;
    // The formula would give 0 for one frame and wrap for none.
    return frameCount;
}

std::uint32_t SourceFrameOf(std::uint32_t outputFrame, std::uint32_t frameCount, FrameOrder order) {
    if (order == FrameOrder::Reversed) return frameCount - 1 - outputFrame;
    // Of 4 frames, outputs 4 and 5 show 6 - 4 = 2 and 6 - 5 = 1.
    return outputFrame < frameCount ? outputFrame : 2 * frameCount - 2 - outputFrame;
}

bool SpanFits(const FrameSpan& span, std::uint32_t frameCount) {
    // An open end in an empty source becomes 0, which the next line refuses, instead of wrapping.
    const std::uint32_t last = span.last.value_or(frameCount == 0 ? 0 : frameCount - 1);
    return span.first <= last && last < frameCount;
}

std::uint32_t OutputFrameCount(std::uint32_t frameCount, FrameOrder order, const std::optional<FrameSpan>& span) {
    if (!span) return OutputFrameCount(frameCount, order);
    const std::uint32_t length = span->last.value_or(frameCount - 1) - span->first + 1;
    return frameCount - length + OutputFrameCount(length, order);
}

std::uint32_t SourceFrameOf(std::uint32_t outputFrame, std::uint32_t frameCount, FrameOrder order,
                            const std::optional<FrameSpan>& span) {
    if (!span) return SourceFrameOf(outputFrame, frameCount, order);
    const std::uint32_t first = span->first;
    const std::uint32_t last = span->last.value_or(frameCount - 1);
    const std::uint32_t length = last - first + 1;
    const std::uint32_t spanFrames = OutputFrameCount(length, order);
    // Before the span, the span in the order, after it: each in place.
    if (outputFrame < first) return outputFrame;
    // Span 2 to 4 of 6 frames as a boomerang: outputs 2 to 5 show 2, 3, 4, 3, and output 6 shows
    // 5.
    if (outputFrame - first < spanFrames) return first + SourceFrameOf(outputFrame - first, length, order);
    return last + 1 + (outputFrame - first - spanFrames);
}

}  // namespace reverse
