// Which of the formats the engine reads a file is, found by its first bytes
// (never by its name), and the source and writer of each: the one place
// above the format parts that knows them all.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>

#include "imaging/anim/Animation.h"
#include "imaging/anim/FrameColours.h"

namespace imaging {

// The most first bytes any format needs to be told apart (WebP's twelve).
inline constexpr std::size_t kLongestSignature = 12;

// What the first bytes of a file are: a GIF, a PNG (animated or not) or a
// WebP; nothing when they are none of these (or too few to tell).
std::optional<AnimationFormat> SniffFormat(const std::uint8_t* head, std::size_t size);
// The same for a file by name; nothing for what is no regular file (a pipe,
// a device: the reader says so). Throws ImagingError: CannotOpen or
// ReadFailed with the system's reason (too many open files, say).
std::optional<AnimationFormat> SniffFormat(const std::filesystem::path& path);
// The format a file name's extension stands for (.gif; .png or .apng; .webp,
// in any case), to tell a file whose content is unlike its name; nothing for
// any other extension or none.
std::optional<AnimationFormat> FormatNamedBy(const std::filesystem::path& name);
// Whether bytes so far could still begin a file of a format the engine reads.
bool CouldBeAnimation(const std::uint8_t* head, std::size_t size);

// Opens an APNG or animated WebP file (a still PNG or WebP is one frame) of
// the format its first bytes were found to be (SniffFormat). keepGoing, when
// given, is asked while a WebP file is read into memory and inside the
// composition of a large APNG frame, about every kProgressInterval; false
// stops it with ImagingError(Cancelled). Throws ImagingError: CannotOpen,
// NotGif for a format it does not read, and the format's own failures.
std::unique_ptr<AnimationSource> OpenAnimation(const std::filesystem::path& path, AnimationFormat format,
                                               const std::function<bool()>& keepGoing = {});

// A writer of the source's format into file (open for writing at its start),
// for frameCount frames of the source's size, looping forever. colours: what
// the colours of the frames to come have in common. name: what write
// failures name.
std::unique_ptr<AnimationWriter> MakeAnimationWriter(const AnimationSource& source, std::FILE* file,
                                                     const std::filesystem::path& name,
                                                     std::uint32_t frameCount, const FrameColours& colours,
                                                     const AnimationWriteSettings& settings);

}  // namespace imaging
