// The rules both programs plan a run's outputs by: where a source's output
// goes, and which files are not reversed at all, with the one reason text each.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "ReverseEngine.h"

namespace reverse {

// Why a file of a run is not reversed, decided before it is opened.
enum class Refusal {
    Missing,                 // "does not exist"
    NotRegularFile,          // "not a regular file": a named pipe or a device must not block the run
    WouldOverwriteSelected,  // "would overwrite a file selected for reversal"
};

// The reason a user reads.
std::string RefusalText(Refusal refusal);

// Where the output of source goes in outputFolder: the order's prefix and the
// source's file name ("Reverse-wave.gif").
std::filesystem::path OutputPath(const std::filesystem::path& source, const std::filesystem::path& outputFolder,
                                 FrameOrder order);

// Missing or NotRegularFile when source is no regular file now. Looked up
// without opening anything, so nothing can block.
std::optional<Refusal> SourceRefusal(const std::filesystem::path& source);

// True when the name output holds the file source now (the same file, however
// the two are spelled). A link named output is not its target: an output
// replaces a link of its name and never writes through it.
bool OutputHolds(const std::filesystem::path& output, const std::filesystem::path& source);

// One file of a run planned as a whole before anything runs (the command
// line), so which files fail never depends on timing.
struct PlannedFile {
    std::filesystem::path source;
    std::filesystem::path outputFolder;  // "." for a source in the working folder
    std::filesystem::path output;
    std::optional<Refusal> refusal;
};

// Plans every source: refused when it is no regular file, when its output
// would replace another source of the run, or when an earlier source has the
// same output (the first keeps it). outputFolder: every output goes there;
// without one each goes beside its source.
std::vector<PlannedFile> PlanRun(const std::vector<std::filesystem::path>& sources,
                                 const std::optional<std::filesystem::path>& outputFolder, FrameOrder order);

}  // namespace reverse
