// The public corpora as test cases, and the independent checker's verdict on
// one output read the way every corpus test reads it.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <ostream>
#include <string>
#include <vector>

#include "reverse/ReverseEngine.h"

namespace enginetest {

// A dithered frame of more than 256 colours: mean channel error allowed.
constexpr double kHighColourMeanError = 4.0;

// What the independent checker's reference decoder makes of a corpus source,
// and so what its verdict on the output must say.
enum class CheckerView {
    Whole,  // it reads the source as our decoder does: every check holds
    // giflib, beneath it, refuses a damaged source that browsers (and our
    // decoder) show: it reads no source frame, and the output loops forever.
    NoSourceFrame,
    // A colour index beyond the colour table: the reference decoder paints it
    // opaque black, our decoder leaves the pixel transparent (the decoder
    // suite expects no frame at all). All but the pixels hold.
    OtherPixels,
};

// One case of the corpus tests.
struct CorpusFile {
    std::filesystem::path path;  // empty: the placeholder case that reports there is no corpus
    CheckerView checker = CheckerView::Whole;
};
void PrintTo(const CorpusFile& file, std::ostream* os);

// Every .gif of the corpora, sorted, each with what the checker can say of
// it; one empty path when there is no corpus (a placeholder case that
// reports the skip).
std::vector<CorpusFile> CorpusFiles();
// "suite_name" with only letters, digits and underscores; "NoCorpus" for the placeholder.
std::string CorpusCaseName(const std::filesystem::path& file);

// Whether any composed frame of the file has more than 256 colours.
bool HasHighColourFrame(const std::filesystem::path& file);

// check-reversal.py on output (frames in order's sequence), its verdict read
// as view says. Frames of more than 256 colours are judged by their mean
// error. Fails when the checker cannot run here: callers skip first, as
// EXPECT_CHECKER_AGREES does.
::testing::AssertionResult CheckerAgrees(const std::filesystem::path& source,
                                         const std::filesystem::path& output, reverse::FrameOrder order,
                                         CheckerView view = CheckerView::Whole);

// Why the checker cannot run here (empty when it can).
std::string CheckerMissing();

}  // namespace enginetest

// EXPECT_TRUE(CheckerAgrees(...)) where the checker can run; elsewhere the
// rest of the test is skipped, said why, so a missing checker never passes.
// Put it last in a test.
#define EXPECT_CHECKER_AGREES(source, output, order, view)                                \
    do {                                                                                  \
        if (const std::string missing = ::enginetest::CheckerMissing(); !missing.empty()) \
            GTEST_SKIP() << missing;                                                      \
        EXPECT_TRUE(::enginetest::CheckerAgrees((source), (output), (order), (view)));    \
    } while (false)
