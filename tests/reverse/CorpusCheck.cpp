/*
 * Turns a folder tree of GIFs into test cases and judges one output by the line of text and exit
 * status of an external Python checker. Each case carries a view, looked up by the file's place in
 * the tree, that says how much of the checker's verdict can be expected to hold. The verdict is
 * then read by searching that line for fixed phrases, so the wording here and in the script must
 * stay in step. Sources with more than 256 colours in a frame take a separate path, where a bound
 * on the mean error replaces exact pixels.
 */
#include "CorpusCheck.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <initializer_list>

#include "EngineFixture.h"
#include "imaging/gifread/GifDecoder.h"
#include "support/ReversalChecker.h"
#include "support/TestSupport.h"

namespace enginetest {

namespace fs = std::filesystem;

namespace {

// The corpus files whose source the reference decoder cannot read as ours
// does, by their place in the corpora (why: CheckerView); every other file
// must pass every check.
struct CheckerException {
    // Relative to the test data folder, with forward slashes on every platform; it is compared
    // whole, not as a prefix.
    const char* file;
    CheckerView view;
};
// A file that moves or is renamed falls back to CheckerView::Whole until its entry here follows.
// An entry that is no longer needed makes CheckerAgrees fail, so the list cannot go stale
// unnoticed.
constexpr CheckerException kCheckerExceptions[] = {
    {"gif-decoder-suite/image-zero-height.gif", CheckerView::NoSourceFrame},
    {"gif-decoder-suite/image-zero-size.gif", CheckerView::NoSourceFrame},
    {"gif-decoder-suite/image-zero-width.gif", CheckerView::NoSourceFrame},
    {"gif-decoder-suite/max-codes.gif", CheckerView::NoSourceFrame},
    {"gif-decoder-suite/no-data.gif", CheckerView::NoSourceFrame},
    {"gif-decoder-suite/overflow-codes-max.gif", CheckerView::NoSourceFrame},
    {"gif-decoder-suite/overflow-codes.gif", CheckerView::NoSourceFrame},
    {"gif-decoder-suite/invalid-colors.gif", CheckerView::OtherPixels},
};

CheckerView CheckerViewOf(const fs::path& file) {
    // Worked out from the path text alone, without touching the disk.
    const std::string place = file.lexically_relative(testsupport::TestDataDir()).generic_string();
    for (const CheckerException& exception : kCheckerExceptions)
        if (place == exception.file) return exception.view;
    return CheckerView::Whole;
}

// The first of parts the checker's line lacks; nullptr when it has them all.
const char* MissingPart(const std::string& line, std::initializer_list<const char*> parts) {
    for (const char* part : parts)
        if (line.find(part) == std::string::npos) return part;
    return nullptr;
}

}  // namespace

void PrintTo(const CorpusFile& file, std::ostream* os) { *os << file.path; }

std::vector<CorpusFile> CorpusFiles() {
    std::vector<CorpusFile> files;
    std::error_code error;
    // With the error code, a missing folder gives an empty walk instead of an exception, which
    // leads to the placeholder below.
    for (const auto& item : fs::recursive_directory_iterator(testsupport::TestDataDir(), error))
        if (item.is_regular_file() && item.path().extension() == ".gif")
            files.push_back({item.path(), CheckerViewOf(item.path())});
    // Directory order is unspecified; sorting keeps the cases in the same order from run to run.
    std::sort(files.begin(), files.end(),
              [](const CorpusFile& a, const CorpusFile& b) { return a.path < b.path; });
    // An empty list would generate no test at all, and nothing would say that the corpora are
    // missing.
    if (files.empty()) files.emplace_back();
    return files;
}

std::string CorpusCaseName(const fs::path& file) {
    if (file.empty()) return "NoCorpus";
    // gif-decoder-suite/max-codes.gif becomes gif_decoder_suite_max_codes. GoogleTest needs unique
    // names, so files in one folder must differ by more than punctuation.
    std::string name = file.parent_path().filename().string() + "_" + file.stem().string();
    for (char& c : name)
        if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
    return name;
}

bool HasHighColourFrame(const fs::path& file) {
    imaging::GifDecoder decoder(file);
    const std::uint32_t frames = decoder.GetFrameCount(imaging::FrameDimensionTime);
    // A frame that does not decode is passed over, not counted as high colour. The walk ends at
    // the first frame that qualifies.
    for (std::uint32_t i = 0; i < frames; ++i)
        if (!testsupport::ErrorOf([&] { decoder.SelectActiveFrame(imaging::FrameDimensionTime, i); }) &&
            ColourCount(decoder.ActiveFrame()) > 256)
            return true;
    return false;
}

std::string CheckerMissing() {
    if (testsupport::HaveReversalChecker()) return {};
    // Tells the two reasons apart: the script itself is absent, or it is there and something it
    // needs to run is not.
    const fs::path checker = testsupport::ToolsDir() / "check-reversal.py";
    if (!fs::exists(checker)) return "independent check skipped: no " + checker.string();
    return "independent check skipped: python3 with numpy, or cc, is missing";
}

::testing::AssertionResult CheckerAgrees(const fs::path& source, const fs::path& output,
                                         reverse::FrameOrder order, CheckerView view) {
    if (const std::string missing = CheckerMissing(); !missing.empty())
        return ::testing::AssertionFailure() << missing;
    const bool boomerang = order == reverse::FrameOrder::Boomerang;
    const testsupport::CheckerVerdict checked = testsupport::RunReversalChecker(source, output, boomerang);
    const char* const delays = boomerang ? "delays_match True" : "delays_reversed True";
    const char* const loop = "loop 0 loop_first True";
    // The leading text pins the number to exactly zero: a bare search for "0->" would also match a
    // source of 10 frames.
    const bool readsSource = checked.line.find(": frames 0->") == std::string::npos;
    switch (view) {
        case CheckerView::NoSourceFrame:
            // The exception has to prove itself first. With no source frames there are no delays
            // to compare, so only the looping is then required.
            if (readsSource)
                return ::testing::AssertionFailure()
                       << "the reference decoder reads this source now; expect every check: " << checked.line;
            if (const char* part = MissingPart(checked.line, {loop}))
                return ::testing::AssertionFailure() << "no '" << part << "' in: " << checked.line;
            std::printf("independent check of the looping only, the reference decoder reads no frame: %s",
                        checked.line.c_str());
            return ::testing::AssertionSuccess();
        case CheckerView::OtherPixels:
            // Status 0 means that every check passed, pixels included, so the file no longer
            // belongs among the exceptions.
            if (checked.status == 0)
                return ::testing::AssertionFailure()
                       << "the decoders read this source alike now; expect every check: " << checked.line;
            if (const char* part = MissingPart(checked.line, {delays, loop}))
                return ::testing::AssertionFailure() << "no '" << part << "' in: " << checked.line;
            std::printf(
                "independent check of all but the pixels, the decoders read the source differently: %s",
                checked.line.c_str());
            return ::testing::AssertionSuccess();
        case CheckerView::Whole:
            break;
    }
    if (!HasHighColourFrame(source)) {
        if (checked.status == 0) return ::testing::AssertionSuccess();
        return ::testing::AssertionFailure() << checked.line;
    }
    // The checker demands exact frames; a reduced high-colour frame is judged by
    // its mean error here, and everything else must hold.
    if (const char* part = MissingPart(checked.line, {delays, loop}))
        return ::testing::AssertionFailure() << "no '" << part << "' in: " << checked.line;
    const std::size_t at = checked.line.find("meanerr ");
    if (at == std::string::npos) return ::testing::AssertionFailure() << "no mean error in: " << checked.line;
    // The 8 is the length of "meanerr " with its space; stod then reads the number and stops at
    // the first character that is not part of it.
    const double meanError = std::stod(checked.line.substr(at + 8));
    if (meanError > kHighColourMeanError)
        return ::testing::AssertionFailure() << "mean error " << meanError << ", want at most "
                                             << kHighColourMeanError << ": " << checked.line;
    return ::testing::AssertionSuccess();
}

}  // namespace enginetest
