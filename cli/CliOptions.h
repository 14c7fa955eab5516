// The command line of zintaro-cli: options and files, read without touching the file system.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "InputLimits.h"
#include "imaging/anim/Animation.h"
#include "reverse/ReverseEngine.h"

namespace cli {

struct CliOptions {
    std::vector<std::string> files;        // as given; "-" is standard input
    std::optional<std::string> outputDir;  // -d, --output-dir
    reverse::FrameOrder order = reverse::FrameOrder::Reversed;
    unsigned jobs = 0;   // -j, --jobs; 0: one per core
    reverse::FileLimits limits;  // --max-time, --max-output; none unless given
    InputLimits input;           // --max-input; none unless given
    std::optional<std::uint64_t> maxMemory;  // --max-memory: the process's memory budget
    bool quiet = false;  // -q, --quiet
    bool verbose = false;  // -v, --verbose: every output listed, also above the bar (the later of -q, -v wins)
    bool force = false;  // -f, --force: files named like an output are reversed too
    bool strict = false;  // --strict: a damaged source fails
    imaging::AnimationWriteSettings writing;  // --quality: animated WebP written lossy
    std::optional<reverse::FrameSpan> span;   // --frames A-B: the order kept to those frames, in place
    std::string spanShownAs;                  // "--frames 10-20", as a reason names it
    bool help = false;
    bool version = false;

    bool ReadsStandardInput() const;
};

// What the command line asks for, or why it cannot be followed (a usage
// error, in the words GNU tools use).
struct ParsedCommandLine {
    CliOptions options;
    std::string error;  // empty when the command line is usable
};

// The values of --max-time (seconds, a decimal fraction allowed, or with
// timeout's units s, m, h, d: "1.5", "90s", "10m", "1h") and of the size
// options (bytes, or with the suffix K, M or G in either case, 1024-based,
// "KiB" as "K", a decimal fraction allowed with a suffix: "100k", "1.5M");
// nullopt when the text is no such value or not above 0.
std::optional<std::chrono::nanoseconds> ParseTimeLimit(const std::string& text);
std::optional<std::uint64_t> ParseSizeLimit(const std::string& text);
// The value of --frames: "A-B" (frames A to B, counted from 0) or "A-" (A to
// the last); nullopt for anything else, B before A included.
std::optional<reverse::FrameSpan> ParseFrameSpan(const std::string& text);

// Reads the arguments after the program name. Short options may be bundled
// (-qj2), values may follow in the same argument (-j2, --jobs=2) or the next,
// a long option may be shortened to any prefix no other one has (--boom),
// "--" ends the options, and "-" alone is a file.
ParsedCommandLine ParseCommandLine(const std::vector<std::string>& args);

// The --help text.
std::string UsageText();

}  // namespace cli
