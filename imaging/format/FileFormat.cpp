/*
 * Tells animation formats apart by content or by extension, and makes the matching source or
 * writer. The path form of SniffFormat reads a short head and hands it to the byte form, which
 * answers only on a whole signature, while CouldBeAnimation also accepts a beginning. The format
 * found then selects the class in OpenAnimation, and the source's own Format() selects the one in
 * MakeAnimationWriter. GIF is recognised here, but neither of those two makes anything for it.
 */
#include "imaging/format/FileFormat.h"

#include <cctype>
#include <cerrno>
#include <string>

#include "imaging/apng/ApngSource.h"
#include "imaging/apng/ApngWriter.h"
#include "imaging/apng/PngSignature.h"
#include "imaging/base/Error.h"
#include "imaging/files/PlatformFiles.h"
#include "imaging/gifread/GifIndex.h"
#include "imaging/webp/WebPSignature.h"
#include "imaging/webp/WebPSource.h"
#include "imaging/webp/WebPWriter.h"

namespace imaging {

std::optional<AnimationFormat> SniffFormat(const std::uint8_t* head, std::size_t size) {
    if (CheckGifSignature(head, size) == GifSignature::Gif) return AnimationFormat::Gif;
    // The size test demands the whole signature; CouldBeAnimation makes the same call without it,
    // so that a partial one passes there.
    if (size >= kPngSignatureSize && BeginsLikePng(head, size)) return AnimationFormat::Apng;
    if (size >= kWebPSignatureSize && BeginsLikeWebP(head, size)) return AnimationFormat::WebP;
    return std::nullopt;
}

std::optional<AnimationFormat> SniffFormat(const std::filesystem::path& path) {
    OpenedForReading opened = OpenForReading(path);
    // What is no regular file is left to the reader, which says so.
    if (opened.notRegular) return std::nullopt;
    // The system's reason, not a guess: a descriptor or memory that is short
    // now says nothing about the content.
    if (!opened.file) throw ImagingError(Error(ErrorCode::CannotOpen, path).System(opened.error));
    std::uint8_t head[kLongestSignature] = {};
    errno = 0;
    const std::size_t got = std::fread(head, 1, sizeof head, opened.file.get());
    // A short count alone is no failure: a 5-byte file gives got = 5 and is judged on those bytes.
    // Only the stream's error flag makes it ReadFailed.
    if (got < sizeof head && std::ferror(opened.file.get()))
        throw ImagingError(Error(ErrorCode::ReadFailed, path).System(errno));
    return SniffFormat(head, got);
}

std::optional<AnimationFormat> FormatNamedBy(const std::filesystem::path& name) {
    // Only the last dot counts: "a.gif.png" gives ".png", and a file named just ".gif" has no
    // extension, so it yields nothing.
    std::string extension = name.extension().string();
    // The cast to unsigned char matters for non-ASCII names: tolower is undefined for negative
    // values other than EOF.
    for (char& c : extension) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (extension == ".gif") return AnimationFormat::Gif;
    if (extension == ".png" || extension == ".apng") return AnimationFormat::Apng;
    if (extension == ".webp") return AnimationFormat::WebP;
    return std::nullopt;
}

bool CouldBeAnimation(const std::uint8_t* head, std::size_t size) {
    // Nothing read yet could still be anything.
    return size == 0 || CheckGifSignature(head, size) != GifSignature::NotGif || BeginsLikePng(head, size) ||
           BeginsLikeWebP(head, size);
}

std::unique_ptr<AnimationSource> OpenAnimation(const std::filesystem::path& path, AnimationFormat format,
                                               const std::function<bool()>& keepGoing) {
    if (format == AnimationFormat::Apng) return std::make_unique<ApngSource>(path, keepGoing);
    if (format == AnimationFormat::WebP) return std::make_unique<WebPSource>(path, keepGoing);
    // Anything else is left to the GIF decoder, whose error says what it is not.
    throw ImagingError(Error(ErrorCode::NotGif, path));
}

std::unique_ptr<AnimationWriter> MakeAnimationWriter(const AnimationSource& source, std::FILE* file,
                                                     const std::filesystem::path& name,
                                                     std::uint32_t frameCount, const FrameColours& colours,
                                                     const AnimationWriteSettings& settings) {
    switch (source.Format()) {
        case AnimationFormat::Apng:
            return std::make_unique<ApngWriter>(file, name, source.Width(), source.Height(), frameCount,
                                                colours);
        case AnimationFormat::WebP: {
            // A source that reports WebP but is not a WebPSource gives null here, and the writer
            // then gets background 0.
            const auto* webp = dynamic_cast<const WebPSource*>(&source);
            return std::make_unique<WebPWriter>(file, name, source.Width(), source.Height(),
                                                webp != nullptr ? webp->BackgroundColour() : 0u, settings);
        }
        // A GIF source leaves the switch and ends in the InvalidSettings throw below.
        case AnimationFormat::Gif:
            break;
    }
    throw ImagingError(Error(ErrorCode::InvalidSettings));
}

}  // namespace imaging
