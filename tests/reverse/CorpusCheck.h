// The public corpora as test cases, and the independent checker's verdict on
// one output read the way every corpus test reads it.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "reverse/ReverseEngine.h"

namespace enginetest {

// A dithered frame of more than 256 colours: mean channel error allowed.
constexpr double kHighColourMeanError = 4.0;

// Every .gif of the corpora, sorted; one empty path when there is no corpus
// (a placeholder case that reports the skip).
std::vector<std::filesystem::path> CorpusFiles();
// "suite_name" with only letters, digits and underscores; "NoCorpus" for the placeholder.
std::string CorpusCaseName(const std::filesystem::path& file);

// Whether any composed frame of the file has more than 256 colours.
bool HasHighColourFrame(const std::filesystem::path& file);

// check-reversal.py on output (frames in order's sequence). Frames of more
// than 256 colours are judged by their mean error; a source the reference
// decoder cannot read, or reads differently from browsers, is reported and
// passes. Passes with a note when the checker cannot run here.
::testing::AssertionResult CheckerAgrees(const std::filesystem::path& source,
                                         const std::filesystem::path& output, reverse::FrameOrder order);

}  // namespace enginetest
