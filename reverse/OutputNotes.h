// What a user would not guess of a written output: content of another format
// than its name says, a quality setting that does not apply, and an exact copy
// of a lossy source grown larger than it. The command line and the web page
// word them alike, each naming its own quality setting.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "imaging/anim/Animation.h"
#include "reverse/ReverseEngine.h"

namespace reverse {

// How a host words the notes: its name for an animated PNG and for its
// quality setting.
struct NoteWording {
    const char* pngName = "PNG";              // "its content is PNG, not GIF"
    const char* qualityName = "--quality";    // "--quality applies to WebP only"
    const char* qualityHint = "--quality Q";  // "...; --quality Q for a smaller close copy"
};

// The format's name in notes and answers: "GIF", pngName, "WebP".
const char* FormatName(imaging::AnimationFormat format, const char* pngName = "PNG");

// The notes on result, written from source; namedAfter: the name the user
// gave it (the source itself unless it came through a pipe). qualityGiven: a
// quality was asked for. Nothing for an output not written.
std::vector<std::string> OutputNotes(const ReverseResult& result, const std::filesystem::path& source,
                                     const std::filesystem::path& namedAfter, bool qualityGiven,
                                     const NoteWording& wording = {});

}  // namespace reverse
