/*
 * Builds the sentences a host shows about a written output. OutputNotes runs up to three
 * independent tests in a fixed order, and each adds at most one note. The size test reads both
 * files from disk during the call, so it must run while the source and the output are still in
 * place; a size that cannot be read only drops that note.
 */
#include "reverse/OutputNotes.h"

#include <cstdint>
#include <cstdio>
#include <optional>
#include <system_error>

#include "imaging/format/FileFormat.h"

namespace reverse {
namespace {

// Failure is reported as 0 through the error code instead of a throw, so a missing file cannot
// stop the other notes.
std::uintmax_t SizeOrZero(const std::filesystem::path& path) {
    std::error_code error;
    const std::uintmax_t size = std::filesystem::file_size(path, error);
    return error ? 0 : size;
}

}  // namespace

const char* FormatName(imaging::AnimationFormat format, const char* pngName) {
    switch (format) {
        case imaging::AnimationFormat::Gif:
            return "GIF";
        case imaging::AnimationFormat::Apng:
            return pngName;
        case imaging::AnimationFormat::WebP:
            return "WebP";
    }
    return "";
}

std::vector<std::string> OutputNotes(const ReverseResult& result, const std::filesystem::path& source,
                                     const std::filesystem::path& namedAfter, bool qualityGiven,
                                     const NoteWording& wording) {
    std::vector<std::string> notes;
    // The format is optional, so it is checked here before being dereferenced below.
    if (!result.Written() || !result.format) return notes;
    const imaging::AnimationFormat format = *result.format;
    const std::string name = FormatName(format, wording.pngName);
    const std::optional<imaging::AnimationFormat> named = imaging::FormatNamedBy(namedAfter);
    // A name that tells no format cannot contradict the content, so it gives no note.
    if (named && named != format)
        notes.push_back("its content is " + name + ", not " + FormatName(*named, wording.pngName) +
                        ": the output is " + name + " too, named by the same rule");
    if (qualityGiven && format != imaging::AnimationFormat::WebP)
        notes.push_back(std::string(wording.qualityName) + " applies to WebP only; " + name +
                        " written exactly, as always");
    // Said when it costs: an exact copy no larger than its source needs no word.
    if (result.lossySource && !qualityGiven) {
        const std::uintmax_t sourceBytes = SizeOrZero(source);
        const std::uintmax_t outputBytes = SizeOrZero(result.output);
        // An unreadable source would divide by zero below; an unreadable output counts as 0 and is
        // never larger.
        if (sourceBytes > 0 && outputBytes > sourceBytes) {
            // The largest 64-bit ratio takes 20 digits, a point and one decimal, so 32 characters
            // hold it. For example, 3000000 bytes from 2000000 print as 1.5.
            char ratio[32];
            std::snprintf(ratio, sizeof ratio, "%.1f",
                          static_cast<double>(outputBytes) / static_cast<double>(sourceBytes));
            notes.push_back(std::string("lossy source written lossless to stay exact: ") + ratio +
                            " x the source; " + wording.qualityHint + " for a smaller close copy");
        }
    }
    return notes;
}

}  // namespace reverse
