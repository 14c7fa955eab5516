// The command line of zintaro-cli: options and files, read without touching the file system.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "imaging/anim/Animation.h"
#include "reverse/ReverseEngine.h"

namespace cli {

struct CliOptions {
    std::vector<std::string> files;        // as given; "-" is standard input
    std::optional<std::string> outputDir;  // -d, --output-dir
    reverse::FrameOrder order = reverse::FrameOrder::Reversed;
    unsigned jobs = 0;   // -j, --jobs; 0: one per core
    reverse::FileLimits limits;  // --max-time, --max-output; none unless given
    std::optional<std::uint64_t> maxMemory;  // --max-memory: the process's memory budget
    bool quiet = false;  // -q, --quiet
    bool force = false;  // -f, --force: files named like an output are reversed too
    bool strict = false;  // --strict: a damaged source fails
    imaging::AnimationWriteSettings writing;  // --quality: animated WebP written lossy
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

// The values of --max-time (seconds, a decimal fraction allowed) and
// --max-output (bytes, or with the suffix K, M or G: 1024-based); nullopt
// when the text is no such value or not above 0.
std::optional<std::chrono::nanoseconds> ParseTimeLimit(const std::string& text);
std::optional<std::uint64_t> ParseSizeLimit(const std::string& text);

// Reads the arguments after the program name. Short options may be bundled
// (-qj2), values may follow in the same argument (-j2, --jobs=2) or the next,
// a long option may be shortened to any prefix no other one has (--boom),
// "--" ends the options, and "-" alone is a file.
ParsedCommandLine ParseCommandLine(const std::vector<std::string>& args);

// The --help text.
std::string UsageText();

}  // namespace cli
