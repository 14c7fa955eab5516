#include "OutputPlan.h"

#include <algorithm>
#include <cerrno>

#include "imaging/files/PlatformFiles.h"
#include "imaging/files/TempFiles.h"

namespace reverse {
namespace {

namespace fs = std::filesystem;

// The file itself, or where a link points (follow), or nothing.
std::optional<FileId> IdOf(const fs::path& path, bool follow) {
    const std::optional<imaging::NameFacts> facts = imaging::LookAt(path, follow);
    if (!facts) return std::nullopt;
    return facts->identity;
}

std::error_code SystemError(int number) { return {number, std::generic_category()}; }

}  // namespace

std::string RefusalText(Refusal refusal, std::error_code system) {
    switch (refusal) {
        case Refusal::Missing:
            return system ? system.message() : "does not exist";
        case Refusal::NotRegularFile:
            return "not a regular file";
        case Refusal::GivenTwice:
            return "given twice";
        case Refusal::NamedLikeAnOutput:
            return "skipped: already named like an output";
        case Refusal::OutputFolderUnusable:
            return "cannot write into its output folder: " +
                   (system ? system.message() : SystemError(EACCES).message());
        case Refusal::WouldOverwriteSelected:
            return "would overwrite a file selected for reversal";
        case Refusal::SameOutputAsEarlier:
            return "would overwrite the output of an earlier file";
    }
    return {};
}

bool IsSkip(Refusal refusal) { return refusal == Refusal::NamedLikeAnOutput; }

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

bool NamedLikeAnOutput(const fs::path& source) {
    const std::string name = source.filename().string();
    for (const std::string_view prefix :
         {kReversedPrefix, kBoomerangPrefix})
        if (name.size() > prefix.size() && name.compare(0, prefix.size(), prefix) == 0) return true;
    return false;
}

std::error_code FolderRefusesNewFiles(const fs::path& folder) {
    std::error_code error;
    const std::optional<imaging::NameFacts> facts = imaging::LookAt(folder, true, error);
    if (!facts) return error;
    if (facts->kind != imaging::FileKind::Folder) return SystemError(ENOTDIR);
    // Made the way the engine makes an output, and let go at once: only
    // that says it (permission bits do not tell a read-only file system or
    // /proc, where even the superuser makes nothing).
    try {
        const imaging::PendingFile probe(folder, imaging::FileAccess::Private);
    } catch (const std::system_error& e) {
        return e.code();
    }
    return {};
}

std::optional<Refusal> OutputClaims::Claim(const fs::path& source, const fs::path& output) {
    fs::path folder = output.parent_path();
    if (folder.empty()) folder = ".";
    const std::optional<FileId> folderId = IdOf(folder, true);
    if (!folderId) return std::nullopt;
    const std::optional<FileId> sourceId = IdOf(source, true);
    const fs::path name = output.filename();
    for (const Entry& claim : claims_) {
        if (claim.folder != *folderId || claim.name != name) continue;
        // The same file listed twice writes the same output again.
        if (sourceId && claim.source == sourceId) return std::nullopt;
        return Refusal::SameOutputAsEarlier;
    }
    claims_.push_back({*folderId, name, sourceId});
    return std::nullopt;
}

std::vector<PlannedFile> PlanRun(const std::vector<fs::path>& sources,
                                 const std::optional<fs::path>& outputFolder, FrameOrder order,
                                 PlanSettings settings) {
    std::vector<PlannedFile> files(sources.size());
    std::vector<std::optional<FileId>> ids(sources.size());
    std::vector<std::pair<fs::path, std::error_code>> folders;  // each output folder looked at once
    for (std::size_t i = 0; i < sources.size(); ++i) {
        PlannedFile& file = files[i];
        file.source = sources[i];
        file.outputFolder = outputFolder ? *outputFolder : file.source.parent_path();
        file.output = OutputPath(file.source, file.outputFolder, order);
        if (file.outputFolder.empty()) file.outputFolder = ".";

        std::error_code error;
        const std::optional<imaging::NameFacts> facts = imaging::LookAt(file.source, true, error);
        if (!facts) {
            file.refusal = Refusal::Missing;
            file.systemError = error;
            continue;
        }
        ids[i] = facts->identity;
        file.fromPipe = facts->kind == imaging::FileKind::Pipe && settings.readPipes;
        if (facts->kind != imaging::FileKind::Regular && !file.fromPipe) {
            file.refusal = Refusal::NotRegularFile;
            continue;
        }
        if (std::find(ids.begin(), ids.begin() + static_cast<std::ptrdiff_t>(i), ids[i]) !=
            ids.begin() + static_cast<std::ptrdiff_t>(i)) {
            file.refusal = Refusal::GivenTwice;
            continue;
        }
        if (!settings.force && NamedLikeAnOutput(file.source)) {
            fs::path sourceFolder = file.source.parent_path();
            if (sourceFolder.empty()) sourceFolder = ".";
            const std::optional<FileId> besides = IdOf(sourceFolder, true);
            if (besides && besides == IdOf(file.outputFolder, true)) {
                file.refusal = Refusal::NamedLikeAnOutput;
                continue;
            }
        }
        auto folder = std::find_if(folders.begin(), folders.end(),
                                   [&](const auto& seen) { return seen.first == file.outputFolder; });
        if (folder == folders.end())
            folder =
                folders.insert(folders.end(), {file.outputFolder, FolderRefusesNewFiles(file.outputFolder)});
        if (folder->second) {
            file.refusal = Refusal::OutputFolderUnusable;
            file.systemError = folder->second;
        }
    }

    // An output that replaces another source would change what that source's
    // reversal reads, early or late depending on timing. Only sources that
    // are read count: a skipped file may be replaced.
    for (std::size_t i = 0; i < files.size(); ++i) {
        if (files[i].refusal) continue;
        const std::optional<FileId> output = IdOf(files[i].output, false);
        if (!output) continue;
        for (std::size_t j = 0; j < files.size(); ++j)
            if (j != i && !files[j].refusal && ids[j] == output)
                files[i].refusal = Refusal::WouldOverwriteSelected;
    }
    // Two sources with one output: the first keeps it.
    OutputClaims claims;
    for (PlannedFile& file : files)
        if (!file.refusal) file.refusal = claims.Claim(file.source, file.output);
    return files;
}

// A new output asks for the source's permission bits, of which the system
// takes the umask away, as cp and gzip do: a file only its owner may read
// gives an output only its owner may read. A source that cannot be looked at
// asks for what any new file gets.
unsigned OutputPermissions(const std::filesystem::path& sourcePath) {
    std::error_code error;
    const std::filesystem::file_status status = std::filesystem::status(sourcePath, error);
    if (error) return imaging::PermissionsFor(imaging::FileAccess::Shared);
    return static_cast<unsigned>(status.permissions() & std::filesystem::perms::all);
}

}  // namespace reverse
