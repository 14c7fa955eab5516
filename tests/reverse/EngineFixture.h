// Shared pieces of the engine tests: a private temporary folder, fixture GIFs,
// an independent reading of a GIF's blocks, and the "is the reversal of" check.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "ScriptedHost.h"
#include "imaging/base/Bitmap.h"
#include "reverse/ReverseEngine.h"
#include "support/GifLayout.h"
#include "support/Pictures.h"
#include "support/TestSupport.h"

namespace enginetest {

// Every test gets its own temporary folder (what GetTempDirectory reports, via
// TMPDIR) and a folder for sources and outputs.
class EngineTest : public ::testing::Test {
protected:
    EngineTest();
    ~EngineTest() override;

    std::filesystem::path Write(const std::string& name, const testsupport::GifRecipe& gifRecipe);
    std::filesystem::path TempPng() const { return tempFolder_.Path() / "temp.png"; }
    const std::filesystem::path& TempFolder() const { return tempFolder_.Path(); }
    const std::filesystem::path& Files() const { return files_.Path(); }

    testsupport::TempDir tempFolder_;
    std::optional<std::string> oldTmpdir_;
    testsupport::TempDir files_;
    reverse::ReverseEngine engine;
    ScriptedHost host;
};

// What stands in an output folder before a run: a failed or cancelled run
// must leave it as it was.
inline const std::vector<std::uint8_t> kEarlierOutput{'e', 'a', 'r', 'l', 'i', 'e', 'r'};

// frames solid frames of width x height, frame i in colour i (all different up
// to 256) with a marker pixel, and delay 10 + i.
testsupport::GifRecipe NumberedGif(int frames, int width = 4, int height = 3);
// frames of width x height noise (the same every call): each frame file stays
// small, the whole GIF does not.
testsupport::GifRecipe NoiseGif(int frames, int width, int height);

using testsupport::GifLayout;
using testsupport::ReadGifLayout;

using testsupport::MeanError;
using testsupport::SamePicture;
// Number of distinct colours, every fully transparent pixel counted as one colour; stops at limit + 1.
std::size_t ColourCount(const imaging::Bitmap& picture, std::size_t limit = 256);

// output decodes to the frames of source last to first (exactly, or within
// meanErrorBound for frames of more than 256 colours), with the delays
// reversed and a looping extension of count 0 before the first image.
::testing::AssertionResult IsReversalOf(const std::filesystem::path& source,
                                        const std::filesystem::path& output, double meanErrorBound = 0.0);
// The same for any frame order: output frame k is source frame SourceFrameOf(k).
::testing::AssertionResult IsInFrameOrderOf(const std::filesystem::path& source,
                                            const std::filesystem::path& output, reverse::FrameOrder order,
                                            double meanErrorBound = 0.0);

// Every name in folder, sorted.
std::vector<std::string> NamesIn(const std::filesystem::path& folder);
// Names in folder other than the ones expected: what a call left behind.
std::vector<std::string> Leftovers(const std::filesystem::path& folder,
                                   const std::vector<std::string>& expected);

}  // namespace enginetest
