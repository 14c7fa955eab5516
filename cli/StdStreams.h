// Standard input, output and error as zintaro-cli uses them: terminals,
// standard input spooled to a file the decoder can seek in, a finished output
// copied to standard output.
#pragma once

#include <atomic>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

#include "InputLimits.h"

#include "imaging/files/PlatformFiles.h"
#include "imaging/files/StdioFile.h"
#include "imaging/files/TempFiles.h"

namespace cli {

bool StandardOutputIsTerminal();
bool StandardErrorIsTerminal();
// Columns of the terminal on standard error; 0 when unknown.
int StandardErrorColumns();

// What bounds the reading of a pipe: the file's own limits, counted from
// the moment its reading begins.
struct SpoolLimits {
    InputLimits input;                                // no more bytes than this
    std::optional<std::chrono::nanoseconds> maxTime;  // the file's --max-time
    std::string maxTimeShownAs;                       // as the reason names it ("--max-time 2")
    // The most of the temporary folder's free space (as it was when the
    // reading began) a pipe may take, whatever --max-input says: a pipe
    // that never ends fails long before the folder is full, and what the
    // reversal itself needs there is left.
    double tempFolderShare = 0.5;
};

// Standard input, or a named pipe, read to its end into a temporary file
// without a name where the temporary folder's file system has them (nothing
// is left behind however the program ends), else into a private folder. The
// decoder opens it by Path(). A WebP is read no further than its RIFF size
// says it reaches: what follows is no part of it.
class StandardInputSpool {
public:
    // Reads standard input. Throws std::system_error: reading or writing
    // failed, or (EINTR) stop was set meanwhile; imaging::ImagingError:
    // NotAnimation as soon as the first bytes cannot begin a file the engine
    // reads, TimeLimitPassed or InputLimitPassed (the limit named as
    // limits say it, or the temporary folder's share) as soon as the
    // reading passes one.
    StandardInputSpool(const std::filesystem::path& tempFolder, const std::atomic<bool>& stop,
                       const SpoolLimits& limits = {});
    // Reads the named pipe pipe, opened without waiting for a writer; the
    // wait for its data sees stop and the limits as standard input's does.
    // Also throws std::system_error (ENXIO... as the system says; EINVAL
    // when pipe is no longer a pipe).
    StandardInputSpool(const std::filesystem::path& tempFolder, const std::atomic<bool>& stop,
                       const std::filesystem::path& pipe, const SpoolLimits& limits = {});
    const std::filesystem::path& Path() const { return path_; }
    // How long the reading took: the part of the file's time limit it used.
    std::chrono::nanoseconds ReadTime() const { return readTime_; }

private:
    void Spool(const std::filesystem::path& tempFolder, const std::atomic<bool>& stop, imaging::Descriptor in,
               const SpoolLimits& limits, std::chrono::steady_clock::time_point started);

    std::optional<imaging::ScratchFolder> folder_;  // only where no unnamed file could be made
    imaging::FilePtr file_;
    std::filesystem::path path_;
    std::chrono::nanoseconds readTime_{0};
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
