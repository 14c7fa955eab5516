// What the tests running zintaro-cli as a child process share: its folders and a few helpers.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "CliChild.h"
#include "reverse/EngineFixture.h"
#include "support/TestSupport.h"

namespace clitest {

// The engine tests' fixtures and checks, which the command line's tests use too.
namespace fs = std::filesystem;
using enginetest::IsInFrameOrderOf;
using enginetest::IsReversalOf;
using enginetest::Leftovers;
using enginetest::NumberedGif;
using reverse::FrameOrder;
using testsupport::ReadFile;

std::string Text(const std::vector<std::uint8_t>& bytes);

bool Contains(const std::string& text, const std::string& part);

// How long a test waits for what should come at once before it takes the
// program for hung; never a measure of speed.
constexpr std::chrono::seconds kHangGuard{20};

// Frames that change every pixel in many colours: slow enough to be stopped part-way.
testsupport::GifRecipe BusyGif(int frames);

// Reads the child's messages until until(err) holds, asked every few
// milliseconds; false when the child ended or the guard passed first.
bool ReadErrorUntilGuard(Child& child, const std::function<bool(const std::string&)>& until);

class CliTest : public ::testing::Test {
protected:
    std::filesystem::path Write(const std::string& name, const testsupport::GifRecipe& gifRecipe);
    const std::filesystem::path& Files() const { return files_.Path(); }
    const std::filesystem::path& TempFolder() const { return temp_.Path(); }

    // Started in the files' folder, with a temporary folder of its own.
    ChildOptions Options() const;
    ChildResult Run(const std::vector<std::string>& args) const { return RunCli(args, Options()); }

    testsupport::TempDir temp_;
    testsupport::TempDir files_;
};

}  // namespace clitest
