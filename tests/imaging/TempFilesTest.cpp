// Temporary files and folders: the output written without a name or under a
// short hidden one, private scratch files, and private folders with their locks.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "imaging/PlatformFiles.h"
#include "imaging/TempFiles.h"
#include "support/TestSupport.h"

namespace {

namespace fs = std::filesystem;
using imaging::FileAccess;
using imaging::PendingFile;
using imaging::ScratchFolder;
using imaging::ScratchStream;
using testsupport::ReadFile;
using testsupport::TempDir;
using testsupport::WriteFile;

// Sorted because a directory is listed in no particular order; hidden names are included, which
// the cases rely on to see unfinished files.
std::vector<std::string> Names(const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& item : fs::directory_iterator(folder)) names.push_back(item.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// A failed ASSERT leaves only this helper, not the calling test. The text may still sit in the
// stream's buffer afterwards, as nothing here flushes it.
void Put(std::FILE* file, const std::string& text) {
    ASSERT_EQ(std::fwrite(text.data(), 1, text.size(), file), text.size());
}

std::vector<std::uint8_t> Bytes(const std::string& text) { return {text.begin(), text.end()}; }

// Every case runs both ways: with unnamed files, and as on a file system
// without them (network, FAT, most FUSE file systems).
class TempFilesTest : public ::testing::TestWithParam<bool> {
protected:
    // The call hands back the earlier setting, which the destructor restores so that one case's
    // way doesn't carry over into the next test.
    TempFilesTest() : old_(imaging::AllowUnnamedFiles(GetParam())) {}
    ~TempFilesTest() override { imaging::AllowUnnamedFiles(old_); }

    bool Unnamed() const { return GetParam(); }
    // The unnamed way also needs the folder's file system to have them.
    bool ExpectUnnamed() const {
        if (!Unnamed()) return false;
        std::error_code error;
        // Found out by trying: the file system under the temporary folder may lack unnamed files
        // even when they are allowed. The probe has no name, so it doesn't show up in later
        // listings.
        return imaging::CreateUnnamedFile(dir_.Path(), FileAccess::Private, error) != nullptr;
    }

    TempDir dir_;

private:
    bool old_;
};

TEST_P(TempFilesTest, PendingFileAppearsOnlyWhenCommitted) {
    PendingFile file(dir_.Path(), FileAccess::Shared);
    // Without unnamed files the pending file must fall back to a hidden name, not fail.
    EXPECT_EQ(file.Named(), !ExpectUnnamed());
    Put(file.Stream(), "complete");
    // While written: nothing, or one hidden name of fixed length.
    const std::vector<std::string> during = Names(dir_.Path());
    if (file.Named()) {
        ASSERT_EQ(during.size(), 1u);
        // The X's only hold the place of the varying part, so length and prefix are compared, not
        // the whole name.
        EXPECT_EQ(during[0].size(), std::strlen(".zintaro-XXXXXX.part")) << during[0];
        EXPECT_EQ(during[0].rfind(".zintaro-", 0), 0u) << during[0];
    } else {
        EXPECT_EQ(during, std::vector<std::string>{});
    }
    std::error_code error;
    // The stream is still open and was not flushed, so this also checks that buffered bytes reach
    // the file before it gets its name.
    ASSERT_TRUE(file.Commit(dir_ / "out.gif", error)) << error.message();
    EXPECT_EQ(ReadFile(dir_ / "out.gif"), Bytes("complete"));
    // The hidden name must be gone too, not just joined by the final one.
    EXPECT_EQ(Names(dir_.Path()), std::vector<std::string>{"out.gif"});
}

TEST_P(TempFilesTest, PendingFileReplacesAnEarlierFileOrLinkWhole) {
    WriteFile(dir_ / "elsewhere", Bytes("untouched"));
    WriteFile(dir_ / "file.gif", Bytes("earlier"));
    fs::create_symlink(dir_ / "elsewhere", dir_ / "link.gif");
    for (const char* target : {"file.gif", "link.gif"}) {
        PendingFile file(dir_.Path(), FileAccess::Shared);
        Put(file.Stream(), "new");
        std::error_code error;
        ASSERT_TRUE(file.Commit(dir_ / target, error)) << error.message();
        // is_symlink looks at the link itself, so this shows that the link was replaced and not
        // written through.
        EXPECT_FALSE(fs::is_symlink(dir_ / target));
        EXPECT_EQ(ReadFile(dir_ / target), Bytes("new"));
    }
    EXPECT_EQ(ReadFile(dir_ / "elsewhere"), Bytes("untouched"));
    EXPECT_EQ(Names(dir_.Path()), (std::vector<std::string>{"elsewhere", "file.gif", "link.gif"}));
}

TEST_P(TempFilesTest, PendingFileThatIsNotCommittedLeavesNothing) {
    {
        // The inner scope matters: the destructor has to run before the folder is listed.
        PendingFile file(dir_.Path(), FileAccess::Shared);
        Put(file.Stream(), "abandoned");
    }
    // A folder in the way fails the commit and keeps the folder.
    fs::create_directory(dir_ / "taken");
    {
        PendingFile file(dir_.Path(), FileAccess::Shared);
        Put(file.Stream(), "refused");
        std::error_code error;
        // The failure must show both in the return value and in the error code.
        EXPECT_FALSE(file.Commit(dir_ / "taken", error));
        EXPECT_TRUE(error);
    }
    EXPECT_TRUE(fs::is_directory(dir_ / "taken"));
    EXPECT_EQ(Names(dir_.Path()), std::vector<std::string>{"taken"});
}

TEST_P(TempFilesTest, PendingFileTakesA255ByteNameAndRefusesALongerOne) {
    // The limit is asked of the folder, not assumed. Where it is 255, the first name has 255
    // characters and the second 256.
    const std::size_t longest = imaging::MaxNameLength(dir_.Path());
    const std::string name(longest, 'n');
    {
        PendingFile file(dir_.Path(), FileAccess::Shared);
        Put(file.Stream(), "long");
        std::error_code error;
        ASSERT_TRUE(file.Commit(dir_ / name, error)) << error.message();
    }
    EXPECT_EQ(ReadFile(dir_ / name), Bytes("long"));
    {
        PendingFile file(dir_.Path(), FileAccess::Shared);
        Put(file.Stream(), "too long");
        std::error_code error;
        EXPECT_FALSE(file.Commit(dir_ / (name + "x"), error));
        EXPECT_EQ(error, std::errc::filename_too_long) << error.message();
    }
    // The refused file leaves no hidden name behind, and the earlier one stays.
    EXPECT_EQ(Names(dir_.Path()), std::vector<std::string>{name});
}

TEST_P(TempFilesTest, ScratchStreamIsPrivateAndNameless) {
    {
        ScratchStream stream(dir_.Path());
        ASSERT_TRUE(stream);
        Put(stream.Get(), "spilled bytes");
        // Listed while the stream is open, since a file removed only on closing would show here.
        EXPECT_EQ(Names(dir_.Path()), std::vector<std::string>{});
        // A stream that was written needs a repositioning before it may be read; this also sends
        // out the buffered bytes.
        std::rewind(stream.Get());
        // Exactly the 13 characters of the text, with no room for a terminator, so the string
        // below is built with its length.
        char back[13] = {};
        ASSERT_EQ(std::fread(back, 1, sizeof back, stream.Get()), sizeof back);
        EXPECT_EQ(std::string(back, sizeof back), "spilled bytes");
        struct stat info {};
        // Asked through the descriptor, as there is no name to look up.
        ASSERT_EQ(::fstat(::fileno(stream.Get()), &info), 0);
        // The mask drops the file type bits, leaving read and write for the owner alone.
        EXPECT_EQ(info.st_mode & 0777, 0600u);
    }
    EXPECT_EQ(Names(dir_.Path()), std::vector<std::string>{});
    EXPECT_THROW(ScratchStream(dir_ / "missing"), std::system_error);
}

// Runs each case twice, with false as HiddenName and true as Unnamed.
INSTANTIATE_TEST_SUITE_P(Ways, TempFilesTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Unnamed" : "HiddenName"; });

// What a killed run leaves: its folder with a lock file that no one holds.
fs::path AbandonedFolder(const fs::path& in, const std::string& name) {
    fs::create_directory(in / name);
    // Written and closed again, so the lock file exists but nobody holds it, which is what marks
    // the folder as abandoned.
    WriteFile(in / name / "lock", {});
    WriteFile(in / name / "frame.png", Bytes("left"));
    return in / name;
}

TEST(ScratchFolderTest, LaterRunRemovesOnlyAbandonedFolders) {
    TempDir temp;
    // Has to outlive the sweep below: its held lock is what tells it apart from the abandoned
    // folders of the same pattern.
    const ScratchFolder live(temp.Path(), "zintaro-");
    EXPECT_TRUE(fs::exists(live.Path() / "lock"));
    AbandonedFolder(temp.Path(), "zintaro-Ab12Cd");
    AbandonedFolder(temp.Path(), "zintaro-ef34GH");
    // Not of the pattern: another program's, or a longer name.
    AbandonedFolder(temp.Path(), "zintaro-test-1");
    AbandonedFolder(temp.Path(), "other-Ab12Cd");
    // Being made this moment: no lock yet.
    fs::create_directory(temp / "zintaro-Young1");
    // A link to an abandoned-looking folder is never followed.
    const fs::path target = AbandonedFolder(temp.Path(), "target");
    fs::create_directory_symlink(target, temp / "zintaro-Link12");

    // Only Ab12Cd and ef34GH count. Young1 and Link12 also have six characters after the prefix,
    // so the name alone would not spare them.
    EXPECT_EQ(ScratchFolder::RemoveAbandoned(temp.Path(), "zintaro-"), 2);

    std::vector<std::string> kept{"other-Ab12Cd",   "target",
                                  "zintaro-Link12", live.Path().filename().string(),
                                  "zintaro-Young1", "zintaro-test-1"};
    // The live folder's name differs from run to run, so its place in the order is known only now.
    std::sort(kept.begin(), kept.end());
    EXPECT_EQ(Names(temp.Path()), kept);
    // Following the link would have emptied this folder even with the link itself left in place.
    EXPECT_EQ(ReadFile(target / "frame.png"), Bytes("left"));
}

TEST(ScratchFolderTest, FolderGoesWithItsLock) {
    TempDir temp;
    fs::path made;
    {
        const ScratchFolder folder(temp.Path(), "zintaro-");
        // A copy, because the path is still needed once the folder object is gone.
        made = folder.Path();
        EXPECT_EQ(made.filename().string().size(), std::strlen("zintaro-XXXXXX"));
        struct stat info {};
        ASSERT_EQ(::stat(made.c_str(), &info), 0);
        // Only the owner may list, enter or change the folder.
        EXPECT_EQ(info.st_mode & 0777, 0700u);
        // Held: another open file of the lock cannot take it.
        EXPECT_EQ(imaging::OpenLocked(made / "lock"), nullptr);
    }
    EXPECT_FALSE(fs::exists(made));
    EXPECT_EQ(Names(temp.Path()), std::vector<std::string>{});
}

}  // namespace
