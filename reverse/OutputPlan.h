// The rules both programs plan a run's outputs by: where a source's output
// goes, and which files are not reversed at all, with the one reason text each.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "imaging/files/PlatformFiles.h"
#include "reverse/FrameOrder.h"

namespace reverse {

// Why a file of a run is not reversed, decided before it is opened.
enum class Refusal {
    Missing,                 // no file under the name: the system's reason ("No such file or
                             // directory", "Permission denied", ...), or "does not exist"
    NotRegularFile,          // "not a regular file": a named pipe or a device must not block the run
    GivenTwice,              // "given twice": the same file earlier in the run
    NamedLikeAnOutput,       // a skip, not a failure: the name already starts with an output prefix
    OutputFolderUnusable,    // the output's folder cannot take a new file: the system's reason
    WouldOverwriteSelected,  // "would overwrite a file selected for reversal"
    SameOutputAsEarlier,     // "would overwrite the output of an earlier file"
};

// The reason a user reads. system: the error the system gave, for the
// refusals whose reason is the system's; without one Missing reads "does not
// exist".
std::string RefusalText(Refusal refusal, std::error_code system = {});

// True for a refusal that leaves a file out on purpose rather than failing it.
bool IsSkip(Refusal refusal);

// Where the output of source goes in outputFolder: the order's prefix and the
// source's file name ("Reverse-wave.gif").
// The permission bits a new output asks for: the source's (the umask is
// taken away), or what any new file gets when the source cannot be looked at.
unsigned OutputPermissions(const std::filesystem::path& sourcePath);

std::filesystem::path OutputPath(const std::filesystem::path& source,
                                 const std::filesystem::path& outputFolder, FrameOrder order);

// Missing or NotRegularFile when source is no regular file now. Looked up
// without opening anything, so nothing can block.
std::optional<Refusal> SourceRefusal(const std::filesystem::path& source);

// True when the name output holds the file source now (the same file, however
// the two are spelled). A link named output is not its target: an output
// replaces a link of its name and never writes through it.
bool OutputHolds(const std::filesystem::path& output, const std::filesystem::path& source);

// True when the file name starts with the prefix of an output ("Reverse-",
// "Boomerang-").
bool NamedLikeAnOutput(const std::filesystem::path& source);

// Whether a new file can be made in folder, found by making one (and
// letting it go): nothing when it can, else the system's error (ENOENT,
// ENOTDIR, EACCES, EROFS, ...).
std::error_code FolderRefusesNewFiles(const std::filesystem::path& folder);

// Identity of a file or folder, however its path is spelled.
using FileId = imaging::FileIdentity;

// The outputs a run has given out so far. Two different files whose outputs
// share one name would leave only the last result, so the first keeps the
// name; the same file (however spelled) may write its output again.
class OutputClaims {
public:
    // SameOutputAsEarlier when a different source claimed output before;
    // otherwise the claim is noted. A folder that cannot be looked up claims
    // nothing (writing into it fails on its own).
    std::optional<Refusal> Claim(const std::filesystem::path& source, const std::filesystem::path& output);

private:
    struct Entry {
        FileId folder;
        std::filesystem::path name;
        std::optional<FileId> source;
    };
    std::vector<Entry> claims_;
};

// How a planned run treats files the window never meets.
struct PlanSettings {
    // A named pipe is read to its end before the run (as standard input is)
    // instead of being refused.
    bool readPipes = false;
    // Files already named like an output are reversed too.
    bool force = false;
};

// One file of a run planned as a whole before anything runs (the command
// line), so which files fail never depends on timing.
struct PlannedFile {
    std::filesystem::path source;
    std::filesystem::path outputFolder;  // "." for a source in the working folder
    std::filesystem::path output;
    std::optional<Refusal> refusal;
    std::error_code systemError;  // the system's reason behind the refusal, when it has one
    bool fromPipe = false;        // a named pipe: to be read to its end before the run

    // The refusal's text; empty without one.
    std::string RefusalReason() const { return refusal ? RefusalText(*refusal, systemError) : std::string(); }
};

// Plans every source: refused when it is no regular file (named pipes aside
// when settings.readPipes), when it was given before, when it is named like
// an output that would go beside it (a skip, unless settings.force), when its
// output folder cannot take a new file, when its output would replace another
// source of the run, or when an earlier source has the same output (the first
// keeps it). outputFolder: every output goes there; without one each goes
// beside its source.
std::vector<PlannedFile> PlanRun(const std::vector<std::filesystem::path>& sources,
                                 const std::optional<std::filesystem::path>& outputFolder, FrameOrder order,
                                 PlanSettings settings = {});

}  // namespace reverse
