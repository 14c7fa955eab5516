#include "CliMain.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <limits>
#include <list>
#include <optional>
#include <system_error>

#include "BatchRun.h"
#include "CliOptions.h"
#include "ProgressReport.h"
#include "ShownName.h"
#include "StdStreams.h"
#include "StopSignals.h"
#include "common/UnitCommon.h"
#include "imaging/base/Error.h"
#include "imaging/format/FileFormat.h"
#include "imaging/base/MemoryBudget.h"
#include "imaging/files/PlatformConsole.h"
#include "imaging/files/PlatformFiles.h"
#include "imaging/files/PrivateNames.h"
#include "imaging/files/TempFiles.h"
#include "reverse/OutputPlan.h"

namespace cli {
namespace {

namespace fs = std::filesystem;

int UsageError(const std::string& message) {
    imaging::WriteText(stderr, "zintaro-cli: " + message + "\nTry 'zintaro-cli --help' for more information.\n");
    return 2;
}

// Ends what --help or --version wrote: a write that failed (a full disk,
// a closed standard output) is said with the system's reason, as coreutils
// says it, and fails the program.
int FinishStandardOutput() {
    errno = 0;
    if (std::fflush(stdout) == 0 && std::ferror(stdout) == 0) return 0;
    const int error = errno;
    std::fprintf(stderr, "zintaro-cli: write error%s%s\n", error != 0 ? ": " : "",
                 error != 0 ? std::generic_category().message(error).c_str() : "");
    return 1;
}

void PrintVersion() {
    std::printf(
        "zintaro-cli (Zintaro) %s\n"
        "License GPLv3+: GNU GPL version 3 or later <https://gnu.org/licenses/gpl.html>.\n"
        "This is free software: you are free to change and redistribute it.\n"
        "There is NO WARRANTY, to the extent permitted by law.\n",
        ZINTARO_VERSION);
}

// What the command line names that makes the run impossible: the usage
// error's text, empty when the run may start. Found before any work, and
// said once: not after every file was reversed, by each file in turn.
std::string RefusalBeforeWork(const CliOptions& options) {
    if (options.outputDir) {
        if (const std::error_code error = reverse::FolderRefusesNewFiles(*options.outputDir)) {
            // A folder that is there but takes no file (/proc, a read-only
            // mount) says what was tried: its reason alone reads as if the
            // folder were missing.
            std::error_code unknown;
            const bool there = fs::is_directory(*options.outputDir, unknown);
            return "output folder " + ShownName(*options.outputDir, Quoting::Always) + ": " +
                   (there ? "cannot make a file in it: " : "") + error.message();
        }
    }
    // Whatever the format, which is not known before standard input is read.
    if (options.ReadsStandardInput() && StandardOutputIsTerminal())
        return "will not write an animation to a terminal; redirect standard output";
    return {};
}

// The copies of the run's pipes the decoder reads, and the private folder the
// result for standard output is written into; removed when it goes.
struct Spools {
    std::optional<StandardInputSpool> standardInput;
    std::optional<imaging::ScratchFolder> resultFolder;
    std::list<StandardInputSpool> pipes;
};

// A pipe's name has no extension (/dev/fd/63): its output takes the one of
// the format its content is (Reverse-63.gif), unless another file of the run
// has that name already.
void NameAfterContent(BatchFile& pipe, const std::vector<BatchFile>& files) {
    if (!pipe.namedAfter.extension().empty()) return;
    std::optional<imaging::AnimationFormat> format;
    try {
        format = imaging::SniffFormat(pipe.source);
    } catch (const imaging::ImagingError&) {
        return;  // the engine says why
    }
    if (!format) return;
    const char* extension = *format == imaging::AnimationFormat::Gif    ? ".gif"
                            : *format == imaging::AnimationFormat::Apng ? ".png"
                                                                        : ".webp";
    fs::path output = pipe.output;
    output += extension;
    const fs::path taken = output.lexically_normal();
    for (const BatchFile& other : files)
        if (&other != &pipe && (other.output.lexically_normal() == taken ||
                                imaging::PathFromUtf8(other.name).lexically_normal() == taken))
            return;
    pipe.namedAfter += extension;
    pipe.output = std::move(output);
}

// A pipe given as FILE is read to its end the way standard input is, in the
// order given, each output named after the pipe's name, within the file's
// limits (its time limit counts from the start of the reading). False when
// a signal stopped the reading.
bool SpoolPipes(std::vector<BatchFile>& files, const SpoolLimits& limits, Spools& spools) {
    for (BatchFile& file : files) {
        if (!file.fromPipe || !file.refusal.empty()) continue;
        try {
            spools.pipes.emplace_back(common::GetTempDirectory(), StopFlag(), file.source, limits);
            file.namedAfter = file.source;
            file.source = spools.pipes.back().Path();
            file.readTime = spools.pipes.back().ReadTime();
            NameAfterContent(file, files);
        } catch (const std::system_error& e) {
            if (StopSignal() != 0) return false;
            file.refusal = e.code().message();
        } catch (const imaging::ImagingError& e) {
            file.refusal = e.what();
        }
    }
    return true;
}

// Standard input is read to its end before any work starts: the decoder
// reads the file twice, and nothing goes to standard output before the
// result is complete. False when a signal stopped the reading.
bool SpoolStandardInput(std::vector<BatchFile>& files, const SpoolLimits& limits, Spools& spools) {
    for (BatchFile& file : files) {
        if (!file.toStandardOutput) continue;
        try {
            const fs::path tempFolder = common::GetTempDirectory();
            spools.standardInput.emplace(tempFolder, StopFlag(), limits);
            spools.resultFolder.emplace(tempFolder, imaging::PrivateNames::kFolderPrefix);
            file.source = spools.standardInput->Path();
            file.readTime = spools.standardInput->ReadTime();
            file.outputFolder = spools.resultFolder->Path();
        } catch (const std::system_error& e) {
            if (StopSignal() != 0) return false;
            file.refusal = e.what();
        } catch (const imaging::ImagingError& e) {
            file.refusal = e.what();
        }
    }
    return true;
}

// Runs the batch with its report on standard error: a bar on a terminal,
// lines elsewhere, errors only with --quiet.
std::vector<FileOutcome> RunReported(const std::vector<BatchFile>& files, const CliOptions& options) {
    const ReportStyle style = options.quiet               ? ReportStyle::Quiet
                              : StandardErrorIsTerminal() ? ReportStyle::Bar
                                                          : ReportStyle::Lines;
    if (style == ReportStyle::Bar) InstallResizeSignal();
    ProgressReport report(files, style, stderr, StandardErrorColumns, TakeResized, options.order);
    report.SetVerbose(options.verbose);
    BatchSettings settings;
    settings.order = options.order;
    settings.jobs = options.jobs > 0 ? options.jobs : CoreCount();
    settings.limits = options.limits;
    settings.input = options.input;
    settings.writing = options.writing;
    settings.span = options.span;
    settings.spanShownAs = options.spanShownAs;
    std::vector<FileOutcome> outcomes =
        RunBatch(files, settings, report, StopFlag(), [&report] { report.Tick(); });
    // A closed standard output ends the run quietly, as SIGPIPE would.
    report.Finish(StopSignal() != 0 && StopSignal() != imaging::kPipeSignal);
    return outcomes;
}

int ExitStatus(const std::vector<FileOutcome>& outcomes) {
    // A reader that went away ends the program the way it would end a filter
    // that does not catch SIGPIPE: quietly.
    const auto pipeClosed = [](const FileOutcome& o) { return o.status == FileStatus::PipeClosed; };
    if (StopSignal() == 0 && std::any_of(outcomes.begin(), outcomes.end(), pipeClosed)) RequestStop(imaging::kPipeSignal);
    const auto failed = [](const FileOutcome& o) {
        return o.status != FileStatus::Done && o.status != FileStatus::Skipped;
    };
    return std::any_of(outcomes.begin(), outcomes.end(), failed) ? 1 : 0;
}

}  // namespace

int Main(const std::vector<std::string>& args) {
    const ParsedCommandLine parsed = ParseCommandLine(args);
    if (!parsed.error.empty()) return UsageError(parsed.error);
    const CliOptions& options = parsed.options;
    if (options.help) {
        imaging::WriteText(stdout, UsageText());
        return FinishStandardOutput();
    }
    if (options.version) {
        PrintVersion();
        return FinishStandardOutput();
    }
    if (const std::string refusal = RefusalBeforeWork(options); !refusal.empty()) return UsageError(refusal);

    if (options.maxMemory)
        imaging::MemoryBudget::Process().SetTotal(static_cast<std::size_t>(
            std::min<std::uint64_t>(*options.maxMemory, std::numeric_limits<std::size_t>::max())));
    InstallStopSignals();
    std::optional<fs::path> outputDir;
    if (options.outputDir) outputDir = imaging::PathFromUtf8(*options.outputDir);
    std::vector<BatchFile> files = PlanBatch(options.files, outputDir, options.order, {true, options.force});
    Spools spools;
    const SpoolLimits spoolLimits{options.input, options.limits.maxTime, options.limits.maxTimeShownAs};
    if (!SpoolPipes(files, spoolLimits, spools) || !SpoolStandardInput(files, spoolLimits, spools)) return 1;
    return ExitStatus(RunReported(files, options));
}

}  // namespace cli
