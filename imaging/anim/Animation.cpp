/*
 * Recognises GIF, PNG and WebP by their leading bytes and builds the matching reader or writer.
 * The path overload of SniffFormat reads up to 12 bytes and passes them to the buffer overload,
 * which needs a whole signature; CouldBeAnimation also accepts a prefix still too short to decide.
 * Readers and writers are made for APNG and WebP only; GIF ends in an ImagingError.
 */
#include "imaging/anim/Animation.h"

#include <algorithm>
#include <cstring>

#include "imaging/apng/ApngSource.h"
#include "imaging/apng/ApngWriter.h"
#include "imaging/base/Error.h"
#include "imaging/webp/WebPSource.h"
#include "imaging/webp/WebPWriter.h"
#include "imaging/files/PlatformFiles.h"

namespace imaging {
namespace {

constexpr std::uint8_t kPng[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};

// Whether head (size bytes) agrees with pattern where both have bytes; '?' matches any byte.
bool Agrees(const std::uint8_t* head, std::size_t size, const char* pattern, std::size_t length) {
    // Stopping at the shorter length lets a partial head match: the 3 bytes "GIF" agree with
    // "GIF87a", and size 0 agrees with every pattern.
    for (std::size_t i = 0; i < std::min(size, length); ++i)
        if (pattern[i] != '?' && head[i] != static_cast<std::uint8_t>(pattern[i])) return false;
    return true;
}

}  // namespace

std::optional<AnimationFormat> SniffFormat(const std::uint8_t* head, std::size_t size) {
    if (size >= 6 && (std::memcmp(head, "GIF87a", 6) == 0 || std::memcmp(head, "GIF89a", 6) == 0))
        return AnimationFormat::Gif;
    // The signature alone decides, so a still PNG is reported as Apng too.
    if (size >= 8 && std::memcmp(head, kPng, 8) == 0) return AnimationFormat::Apng;
    // Bytes 4 to 7 hold the RIFF chunk size, which varies by file, so they are skipped.
    if (size >= 12 && std::memcmp(head, "RIFF", 4) == 0 && std::memcmp(head + 8, "WEBP", 4) == 0)
        return AnimationFormat::WebP;
    return std::nullopt;
}

std::optional<AnimationFormat> SniffFormat(const std::filesystem::path& path) {
    OpenedForReading opened = OpenForReading(path);
    if (!opened.file) return std::nullopt;
    std::uint8_t head[12] = {};
    const std::size_t got = std::fread(head, 1, sizeof head, opened.file.get());
    // Passing got, not the buffer size, makes a short file fail the length checks.
    return SniffFormat(head, got);
}

bool CouldBeAnimation(const std::uint8_t* head, std::size_t size) {
    return Agrees(head, size, "GIF87a", 6) || Agrees(head, size, "GIF89a", 6) ||
           Agrees(head, size, reinterpret_cast<const char*>(kPng), 8) || Agrees(head, size, "RIFF????WEBP", 12);
}

std::unique_ptr<AnimationSource> OpenAnimation(const std::filesystem::path& path, AnimationFormat format) {
    if (format == AnimationFormat::Apng) return std::make_unique<ApngSource>(path);
    if (format == AnimationFormat::WebP) return std::make_unique<WebPSource>(path);
    // Anything else is left to the GIF decoder, whose error says what it is not.
    throw ImagingError(Error(ErrorCode::NotGif, path));
}

std::unique_ptr<AnimationWriter> MakeAnimationWriter(const AnimationSource& source, std::FILE* file,
                                                     const std::filesystem::path& name, std::uint32_t frameCount,
                                                     const FrameColours& colours, const AnimationWriteSettings& settings) {
    switch (source.Format()) {
        case AnimationFormat::Apng:
            return std::make_unique<ApngWriter>(file, name, source.Width(), source.Height(), frameCount,
                                                colours);
        case AnimationFormat::WebP: {
            // The pointer form of the cast gives null for another class, and the background then
            // falls back to 0.
            const auto* webp = dynamic_cast<const WebPSource*>(&source);
            return std::make_unique<WebPWriter>(file, name, source.Width(), source.Height(),
                                                webp != nullptr ? webp->BackgroundColour() : 0u, settings);
        }
        case AnimationFormat::Gif:
            break;
    }
    throw ImagingError(Error(ErrorCode::InvalidSettings));
}

}  // namespace imaging
