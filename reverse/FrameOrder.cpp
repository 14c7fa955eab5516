/*
 * Names an output and maps its frames back to source frames; SourceFrameOf expects outputFrame
 * below OutputFrameCount for the same arguments.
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
    // A single frame stays 1, where the formula would give 0.
    return frameCount;
}

std::uint32_t SourceFrameOf(std::uint32_t outputFrame, std::uint32_t frameCount, FrameOrder order) {
    if (order == FrameOrder::Reversed) return frameCount - 1 - outputFrame;
    // With 4 frames, outputs 4 and 5 show 2 and 1.
    return outputFrame < frameCount ? outputFrame : 2 * frameCount - 2 - outputFrame;
}

}  // namespace reverse
