// ReverseGIF on one file: the result, the progress lines, the output file, and
// the intermediate frame file in the temporary folder.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <map>
#include <optional>
#include <random>
#include <system_error>
#include <tuple>

#include "EngineFixture.h"
#include "imaging/png/FramePngLayout.h"
#include "imaging/gifread/GifDecoder.h"
#include "imaging/files/PlatformFiles.h"
#include "imaging/png/PngCodec.h"
#include "reverse/RunTexts.h"

namespace enginetest {
namespace {

namespace fs = std::filesystem;
using imaging::ErrorCode;
using Outcome = reverse::ReverseOutcome;
using testsupport::ReadFile;
using testsupport::WriteFile;

// Picture of one composed source frame, through our decoder.
imaging::Bitmap SourceFrame(const fs::path& source, std::uint32_t index) {
    imaging::GifDecoder decoder(source);
    EXPECT_NO_THROW(decoder.SelectActiveFrame(imaging::FrameDimensionTime, index));
    return decoder.ActiveFrame();
}

class ReverseGifTest : public EngineTest {};

struct SingleFileCase {
    const char* name;
    const char* sourceName;
    int frames;                   // 0: a file that is not a GIF at all
    bool earlierOutput;           // a file named like the output exists already
    int cancelAfterFrame;  // a cancel is clicked once this many frames are done; -1 for none
    reverse::ReverseOutcome outcome;
    int lastDone;  // the frames done last reported; -1 when it depends on where the cancel lands
};
void PrintTo(const SingleFileCase& c, std::ostream* os) { *os << c.name; }

class SingleFileTest : public ReverseGifTest, public ::testing::WithParamInterface<SingleFileCase> {};

TEST_P(SingleFileTest, ReversesOneFile) {
    const SingleFileCase& c = GetParam();
    fs::path source = Files() / c.sourceName;
    if (c.frames > 0)
        source = Write(c.sourceName, NumberedGif(c.frames));
    else
        WriteFile(source, {'n', 'o', 't', ' ', 'a', ' ', 'g', 'i', 'f'});
    const fs::path output = Files() / (std::string("Reverse-") + c.sourceName);
    if (c.earlierOutput) WriteFile(output, kEarlierOutput);
    if (c.cancelAfterFrame >= 0)
        host.WhenFrame(static_cast<std::uint32_t>(c.cancelAfterFrame), [this] { engine.SetCancelled(true); });
    const auto sourceBytes = ReadFile(source);

    const reverse::ReverseResult result = engine.ReverseGIF(host, source, Files());

    const auto frames = static_cast<std::uint32_t>(c.frames);
    EXPECT_EQ(result.outcome, c.outcome) << result.Reason();
    EXPECT_EQ(result.frames, frames);
    EXPECT_EQ(engine.Frames(), frames);
    ASSERT_FALSE(host.frameCounts.empty());
    EXPECT_EQ(host.frameCounts.front(), (FrameCount{0, frames}));
    if (c.lastDone >= 0) {
        EXPECT_EQ(host.LastCount(), (FrameCount{static_cast<std::uint32_t>(c.lastDone), frames}));
    }
    if (c.outcome == reverse::ReverseOutcome::Written) {
        EXPECT_EQ(result.output, output);
        EXPECT_TRUE(IsReversalOf(source, output));
        // temp.png is left holding the last frame handled: source frame 0.
        EXPECT_TRUE(SamePicture(imaging::ReadPng(TempPng()), SourceFrame(source, 0)));
    } else if (c.earlierOutput) {
        EXPECT_EQ(ReadFile(output), kEarlierOutput);
    } else {
        EXPECT_FALSE(fs::exists(output));
    }
    EXPECT_EQ(ReadFile(source), sourceBytes);
    // No partial output and no private frame file stays behind.
    EXPECT_EQ(Leftovers(Files(), {source.filename().string(), output.filename().string()}),
              std::vector<std::string>{});
    EXPECT_EQ(Leftovers(TempFolder(), {"temp.png"}), std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SingleFileTest,
    ::testing::Values(
        SingleFileCase{"SingleFrameStillLoops", "one.gif", 1, false, -1, Outcome::Written, 1},
        SingleFileCase{"TwelveFramesLastFirst", "wave.gif", 12, false, -1, Outcome::Written, 12},
        SingleFileCase{"UndecodableSourceWritesNothing", "broken.gif", 0, false, -1, Outcome::Failed, 0},
        SingleFileCase{"ReplacesAnEarlierOutput", "wave.gif", 12, true, -1, Outcome::Written, 12},
        SingleFileCase{"ReverseOfAReversedFile", "Reverse-wave.gif", 5, false, -1, Outcome::Written, 5},
        SingleFileCase{"CancelMidFileWritesNothing", "wave.gif", 12, true, 3, Outcome::Cancelled, -1}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ReverseGifTest, UndecodableSourceSaysWhy) {
    const fs::path source = Files() / "text.gif";
    WriteFile(source, {'h', 'e', 'l', 'l', 'o', ' ', 'w', 'o', 'r', 'l', 'd'});
    const reverse::ReverseResult result = engine.ReverseGIF(host, source, Files());
    EXPECT_FALSE(result);
    ASSERT_TRUE(result.error);
    EXPECT_EQ(result.error->code, ErrorCode::NotGif);
    EXPECT_EQ(result.Reason(), imaging::Describe(*result.error));
}

TEST_F(ReverseGifTest, ProgressLinesCountFramesAfterMessagesAreHandled) {
    const fs::path source = Write("three.gif", NumberedGif(3));
    ASSERT_TRUE(engine.ReverseGIF(host, source, Files()));
    EXPECT_EQ(host.frameCounts, (std::vector<FrameCount>{{0, 3}, {1, 3}, {2, 3}, {3, 3}}));
    // Messages are handled after every frame, before its line is written.
    for (std::size_t i = 1; i < host.calls.size(); ++i)
        if (host.calls[i] == "frame" && i > 1) {
            EXPECT_EQ(host.calls[i - 1], "messages") << "call " << i;
        }
    EXPECT_GE(host.processMessagesCalls, 3);
}

TEST_F(ReverseGifTest, KeepsDelaysAndTransparency) {
    testsupport::GifRecipe gifRecipe;
    gifRecipe.width = 6;
    gifRecipe.height = 4;
    gifRecipe.globalPalette = {0x000000, 0xFF0000, 0x00FF00, 0x0000FF};
    testsupport::FrameRecipe base;
    base.width = 6;
    base.height = 4;
    base.indices = {0, 1, 1, 2, 2, 0, 1, 0, 3, 3, 0, 1, 2, 2, 0, 0, 1, 1, 3, 0, 1, 2, 0, 3};
    base.transparentIndex = 0;
    base.disposal = 1;
    base.delay = 0;
    testsupport::FrameRecipe cleared;
    cleared.left = 1;
    cleared.top = 1;
    cleared.width = 3;
    cleared.height = 2;
    cleared.indices = {0, 2, 2, 3, 0, 1};
    cleared.transparentIndex = 0;
    cleared.disposal = 2;  // its rectangle turns transparent afterwards
    cleared.delay = 7;
    testsupport::FrameRecipe restored;
    restored.left = 4;
    restored.top = 2;
    restored.width = 2;
    restored.height = 2;
    restored.indices = {3, 3, 3, 0};
    restored.transparentIndex = 0;
    restored.disposal = 3;
    restored.delay = 65535;
    testsupport::FrameRecipe empty = testsupport::SolidFrame(6, 4, 0, 3);
    empty.transparentIndex = 0;
    empty.disposal = 2;
    gifRecipe.frames = {base, cleared, restored, empty, base};
    const fs::path source = Write("clear.gif", gifRecipe);

    ASSERT_TRUE(engine.ReverseGIF(host, source, Files()));
    const fs::path output = Files() / "Reverse-clear.gif";
    EXPECT_TRUE(IsReversalOf(source, output));
    EXPECT_EQ(ReadGifLayout(ReadFile(output)).delays, (std::vector<int>{0, 3, 65535, 7, 0}));
    imaging::GifDecoder decoded(output);
    ASSERT_NO_THROW(decoded.SelectActiveFrame(imaging::FrameDimensionTime, 0));
    EXPECT_EQ(testsupport::PixelAt(decoded.ActiveFrame(), 0, 0) & 0xFF, 0u)
        << "transparent pixel became opaque";
}

// A frame whose private file cannot be written, or is spoiled before it is read
// back, fails the file; the picture temp.png still holds is never used instead.
struct FrameFileFault {
    const char* name;
    bool atSave;  // false: the file is spoiled after the save, before the read-back
    ErrorCode code;
};
void PrintTo(const FrameFileFault& c, std::ostream* os) { *os << c.name; }

class FrameFileFaultTest : public ReverseGifTest, public ::testing::WithParamInterface<FrameFileFault> {};

TEST_P(FrameFileFaultTest, FailsTheFileInsteadOfAppendingAStaleFrame) {
    const fs::path source = Write("wave.gif", NumberedGif(12));
    int frames = 0;
    auto spoil = [&frames](const fs::path& frameFile) {
        if (++frames != 3) return;
        fs::remove(frameFile);
        if (GetParam().atSave)
            fs::create_directory(frameFile);  // nothing can write a picture into a folder
        else
            WriteFile(frameFile, {'n', 'o', 'p', 'e'});
    };
    reverse::FrameFileHooks hooks;
    (GetParam().atSave ? hooks.beforeSave : hooks.beforeReadBack) = spoil;
    engine.SetFrameFileHooks(hooks);

    const reverse::ReverseResult result = engine.ReverseGIF(host, source, Files());

    EXPECT_FALSE(result);
    ASSERT_TRUE(result.error);
    EXPECT_EQ(result.error->code, GetParam().code) << result.Reason();
    if (GetParam().atSave) {
        // The system's reason travels with it: nothing can write into a folder.
        EXPECT_EQ(result.error->system, std::errc::is_a_directory) << result.Reason();
    } else {
        // What the read-back found: the file is no PNG.
        ASSERT_TRUE(result.error->cause);
        EXPECT_EQ(result.error->cause->code, ErrorCode::ReadFailed);
        ASSERT_TRUE(result.error->cause->cause);
        EXPECT_EQ(result.error->cause->cause->code, ErrorCode::NotPng);
    }
    EXPECT_FALSE(fs::exists(Files() / "Reverse-wave.gif"));
    EXPECT_EQ(host.LastCount(), (FrameCount{2, 12}));
    // temp.png holds the second frame handled (source frame 10): exactly the
    // stale picture the third frame must not pick up.
    EXPECT_TRUE(SamePicture(imaging::ReadPng(TempPng()), SourceFrame(source, 10)));
    EXPECT_EQ(Leftovers(TempFolder(), {"temp.png"}), std::vector<std::string>{});
    EXPECT_EQ(Leftovers(Files(), {"wave.gif"}), std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(Faults, FrameFileFaultTest,
                         ::testing::Values(FrameFileFault{"SaveFails", true, ErrorCode::FrameWrite},
                                           FrameFileFault{"ReadBackFails", false, ErrorCode::FrameReadBack}),
                         [](const auto& info) { return std::string(info.param.name); });

// A screen with a small change per frame: each frame file is rewritten
// only where it differs from its frame and read back only where the frame
// differs from the one before; the first frame of each file is written
// whole and the first read is whole. One pixel of a 1024 x 1024 screen costs
// a few bands of rows, not the megabyte of the whole file.
// A screen of one colour, then a dot per frame in its upper half.
testsupport::GifRecipe DotsOnAScreen(int width, int height, int dots) {
    testsupport::GifRecipe gifRecipe;
    gifRecipe.width = width;
    gifRecipe.height = height;
    gifRecipe.globalPalette = {0x102030, 0xFF0000, 0x00FF00, 0x0000FF};
    gifRecipe.frames.push_back(testsupport::SolidFrame(width, height, 0));
    std::mt19937 rng(7);
    for (int i = 0; i < dots; ++i) {
        testsupport::FrameRecipe dot;
        dot.left = static_cast<int>(rng() % static_cast<unsigned>(width));
        dot.top = static_cast<int>(rng() % static_cast<unsigned>(height / 2));
        dot.indices = {static_cast<std::uint8_t>(1 + i % 3)};
        gifRecipe.frames.push_back(dot);
    }
    return gifRecipe;
}

TEST_F(ReverseGifTest, FrameFileWorkFollowsWhatChanged) {
    const fs::path source = Write("dots.gif", DotsOnAScreen(1024, 1024, 9));
    struct Count {
        std::uint64_t written = 0;
        std::uint64_t read = 0;
    };
    std::map<std::uint64_t, Count> files;  // what each frame file had done at its last frame
    std::vector<Count> frames;             // what each frame cost
    reverse::FrameFileHooks hooks;
    hooks.afterReadBack = [&](const imaging::FrameFile& file) {
        Count& last = files[file.Identity()];
        frames.push_back({file.BytesWritten() - last.written, file.BytesRead() - last.read});
        last = {file.BytesWritten(), file.BytesRead()};
    };
    engine.SetFrameFileHooks(hooks);

    ASSERT_TRUE(engine.ReverseGIF(host, source, Files()));

    EXPECT_TRUE(IsReversalOf(source, Files() / "Reverse-dots.gif"));
    ASSERT_EQ(frames.size(), 10u);
    const std::uint64_t whole = 1024 * 1025;
    EXPECT_GT(frames[0].written, whole);
    EXPECT_GT(frames[0].read, whole);
    EXPECT_GT(frames[1].written, whole);
    EXPECT_LT(frames[1].read, 20u * 1024);
    for (std::size_t k = 2; k < frames.size(); ++k) {
        SCOPED_TRACE("frame " + std::to_string(k));
        EXPECT_LT(frames[k].written, 32u * 1024);
        EXPECT_LT(frames[k].read, 20u * 1024);
    }
    // temp.png is the first source frame, whole and valid.
    EXPECT_TRUE(SamePicture(imaging::ReadPng(TempPng()), SourceFrame(source, 0)));
}

// A hook lets go of the frame file before the read-back: the file is then
// read whole, so damage anywhere in it is found, even in rows that did not
// change since the frame before.
TEST_F(ReverseGifTest, FrameFileLetGoOfIsReadWhole) {
    const fs::path source = Write("dots.gif", DotsOnAScreen(300, 250, 6));
    int frames = 0;
    reverse::FrameFileHooks hooks;
    hooks.beforeReadBack = [&frames](const fs::path& frameFile) {
        if (++frames != 4) return;
        // The stored block header of the first row of the last band, in
        // the lower half where no dot is.
        std::vector<std::uint8_t> bytes = ReadFile(frameFile);
        const imaging::FramePngLayout layout(300, 250);
        const std::size_t at = static_cast<std::size_t>(
            layout.BandOffset(layout.bandCount - 1, imaging::FramePngLayout::kFixedHeadBytes));
        bytes.at(at + 8 + 1) ^= 1;
        WriteFile(frameFile, bytes);
    };
    engine.SetFrameFileHooks(hooks);

    const reverse::ReverseResult result = engine.ReverseGIF(host, source, Files());

    ASSERT_FALSE(result);
    ASSERT_TRUE(result.error);
    EXPECT_EQ(result.error->code, ErrorCode::FrameReadBack) << result.Reason();
    EXPECT_EQ(host.LastCount(), (FrameCount{3, 7})) << result.Reason();
}

TEST_F(ReverseGifTest, StaleTempPngOfAnEarlierRunIsNeverUsed) {
    const fs::path source = Write("wave.gif", NumberedGif(4));
    imaging::Bitmap red(4, 3);
    for (std::size_t i = 0; i < red.ByteSize(); i += 4) {
        red.Data()[i] = 255;
        red.Data()[i + 3] = 255;
    }
    imaging::WritePng(TempPng(), red);
    const auto stale = ReadFile(TempPng());
    reverse::FrameFileHooks hooks;
    hooks.beforeSave = [](const fs::path& frameFile) {
        fs::remove(frameFile);
        fs::create_directory(frameFile);
    };
    engine.SetFrameFileHooks(hooks);

    EXPECT_FALSE(engine.ReverseGIF(host, source, Files()));
    EXPECT_FALSE(fs::exists(Files() / "Reverse-wave.gif"));
    EXPECT_EQ(ReadFile(TempPng()), stale);
}

// Within a folder scope the files of a run share one private folder, made
// once and gone when the scope ends; without one every file has its own.
class PrivateFolderTest : public ReverseGifTest, public ::testing::WithParamInterface<bool> {};

TEST_P(PrivateFolderTest, IsMadeOncePerScopeOrOncePerFile) {
    const bool scoped = GetParam();
    std::vector<fs::path> folders;
    reverse::FrameFileHooks hooks;
    hooks.beforeSave = [&folders](const fs::path& frameFile) {
        if (folders.empty() || folders.back() != frameFile.parent_path())
            folders.push_back(frameFile.parent_path());
    };
    engine.SetFrameFileHooks(hooks);
    const fs::path a = Write("a.gif", NumberedGif(3));
    const fs::path b = Write("b.gif", NumberedGif(2));
    const fs::path c = Write("c.gif", NumberedGif(4));
    {
        std::optional<reverse::ReverseEngine::FolderScope> scope;
        if (scoped) scope.emplace(engine);
        for (const fs::path& source : {a, b, c}) {
            ASSERT_TRUE(engine.ReverseGIF(host, source, Files()));
            EXPECT_TRUE(IsReversalOf(source, Files() / ("Reverse-" + source.filename().string())));
            EXPECT_EQ(Leftovers(TempFolder(), {"temp.png"}).size(), scoped ? 1u : 0u);
        }
    }
    EXPECT_EQ(folders.size(), scoped ? 1u : 3u);
    EXPECT_EQ(Leftovers(TempFolder(), {"temp.png"}), std::vector<std::string>{});
}

// A kept folder that disappears between two files is made again.
TEST_F(ReverseGifTest, SharedPrivateFolderRemovedMeanwhileIsMadeAgain) {
    std::vector<fs::path> folders;
    reverse::FrameFileHooks hooks;
    hooks.beforeSave = [&folders](const fs::path& frameFile) { folders.push_back(frameFile.parent_path()); };
    engine.SetFrameFileHooks(hooks);
    const fs::path source = Write("wave.gif", NumberedGif(1));
    const reverse::ReverseEngine::FolderScope scope(engine);
    ASSERT_TRUE(engine.ReverseGIF(host, source, Files()));
    ASSERT_EQ(folders.size(), 1u);
    fs::remove_all(folders.front());
    ASSERT_TRUE(engine.ReverseGIF(host, source, Files()));
    ASSERT_EQ(folders.size(), 2u);
    EXPECT_NE(folders[1], folders[0]);
    EXPECT_TRUE(fs::is_directory(folders[1]));
}

#ifndef _WIN32
// POSIX only: the umask and permission bits.
// The umask of the process for one test, put back after.
class UmaskScope {
public:
    explicit UmaskScope(mode_t mask) : old_(::umask(mask)) {}
    ~UmaskScope() { ::umask(old_); }
    UmaskScope(const UmaskScope&) = delete;
    UmaskScope& operator=(const UmaskScope&) = delete;

private:
    mode_t old_;
};

mode_t ModeOf(const fs::path& path) {
    struct stat info {};
    EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
    return info.st_mode & 07777;
}

// A new output takes the source's permission bits less the umask, as cp does
// (not the private ones of a temporary file); an output that replaces an
// earlier one keeps that one's. Both where outputs
// are written without a name and under a hidden one.
struct PermissionCase {
    const char* name;
    mode_t umask;
    mode_t source;
    std::optional<mode_t> earlierOutput;
    mode_t expected;
};
void PrintTo(const PermissionCase& c, std::ostream* os) { *os << c.name; }

class OutputPermissionTest : public ReverseGifTest,
                             public ::testing::WithParamInterface<std::tuple<PermissionCase, bool>> {};

TEST_P(OutputPermissionTest, FollowTheSourceOrTheReplacedOutput) {
    const auto& [c, unnamed] = GetParam();
    const bool oldAllow = imaging::AllowUnnamedFiles(unnamed);
    const fs::path source = Write("wave.gif", NumberedGif(3));
    fs::permissions(source, static_cast<fs::perms>(c.source), fs::perm_options::replace);
    const fs::path output = Files() / "Reverse-wave.gif";
    if (c.earlierOutput) {
        WriteFile(output, kEarlierOutput);
        fs::permissions(output, static_cast<fs::perms>(*c.earlierOutput), fs::perm_options::replace);
    }
    {
        const UmaskScope mask(c.umask);
        EXPECT_TRUE(engine.ReverseGIF(host, source, Files()));
    }
    imaging::AllowUnnamedFiles(oldAllow);

    EXPECT_TRUE(IsReversalOf(source, output));
    EXPECT_EQ(ModeOf(output), c.expected) << std::oct << ModeOf(output);
}

INSTANTIATE_TEST_SUITE_P(
    Modes, OutputPermissionTest,
    ::testing::Combine(
        ::testing::Values(PermissionCase{"Private022", 022, 0600, std::nullopt, 0600},
                          PermissionCase{"Readable022", 022, 0644, std::nullopt, 0644},
                          PermissionCase{"GroupWritable022", 022, 0664, std::nullopt, 0644},
                          PermissionCase{"GroupWritable002", 002, 0664, std::nullopt, 0664},
                          PermissionCase{"Readable002", 002, 0644, std::nullopt, 0644},
                          PermissionCase{"Readable077", 077, 0644, std::nullopt, 0600},
                          PermissionCase{"Private077", 077, 0600, std::nullopt, 0600},
                          PermissionCase{"Replaced0640Under022", 022, 0644, 0640, 0640},
                          PermissionCase{"Replaced0640Under077", 077, 0600, 0640, 0640},
                          PermissionCase{"RerunKeepsPrivate", 022, 0644, 0600, 0600}),
        ::testing::Bool()),
    [](const auto& info) {
        return std::string(std::get<0>(info.param).name) + (std::get<1>(info.param) ? "Unnamed" : "HiddenName");
    });
#endif

// Folders of the user that happen to carry a private folder's name are not
// a killed run's leftovers: a reversal leaves them as they are.
TEST_F(ReverseGifTest, UsersFoldersNamedLikePrivateOnesAreLeftAlone) {
    fs::create_directories(TempFolder() / "zintaro-backup" / "sub");
    WriteFile(TempFolder() / "zintaro-backup" / "sub" / "thesis.txt", {'t', 'e', 'x', 't'});
    const auto dayAgo = fs::file_time_type::clock::now() - std::chrono::hours(48);
    fs::last_write_time(TempFolder() / "zintaro-backup", dayAgo);
    fs::create_directory(TempFolder() / "zintaro-photos");
    WriteFile(TempFolder() / "zintaro-photos" / "lock", {});
    WriteFile(TempFolder() / "zintaro-photos" / "holiday.jpg", {'s', 'u', 'n'});
    const fs::path source = Write("wave.gif", NumberedGif(3));

    ASSERT_TRUE(engine.ReverseGIF(host, source, Files()));

    EXPECT_EQ(ReadFile(TempFolder() / "zintaro-backup" / "sub" / "thesis.txt"),
              (std::vector<std::uint8_t>{'t', 'e', 'x', 't'}));
    EXPECT_EQ(ReadFile(TempFolder() / "zintaro-photos" / "holiday.jpg"), (std::vector<std::uint8_t>{'s', 'u', 'n'}));
    EXPECT_TRUE(fs::exists(TempFolder() / "zintaro-photos" / "lock"));
    EXPECT_EQ(Leftovers(TempFolder(), {"temp.png", "zintaro-backup", "zintaro-photos"}), std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(Scopes, PrivateFolderTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Scoped" : "PerFile"; });

// A link planted at temp.png by someone else is replaced, never written through.
class PlantedLinkTest : public ReverseGifTest, public ::testing::WithParamInterface<bool> {};

TEST_P(PlantedLinkTest, TargetIsUntouched) {
    const bool targetExists = GetParam();
    const fs::path victim = Files() / "victim.txt";
    if (targetExists) WriteFile(victim, {'m', 'i', 'n', 'e'});
    fs::create_symlink(victim, TempPng());
    const fs::path source = Write("wave.gif", NumberedGif(3));

    ASSERT_TRUE(engine.ReverseGIF(host, source, Files()));

    if (targetExists)
        EXPECT_EQ(ReadFile(victim), (std::vector<std::uint8_t>{'m', 'i', 'n', 'e'}));
    else
        EXPECT_FALSE(fs::exists(fs::symlink_status(victim)));
    EXPECT_EQ(fs::symlink_status(TempPng()).type(), fs::file_type::regular);
    EXPECT_TRUE(SamePicture(imaging::ReadPng(TempPng()), SourceFrame(source, 0)));
#ifndef _WIN32
    // Frames are private: no other user can read them.
    struct stat info {};
    ASSERT_EQ(::stat(TempPng().c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0077, 0u);
#endif
    EXPECT_TRUE(IsReversalOf(source, Files() / "Reverse-wave.gif"));
}

INSTANTIATE_TEST_SUITE_P(Link, PlantedLinkTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "ToAFile" : "ToNothing"; });

TEST_F(ReverseGifTest, TempPngThatCannotBeReplacedDoesNotFailTheFrame) {
    // A folder in the way refuses the move, as another user's file in a
    // shared folder with the sticky bit would.
    fs::create_directory(TempPng());
    WriteFile(TempPng() / "keep", {'k'});
    const fs::path source = Write("wave.gif", NumberedGif(5));

    const reverse::ReverseResult result = engine.ReverseGIF(host, source, Files());

    EXPECT_TRUE(result.Written()) << result.Reason();
    EXPECT_TRUE(IsReversalOf(source, Files() / "Reverse-wave.gif"));
    EXPECT_EQ(NamesIn(TempFolder()), std::vector<std::string>{"temp.png"});
    EXPECT_EQ(NamesIn(TempPng()), std::vector<std::string>{"keep"});
}

TEST_F(ReverseGifTest, FailureWhileSavingKeepsTheEarlierOutput) {
    const testsupport::GifRecipe gifRecipe = NoiseGif(40, 64, 64);
    const fs::path source = Write("noise.gif", gifRecipe);
    const fs::path output = Files() / "Reverse-noise.gif";
    WriteFile(output, kEarlierOutput);

    reverse::ReverseResult result;
    {
        testsupport::FileSizeLimit limit(64 * 1024);
        result = engine.ReverseGIF(host, source, Files());
    }

    EXPECT_FALSE(result);
    // The reason names the file the user asked for, not the temporary one.
    ASSERT_TRUE(result.error);
    EXPECT_EQ(result.error->code, ErrorCode::WriteFailed) << result.Reason();
    EXPECT_EQ(result.error->path, output) << result.Reason();
    EXPECT_EQ(result.error->system, std::errc::file_too_large) << result.Reason();
    EXPECT_EQ(result.Reason().find(".partial"), std::string::npos) << result.Reason();
    EXPECT_EQ(host.LastCount(), (FrameCount{40, 40})) << "the failure should come while saving, after every frame";
    EXPECT_EQ(ReadFile(output), kEarlierOutput);
    EXPECT_EQ(Leftovers(Files(), {"noise.gif", "Reverse-noise.gif"}), std::vector<std::string>{});
}

struct OutputFolderCase {
    const char* name;
    const char* folder;   // relative to the test's files folder
    const char* blocker;  // what is made in the way: "file" at folder, "dir" at the output name, ""
    std::errc system;     // the system's reason, given with OutputFolderWrite
};
void PrintTo(const OutputFolderCase& c, std::ostream* os) { *os << c.name; }

class OutputFolderTest : public ReverseGifTest, public ::testing::WithParamInterface<OutputFolderCase> {};

TEST_P(OutputFolderTest, ReasonNamesTheOutputFolder) {
    const OutputFolderCase& c = GetParam();
    const fs::path source = Write("wave.gif", NumberedGif(2));
    const fs::path folder = Files() / c.folder;
    if (std::string(c.blocker) == "file") WriteFile(folder, {'x'});
    if (std::string(c.blocker) == "dir") {
        fs::create_directories(folder / "Reverse-wave.gif");
        WriteFile(folder / "Reverse-wave.gif" / "inside", {'x'});
    }

    const reverse::ReverseResult result = engine.ReverseGIF(host, source, folder);

    EXPECT_FALSE(result);
    ASSERT_TRUE(result.error);
    EXPECT_EQ(result.error->code, ErrorCode::OutputFolderWrite) << result.Reason();
    EXPECT_EQ(result.error->system, c.system) << result.Reason();
    EXPECT_EQ(Leftovers(Files(), {"wave.gif", c.folder}), std::vector<std::string>{});
    if (fs::is_directory(folder)) {
        EXPECT_EQ(Leftovers(folder, {"Reverse-wave.gif"}), std::vector<std::string>{});
    }
}

INSTANTIATE_TEST_SUITE_P(
    Folders, OutputFolderTest,
    ::testing::Values(OutputFolderCase{"Missing", "gone", "", std::errc::no_such_file_or_directory},
                      OutputFolderCase{"IsAFile", "plain", "file", std::errc::not_a_directory},
                      OutputFolderCase{"OutputNameIsAFolder", "out", "dir", std::errc::is_a_directory}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ReverseGifTest, KeepsEveryFrameOfAFileWithMoreThan65535Frames) {
    constexpr int kFrames = 65537;
    testsupport::GifRecipe gifRecipe;
    gifRecipe.globalPalette = {0x000000, 0xFFFFFF, 0xFF0000, 0x00FF00};
    gifRecipe.frames.reserve(kFrames);
    for (int i = 0; i < kFrames; ++i)
        gifRecipe.frames.push_back(testsupport::SolidFrame(1, 1, static_cast<std::uint8_t>(i % 3), i % 5));
    const fs::path source = Write("long.gif", gifRecipe);

    const reverse::ReverseResult result = engine.ReverseGIF(host, source, Files());

    ASSERT_TRUE(result.Written()) << result.Reason();
    EXPECT_EQ(engine.Frames(), static_cast<std::uint32_t>(kFrames));
    EXPECT_EQ(host.frameCounts.front(), (FrameCount{0, 65537}));
    EXPECT_EQ(host.LastCount(), (FrameCount{65537, 65537}));
    const GifLayout layout = ReadGifLayout(ReadFile(Files() / "Reverse-long.gif"));
    ASSERT_EQ(layout.records.size(), static_cast<std::size_t>(kFrames));
    for (int k = 0; k < kFrames; ++k)
        if (layout.delays[static_cast<std::size_t>(k)] != (kFrames - 1 - k) % 5) {
            ADD_FAILURE() << "delay of output frame " << k;
            break;
        }
    imaging::GifDecoder decoded(Files() / "Reverse-long.gif");
    ASSERT_NO_THROW(decoded.SelectActiveFrame(imaging::FrameDimensionTime, 0));
    // Output frame 0 is source frame 65536, of colour 65536 % 3 = 1: white.
    EXPECT_EQ(testsupport::PixelAt(decoded.ActiveFrame(), 0, 0), 0xFFFFFFFFu);
}

// Counts this process's open descriptors that lead to path.
int OpenDescriptorsOf(const fs::path& path) {
    int count = 0;
    std::error_code error;
    const fs::path wanted = fs::canonical(path);
    for (const auto& fd : fs::directory_iterator("/proc/self/fd", error)) {
        std::error_code linkError;
        if (fs::read_symlink(fd.path(), linkError) == wanted) ++count;
    }
    return count;
}

class ReleaseTest : public ReverseGifTest, public ::testing::WithParamInterface<bool> {};

TEST_P(ReleaseTest, SourceFileIsClosedWhenTheCallEnds) {
    if (!fs::is_directory("/proc/self/fd")) GTEST_SKIP() << "no /proc/self/fd on this system";
    const bool cancel = GetParam();
    const fs::path source = Write("wave.gif", NumberedGif(12));
    if (cancel) host.WhenFrame(2, [this] { engine.SetCancelled(true); });
    // While the call runs, the decoder may hold the file.
    ASSERT_TRUE(engine.ReverseGIF(host, source, Files()));
    EXPECT_EQ(OpenDescriptorsOf(source), 0);
    // The decoder itself stays, still describing the last file.
    EXPECT_EQ(engine.Source().GetFrameCount(imaging::FrameDimensionTime), 12u);
    EXPECT_EQ(engine.Frames(), 12u);
}

INSTANTIATE_TEST_SUITE_P(Ends, ReleaseTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Cancelled" : "Completed"; });

TEST_F(ReverseGifTest, PathWithSpacesAndNonAsciiLetters) {
    const fs::path source = Write("clips ü/wave ä ñ 日本 1.gif", NumberedGif(3));
    const fs::path folder = Files() / fs::path(u8"out put é");
    fs::create_directory(folder);
    const reverse::ReverseResult result = engine.ReverseGIF(host, source, folder);
    ASSERT_TRUE(result.Written()) << result.Reason();
    EXPECT_TRUE(IsReversalOf(source, folder / fs::path(u8"Reverse-wave ä ñ 日本 1.gif")));
    EXPECT_EQ(NamesIn(folder).size(), 1u);
}

}  // namespace
}  // namespace enginetest
