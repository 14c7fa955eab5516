// Temporary files and folders: the output written without a name or under a
// short hidden one, private scratch files, and private folders with their locks.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "imaging/files/PlatformFiles.h"
#include "imaging/files/PrivateNames.h"
#include "imaging/files/TempFiles.h"
#include "support/TestSupport.h"

namespace {

namespace fs = std::filesystem;
using imaging::FileAccess;
using imaging::PendingFile;
using imaging::PrivateNames;
using imaging::ScratchFolder;
using imaging::ScratchStream;
using testsupport::ReadFile;
using testsupport::TempDir;
using testsupport::WriteFile;

// Lists bare file names, not paths, and does not descend into folders. Hidden names are included,
// so an empty result proves that not even a dot file is left. The order of a directory iterator is
// unspecified, hence the sort before lists are compared.
std::vector<std::string> Names(const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& item : fs::directory_iterator(folder)) names.push_back(item.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// A failed ASSERT here returns only from this helper: the test is marked failed but its caller
// carries on. Nothing is flushed, so the text may still sit in the stream's buffer afterwards.
void Put(std::FILE* file, const std::string& text) {
    ASSERT_EQ(std::fwrite(text.data(), 1, text.size(), file), text.size());
}

std::vector<std::uint8_t> Bytes(const std::string& text) { return {text.begin(), text.end()}; }

// Every case runs both ways: with unnamed files, and as on a file system
// without them (network, FAT, most FUSE file systems).
class TempFilesTest : public ::testing::TestWithParam<bool> {
protected:
    // The switch outlives a single test, so the value it had before is kept in old_ and put back
    // by the destructor; otherwise the last way tried would leak into later tests.
    TempFilesTest() : old_(imaging::AllowUnnamedFiles(GetParam())) {}
    ~TempFilesTest() override { imaging::AllowUnnamedFiles(old_); }

    bool Unnamed() const { return GetParam(); }
    // The unnamed way also needs the folder's file system to have them.
    bool ExpectUnnamed() const {
        // With the parameter false the answer is known without a probe. Otherwise one unnamed file
        // is really made in dir_ and dropped at once; whatever error stops it counts as "not
        // available here", so the tests then expect a hidden name instead of failing.
        if (!Unnamed()) return false;
        std::error_code error;
        return imaging::CreateUnnamedFile(dir_.Path(), FileAccess::Private, error) != nullptr;
    }

    // Each test gets its own fixture object and so its own folder. The tests compare the complete
    // listing, which works only because nothing else writes here.
    TempDir dir_;

private:
    bool old_;
};

TEST_P(TempFilesTest, PendingFileAppearsOnlyWhenCommitted) {
    PendingFile file(dir_.Path(), FileAccess::Shared);
    EXPECT_EQ(file.Named(), !ExpectUnnamed());
    Put(file.Stream(), "complete");
    // While written: nothing, or one hidden name of fixed length.
    const std::vector<std::string> during = Names(dir_.Path());
    if (file.Named()) {
        ASSERT_EQ(during.size(), 1u);
        // Only the length of this pattern counts: 9 for the prefix, 6 for the varying part and 5
        // for the ending make 20 characters. The X's themselves are not compared.
        EXPECT_EQ(during[0].size(), std::strlen(".zintaro-XXXXXX.part")) << during[0];
        // rfind with position 0 can match only at the very start, so this is a test for the
        // prefix.
        EXPECT_EQ(during[0].rfind(".zintaro-", 0), 0u) << during[0];
    } else {
        EXPECT_EQ(during, std::vector<std::string>{});
    }
    std::error_code error;
    ASSERT_TRUE(file.Commit(dir_ / "out.gif", error)) << error.message();
    // The file object is still alive and the test never flushed it, so the commit itself must have
    // passed the buffered bytes on before returning.
    EXPECT_EQ(ReadFile(dir_ / "out.gif"), Bytes("complete"));
    // The exact listing also shows that a hidden name, where one was used, is gone after the
    // commit.
    EXPECT_EQ(Names(dir_.Path()), std::vector<std::string>{"out.gif"});
}

TEST_P(TempFilesTest, PendingFileReplacesAnEarlierFileOrLinkWhole) {
    WriteFile(dir_ / "elsewhere", Bytes("untouched"));
    WriteFile(dir_ / "file.gif", Bytes("earlier"));
    fs::create_symlink(dir_ / "elsewhere", dir_ / "link.gif");
    // Both targets must end as plain files with the new bytes. For the link this means that the
    // link itself is replaced; writing through it would change "elsewhere", which is checked after
    // the loop.
    for (const char* target : {"file.gif", "link.gif"}) {
        PendingFile file(dir_.Path(), FileAccess::Shared);
        Put(file.Stream(), "new");
        std::error_code error;
        ASSERT_TRUE(file.Commit(dir_ / target, error)) << error.message();
        EXPECT_FALSE(fs::is_symlink(dir_ / target));
        EXPECT_EQ(ReadFile(dir_ / target), Bytes("new"));
    }
    EXPECT_EQ(ReadFile(dir_ / "elsewhere"), Bytes("untouched"));
    EXPECT_EQ(Names(dir_.Path()), (std::vector<std::string>{"elsewhere", "file.gif", "link.gif"}));
}

// A new file asks for the given bits less the umask; a file it replaces
// passes its own on, a link it replaces does not.
TEST_P(TempFilesTest, PendingFileTakesItsPermissionsOrThoseOfTheFileItReplaces) {
    WriteFile(dir_ / "kept.gif", Bytes("earlier"));
    // 0604 is chosen to differ from what a new file gets below, 0640, so the result tells whether
    // the bits were inherited or made afresh.
    fs::permissions(dir_ / "kept.gif", static_cast<fs::perms>(0604), fs::perm_options::replace);
    WriteFile(dir_ / "elsewhere", Bytes("untouched"));
    fs::permissions(dir_ / "elsewhere", static_cast<fs::perms>(0604), fs::perm_options::replace);
    fs::create_symlink(dir_ / "elsewhere", dir_ / "link.gif");
    // The umask belongs to the whole process. It is set only after the files above are made, and
    // the loop uses EXPECT rather than ASSERT so that a failed commit cannot return before the old
    // mask is put back.
    const mode_t oldMask = ::umask(027);
    for (const char* target : {"new.gif", "kept.gif", "link.gif"}) {
        PendingFile file(dir_.Path(), 0666);
        Put(file.Stream(), "new");
        std::error_code error;
        EXPECT_TRUE(file.Commit(dir_ / target, error)) << error.message();
    }
    ::umask(oldMask);
    // 0666 less the umask 027 gives 0640: the group loses write, others lose everything.
    EXPECT_EQ(fs::status(dir_ / "new.gif").permissions(), static_cast<fs::perms>(0640));
    EXPECT_EQ(fs::status(dir_ / "kept.gif").permissions(), static_cast<fs::perms>(0604));
    EXPECT_FALSE(fs::is_symlink(dir_ / "link.gif"));
    // status() follows links, but the line above has shown that this is no longer one, so these
    // are the new file's own bits and not the 0604 of "elsewhere".
    EXPECT_EQ(fs::status(dir_ / "link.gif").permissions(), static_cast<fs::perms>(0640));
    EXPECT_EQ(fs::status(dir_ / "elsewhere").permissions(), static_cast<fs::perms>(0604));
}

TEST_P(TempFilesTest, PendingFileThatIsNotCommittedLeavesNothing) {
    {
        // The inner scope ends the object's life without a commit; the listing is checked only
        // after both such objects are gone, since a hidden name may rightly exist while one lives.
        PendingFile file(dir_.Path(), FileAccess::Shared);
        Put(file.Stream(), "abandoned");
    }
    // A folder in the way fails the commit and keeps the folder.
    fs::create_directory(dir_ / "taken");
    {
        PendingFile file(dir_.Path(), FileAccess::Shared);
        Put(file.Stream(), "refused");
        std::error_code error;
        // A refused commit must report its reason through the error code and still leave the
        // clean-up to the destructor: the final listing holds the folder alone.
        EXPECT_FALSE(file.Commit(dir_ / "taken", error));
        EXPECT_TRUE(error);
    }
    EXPECT_TRUE(fs::is_directory(dir_ / "taken"));
    EXPECT_EQ(Names(dir_.Path()), std::vector<std::string>{"taken"});
}

TEST_P(TempFilesTest, PendingFileTakesA255ByteNameAndRefusesALongerOne) {
    // The limit is asked of the folder's file system rather than assumed, so the name below is
    // exactly the longest that fits and one more "x" is one byte too many.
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
    // After the refusal only the first file remains: no shortened name and no temporary file.
    EXPECT_EQ(Names(dir_.Path()), std::vector<std::string>{name});
}

TEST_P(TempFilesTest, ScratchStreamIsPrivateAndNameless) {
    {
        ScratchStream stream(dir_.Path());
        ASSERT_TRUE(stream);
        Put(stream.Get(), "spilled bytes");
        // This holds in both ways: even where unnamed files are switched off, the scratch file
        // must have lost its name by now, while its stream stays usable.
        EXPECT_EQ(Names(dir_.Path()), std::vector<std::string>{});
        // A stream open for both must be repositioned or flushed between writing and reading; this
        // also goes back to the first byte.
        std::rewind(stream.Get());
        // "spilled bytes" is exactly 13 characters, leaving no room for a terminating zero, so the
        // string below is built with an explicit length.
        char back[13] = {};
        ASSERT_EQ(std::fread(back, 1, sizeof back, stream.Get()), sizeof back);
        EXPECT_EQ(std::string(back, sizeof back), "spilled bytes");
        struct stat info {};
        ASSERT_EQ(::fstat(::fileno(stream.Get()), &info), 0);
        EXPECT_EQ(info.st_mode & 0777, 0600u);
    }
    EXPECT_EQ(Names(dir_.Path()), std::vector<std::string>{});
    // A folder that cannot be used makes the constructor throw, rather than give an object that
    // tests false.
    EXPECT_THROW(ScratchStream(dir_ / "missing"), std::system_error);
}

INSTANTIATE_TEST_SUITE_P(Ways, TempFilesTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Unnamed" : "HiddenName"; });

// What a killed run leaves: its folder, marked and private, with a lock
// file that no one holds and a frame file.
fs::path OurFolder(const fs::path& at) {
    fs::create_directory(at);
    // create_directory leaves the mode to the umask, so owner-only is set outright. The cases that
    // expect removal depend on it, as WrongMode shows.
    fs::permissions(at, fs::perms::owner_all, fs::perm_options::replace);
    WriteFile(at / PrivateNames::kMarker, Bytes(std::string(PrivateNames::kMarkerText)));
    WriteFile(at / PrivateNames::kLock, {});
    // Only the first frame name is used here; the second stays free for the cases that put a
    // folder or a link in its place.
    WriteFile(at / PrivateNames::kFrameFiles[0], Bytes("left"));
    return at;
}

// Call this last: adding or removing an entry sets a folder's modification time to now and would
// make it young again.
void MakeOld(const fs::path& path) {
    fs::last_write_time(path, fs::file_time_type::clock::now() - std::chrono::hours(48));
}

// Everything under a folder, links not followed: names, kinds, modes, owners
// and contents, to show a kept folder untouched.
std::vector<std::string> Snapshot(const fs::path& folder) {
    std::vector<std::string> lines;
    for (const auto& item : fs::recursive_directory_iterator(folder)) {
        struct stat info {};
        EXPECT_EQ(::lstat(item.path().c_str(), &info), 0);
        // The mode is the whole st_mode in decimal, file type included: a regular file of mode
        // 0600 gives 33152. Times are not recorded, so a change of those alone goes unnoticed.
        std::string line = fs::relative(item.path(), folder).string() + " " + std::to_string(info.st_mode) + " " +
                           std::to_string(info.st_uid);
        // Only regular files are read. A link is recorded below by where it points, so its
        // target's content does not appear under the link's name.
        if (S_ISREG(info.st_mode)) {
            const std::vector<std::uint8_t> bytes = ReadFile(item.path());
            line += " " + std::string(bytes.begin(), bytes.end());
        }
        if (S_ISLNK(info.st_mode)) line += " -> " + fs::read_symlink(item.path()).string();
        lines.push_back(line);
    }
    std::sort(lines.begin(), lines.end());
    return lines;
}

// One folder in the temporary folder, and whether a later run's clean-up
// takes it. Only a folder provably made by this program and no longer in
// use goes; whatever else carries the name is left as it is.
struct ReclaimCase {
    // Becomes the test's name, so it must be unique and made of letters, digits or underscores.
    // The test also compares it with "OursLive" to decide whether to hold the lock; renaming that
    // case would leave its folder unlocked.
    const char* name;
    const char* folder;                                   // its name in the temporary folder
    bool removed;
    // Gets a path that does not exist yet and may also put things beside it, as the link cases do.
    std::function<void(const fs::path& at)> make;
    std::function<bool()> possible = [] { return true; };  // false: skipped here
    const char* impossible = "";
};
// Found by GoogleTest when it prints a parameter; without it a failure would show the struct's raw
// bytes.
void PrintTo(const ReclaimCase& c, std::ostream* os) { *os << c.name; }

class ReclaimTest : public ::testing::TestWithParam<ReclaimCase> {};

TEST_P(ReclaimTest, TakesOnlyOurAbandonedFolders) {
    const ReclaimCase& c = GetParam();
    if (!c.possible()) GTEST_SKIP() << c.impossible;
    TempDir temp;
    c.make(temp / c.folder);
    const std::vector<std::string> before = Snapshot(temp.Path());
    // A held lock in this process stands for a live run's.
    const imaging::FilePtr held = std::string(c.name) == "OursLive"
                                      ? imaging::OpenLocked(temp / c.folder / PrivateNames::kLock)
                                      : nullptr;

    // The result is the number of folders removed; each case offers at most one.
    EXPECT_EQ(ScratchFolder::RemoveAbandoned(temp.Path(), PrivateNames::kFolderPrefix), c.removed ? 1 : 0);

    if (c.removed) {
        std::error_code error;
        // symlink_status looks at the name itself, so even a dangling link left there would count
        // as existing.
        EXPECT_FALSE(fs::exists(fs::symlink_status(temp / c.folder, error)));
        EXPECT_EQ(Names(temp.Path()), std::vector<std::string>{});
    } else {
        // The snapshot covers the whole temporary folder, so a link's target beside the case's
        // folder must be unchanged too, and a folder that is kept may not lose even some of its
        // files.
        EXPECT_EQ(Snapshot(temp.Path()), before);
    }
}

bool Root() { return ::geteuid() == 0; }

INSTANTIATE_TEST_SUITE_P(
    Folders, ReclaimTest,
    ::testing::Values(
        ReclaimCase{"OursStale", "zintaro-Ab12Cd", true, [](const fs::path& at) { OurFolder(at); }},
        ReclaimCase{"OursWithoutLockAndOld", "zintaro-Ab12Cd", true,
                    [](const fs::path& at) {
                        OurFolder(at);
                        // The lock goes before the folder is aged, because removing it renews the
                        // folder's time. Without MakeOld this is the case OursWithoutLockAndYoung,
                        // which is kept.
                        fs::remove(at / PrivateNames::kLock);
                        MakeOld(at);
                    }},
        // Every name this program gives a file in such a folder.
        ReclaimCase{"OursWithEveryFileItWrites", "zintaro-Ab12Cd", true,
                    [](const fs::path& at) {
                        OurFolder(at);
                        for (const char* name : {"lock.new", "frame-1.png", "standard-input.gif", "zintaro-x1Y2z3.tmp",
                                                 ".zintaro-x1Y2z3.part", "Reverse-standard-input.gif",
                                                 "Boomerang-standard-input.gif", "Reverse-12", "Boomerang-7"})
                            WriteFile(at / name, Bytes("ours"));
                    }},
        ReclaimCase{"OursLive", "zintaro-Ab12Cd", false, [](const fs::path& at) { OurFolder(at); }},
        // Being made this moment: no lock yet.
        ReclaimCase{"OursWithoutLockAndYoung", "zintaro-Ab12Cd", false,
                    [](const fs::path& at) {
                        OurFolder(at);
                        fs::remove(at / PrivateNames::kLock);
                    }},
        ReclaimCase{"UsersFolderWithALock", "zintaro-photos", false,
                    [](const fs::path& at) {
                        // "photos" has six letters, so the name looks just like one of ours:
                        // prefix and six characters. An unlocked lock file does not make up for
                        // the missing marker.
                        fs::create_directory(at);
                        WriteFile(at / "lock", {});
                        WriteFile(at / "holiday.jpg", Bytes("sunny"));
                    }},
        ReclaimCase{"UsersOldFolder", "zintaro-backup", false,
                    [](const fs::path& at) {
                        fs::create_directories(at / "sub");
                        WriteFile(at / "sub" / "thesis.txt", Bytes("chapter one"));
                        // Both folders are aged so that being recent is not what saves them.
                        MakeOld(at / "sub");
                        MakeOld(at);
                    }},
        // Only our names, private, but without the marker: not provably ours.
        ReclaimCase{"LooksLikeOursWithoutMarker", "zintaro-Ab12Cd", false,
                    [](const fs::path& at) {
                        OurFolder(at);
                        fs::remove(at / PrivateNames::kMarker);
                    }},
        ReclaimCase{"MarkerOfOtherWords", "zintaro-Ab12Cd", false,
                    [](const fs::path& at) {
                        OurFolder(at);
                        WriteFile(at / PrivateNames::kMarker, Bytes("something else\n"));
                    }},
        ReclaimCase{"WrongMode", "zintaro-Ab12Cd", false,
                    [](const fs::path& at) {
                        OurFolder(at);
                        fs::permissions(at, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec,
                                        fs::perm_options::replace);
                    }},
        ReclaimCase{"WrongOwner", "zintaro-Ab12Cd", false,
                    [](const fs::path& at) {
                        OurFolder(at);
                        // Root could delete this folder regardless of its owner, so it survives
                        // only if the owner is checked.
                        ASSERT_EQ(::chown(at.c_str(), 65534, 65534), 0);
                    },
                    Root, "a folder of another user can only be made by root"},
        ReclaimCase{"FileOfAnotherUser", "zintaro-Ab12Cd", false,
                    [](const fs::path& at) {
                        OurFolder(at);
                        ASSERT_EQ(::chown((at / PrivateNames::kFrameFiles[0]).c_str(), 65534, 65534), 0);
                    },
                    Root, "a file of another user can only be made by root"},
        ReclaimCase{"OursWithAnUnknownFile", "zintaro-Ab12Cd", false,
                    [](const fs::path& at) {
                        OurFolder(at);
                        // One unknown name keeps everything, including the files beside it that
                        // would otherwise be taken.
                        WriteFile(at / "notes.txt", Bytes("mine"));
                    }},
        ReclaimCase{"OursWithAFolderOfAnOwnName", "zintaro-Ab12Cd", false,
                    [](const fs::path& at) {
                        OurFolder(at);
                        // A known name is not enough: here it belongs to a folder, whose content
                        // must survive.
                        fs::create_directory(at / PrivateNames::kFrameFiles[1]);
                        WriteFile(at / PrivateNames::kFrameFiles[1] / "kept.txt", Bytes("mine"));
                    }},
        ReclaimCase{"OursWithALinkOfAnOwnName", "zintaro-Ab12Cd", false,
                    [](const fs::path& at) {
                        OurFolder(at);
                        WriteFile(at.parent_path() / "elsewhere.txt", Bytes("mine"));
                        fs::create_symlink(at.parent_path() / "elsewhere.txt", at / PrivateNames::kFrameFiles[1]);
                    }},
        // A link to a stale folder of ours is never followed.
        ReclaimCase{"LinkToOurs", "zintaro-Link12", false,
                    [](const fs::path& at) {
                        // "target" lacks the prefix, so the stale folder can be reached only
                        // through the link, whose own name does fit.
                        OurFolder(at.parent_path() / "target");
                        fs::create_directory_symlink(at.parent_path() / "target", at);
                    }},
        // Ours, but the name is not of the pattern.
        ReclaimCase{"OursUnderALongerName", "zintaro-test-1", false, [](const fs::path& at) { OurFolder(at); }},
        ReclaimCase{"OursUnderAnotherPrefix", "other-Ab12Cd", false, [](const fs::path& at) { OurFolder(at); }}),
    [](const auto& info) { return std::string(info.param.name); });

// A folder made here is what a later run reclaims once its maker is gone
// without a trace of clean-up, and not while the maker lives.
TEST(ScratchFolderTest, FolderOfAVanishedRunIsReclaimedAndALiveOneIsNot) {
    TempDir temp;
    // Stays alive to the end of the test, so its lock is held while the clean-up runs.
    const ScratchFolder live(temp.Path(), PrivateNames::kFolderPrefix);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // Gone the way a kill ends it: no destructor runs.
        const ScratchFolder left(temp.Path(), PrivateNames::kFolderPrefix);
        ::_exit(0);
    }
    int status = 0;
    // The child must be gone before the clean-up, both so that its folder exists and so that its
    // lock is no longer held. Its _exit also skips the destructor of its copy of "live", which
    // would act on the parent's folder.
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_EQ(Names(temp.Path()).size(), 2u);

    EXPECT_EQ(ScratchFolder::RemoveAbandoned(temp.Path(), PrivateNames::kFolderPrefix), 1);
    // The count alone would not tell which of the two went; the name left must be that of the live
    // one.
    EXPECT_EQ(Names(temp.Path()), std::vector<std::string>{live.Path().filename().string()});
}

TEST(ScratchFolderTest, FolderGoesWithItsLock) {
    TempDir temp;
    fs::path made;
    {
        const ScratchFolder folder(temp.Path(), "zintaro-");
        made = folder.Path();
        EXPECT_EQ(made.filename().string().size(), std::strlen("zintaro-XXXXXX"));
        struct stat info {};
        ASSERT_EQ(::stat(made.c_str(), &info), 0);
        EXPECT_EQ(info.st_mode & 0777, 0700u);
        // Held: another open file of the lock cannot take it.
        EXPECT_EQ(imaging::OpenLocked(made / "lock"), nullptr);
        EXPECT_EQ(ReadFile(made / PrivateNames::kMarker), Bytes(std::string(PrivateNames::kMarkerText)));
    }
    EXPECT_FALSE(fs::exists(made));
    EXPECT_EQ(Names(temp.Path()), std::vector<std::string>{});
}

}  // namespace
