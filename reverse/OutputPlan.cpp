#include "OutputPlan.h"

#include <sys/stat.h>

#include <algorithm>
#include <system_error>

namespace reverse {
namespace {

namespace fs = std::filesystem;

// Identity of a file or folder, however its path is spelled.
struct FileId {
    dev_t device = 0;
    ino_t inode = 0;
    bool operator==(const FileId&) const = default;
};

// The file itself, or where a link points (follow), or nothing.
std::optional<FileId> IdOf(const fs::path& path, bool follow) {
    struct stat info {};
    if ((follow ? ::stat(path.c_str(), &info) : ::lstat(path.c_str(), &info)) != 0) return std::nullopt;
    return FileId{info.st_dev, info.st_ino};
}

}  // namespace

std::string RefusalText(Refusal refusal) {
    switch (refusal) {
        case Refusal::Missing:
            return "does not exist";
        case Refusal::NotRegularFile:
            return "not a regular file";
        case Refusal::WouldOverwriteSelected:
            return "would overwrite a file selected for reversal";
    }
    return {};
}

fs::path OutputPath(const fs::path& source, const fs::path& outputFolder, FrameOrder order) {
    return outputFolder / OutputFileName(source, order);
}

std::optional<Refusal> SourceRefusal(const fs::path& source) {
    std::error_code error;
    const fs::file_status status = fs::status(source, error);
    if (!fs::exists(status)) return Refusal::Missing;
    if (!fs::is_regular_file(status)) return Refusal::NotRegularFile;
    return std::nullopt;
}

bool OutputHolds(const fs::path& output, const fs::path& source) {
    const std::optional<FileId> named = IdOf(output, false);
    return named && named == IdOf(source, true);
}

std::vector<PlannedFile> PlanRun(const std::vector<fs::path>& sources, const std::optional<fs::path>& outputFolder,
                                 FrameOrder order) {
    std::vector<PlannedFile> files(sources.size());
    std::vector<std::optional<FileId>> ids(sources.size());
    for (std::size_t i = 0; i < sources.size(); ++i) {
        PlannedFile& file = files[i];
        file.source = sources[i];
        file.refusal = SourceRefusal(file.source);
        if (!file.refusal) ids[i] = IdOf(file.source, true);
        file.outputFolder = outputFolder ? *outputFolder : file.source.parent_path();
        file.output = OutputPath(file.source, file.outputFolder, order);
        if (file.outputFolder.empty()) file.outputFolder = ".";
    }

    // An output that replaces another source would change what that source's
    // reversal reads, early or late depending on timing.
    for (std::size_t i = 0; i < files.size(); ++i) {
        if (files[i].refusal) continue;
        const std::optional<FileId> output = IdOf(files[i].output, false);
        if (!output) continue;
        for (std::size_t j = 0; j < files.size(); ++j)
            if (j != i && ids[j] == output) files[i].refusal = Refusal::WouldOverwriteSelected;
    }
    // Two sources with one output: the first keeps it.
    struct Claim {
        FileId folder;
        fs::path name;
    };
    std::vector<Claim> claims;
    for (PlannedFile& file : files) {
        if (file.refusal) continue;
        const std::optional<FileId> folder = IdOf(file.outputFolder, true);
        if (!folder) continue;  // the engine reports the folder
        const fs::path name = file.output.filename();
        const bool taken = std::any_of(claims.begin(), claims.end(), [&](const Claim& claim) {
            return claim.folder == *folder && claim.name == name;
        });
        if (taken)
            file.refusal = Refusal::WouldOverwriteSelected;
        else
            claims.push_back({*folder, name});
    }
    return files;
}

}  // namespace reverse
