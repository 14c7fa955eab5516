// Standard input, output and error as zintaro-cli uses them: terminals,
// standard input spooled to a file the decoder can seek in, a finished output
// copied to standard output.
#pragma once

#include <atomic>
#include <filesystem>
#include <optional>
#include <string>

#include "reverse/ScratchFile.h"

namespace cli {

bool StandardOutputIsTerminal();
bool StandardErrorIsTerminal();
// Columns of the terminal on standard error; 0 when unknown.
int StandardErrorColumns();

// Standard input read to its end into an unnamed temporary file: nothing is
// left behind however the program ends. The decoder opens it by Path().
class StandardInputSpool {
public:
    // Throws std::system_error: reading or writing failed, or (EINTR) stop was set meanwhile.
    StandardInputSpool(const std::filesystem::path& tempFolder, const std::atomic<bool>& stop);
    const std::filesystem::path& Path() const { return path_; }

private:
    // Closed with the spool, also when the constructor throws.
    struct Descriptor {
        int fd = -1;
        Descriptor() = default;
        ~Descriptor();
        Descriptor(const Descriptor&) = delete;
        Descriptor& operator=(const Descriptor&) = delete;
    };
    Descriptor file_;
    // Where no unnamed file can be opened by a path: a named one in a private folder.
    std::optional<reverse::ScratchFolder> folder_;
    std::filesystem::path path_;
};

enum class CopyResult {
    Done,
    PipeClosed,  // the reader went away (EPIPE)
    Stopped,     // stop was set while standard output would not take more
    Failed,      // reason says why
};

// Writes the whole file to standard output.
CopyResult CopyToStandardOutput(const std::filesystem::path& file, const std::atomic<bool>& stop,
                                std::string& reason);

}  // namespace cli
