// The platform unit on its own: new files that refuse a taken name, a file
// put in place whole, names in any script and past 260 characters, what a
// name is, and (on Windows) what replacing keeps, wildcards, and a private
// folder's lock held by another process. Builds on POSIX and on Windows; it
// needs nothing but the unit, so it runs under wine as it is.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#ifndef _WIN32
#include <sched.h>
#include <sys/stat.h>
#endif
#ifdef _WIN32
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
// windows.h first: the others build on it.
// clang-format off
#include <windows.h>
#include <aclapi.h>
#include <shellapi.h>
// clang-format on
#endif

#include "imaging/files/PlatformConsole.h"
#include "imaging/files/PlatformFiles.h"
#include "imaging/files/PrivateNames.h"
#include "imaging/files/StdioFile.h"
#include "imaging/files/TempFiles.h"

namespace {

namespace fs = std::filesystem;
using imaging::FileAccess;
using imaging::PathFromUtf8;
using imaging::PrivateNames;

// Non-ASCII in three scripts and a character outside the BMP (a surrogate pair in UTF-16).
const std::string kWideName = "Bild-\xC3\xA4\xC3\xB6-\xE6\x97\xA5\xE6\x9C\xAC-\xCF\x88-\xF0\x9F\x8E\x9E";

// A folder of its own in the system's temporary folder, removed with what is in it.
class Scratch {
public:
    Scratch() {
        std::random_device random;
        path_ = imaging::SystemTempFolder() / ("platform-test-" + std::to_string(random()));
        std::error_code error;
        if (!imaging::CreateNewFolder(path_, error)) ADD_FAILURE() << "no test folder: " << error.message();
    }
    // Removed through the unit itself: std::filesystem's remove_all cannot
    // reach names past MAX_PATH on Windows.
    ~Scratch() {
        RemoveTree(imaging::FolderHandle::Open(path_.parent_path()), imaging::Utf8Of(path_.filename()));
    }
    const fs::path& Path() const { return path_; }

    static void RemoveTree(const imaging::FolderHandle& parent, const std::string& name) {
        const imaging::FolderHandle folder = parent.OpenFolder(name);
        if (!folder) {
            parent.RemoveFile(name);
            return;
        }
        if (const auto names = folder.Names())
            for (const std::string& entry : *names)
                if (!folder.RemoveFile(entry)) RemoveTree(folder, entry);
        parent.RemoveEmptyFolder(name, folder);
    }

    // Windows' own calls take names past MAX_PATH only in the \\?\ form;
    // the test's cleaning up goes through them.
    static fs::path LongForm(const fs::path& path) {
#ifdef _WIN32
        std::wstring full = fs::absolute(path).lexically_normal().native();
        std::replace(full.begin(), full.end(), L'/', L'\\');
        return fs::path(L"\\\\?\\" + full);
#else
        return path;
#endif
    }

private:
    fs::path path_;
};

void Put(std::FILE* file, const std::string& text) {
    ASSERT_EQ(std::fwrite(text.data(), 1, text.size(), file), text.size());
    ASSERT_EQ(std::fflush(file), 0);
}

std::string Read(const fs::path& path) {
    imaging::FilePtr file = imaging::OpenFile(path, "rb");
    if (!file) return "<cannot open>";
    std::string text;
    char buffer[256];
    std::size_t got = 0;
    while ((got = std::fread(buffer, 1, sizeof buffer, file.get())) > 0) text.append(buffer, got);
    return text;
}

void Write(const fs::path& path, const std::string& text) {
    std::error_code error;
    imaging::FilePtr file = imaging::CreateNewFile(path, FileAccess::Shared, error);
    ASSERT_TRUE(file) << error.message();
    Put(file.get(), text);
    ASSERT_TRUE(imaging::CloseFile(file));
}

TEST(PlatformFilesTest, Utf8NamesMakePathsAndComeBackUnchanged) {
    const fs::path path = PathFromUtf8(kWideName);
    EXPECT_EQ(imaging::Utf8Of(path), kWideName);
#ifdef _WIN32
    // The name reaches the system as these UTF-16 units, not the ANSI code page's guess.
    EXPECT_EQ(path.native(), L"Bild-\u00E4\u00F6-\u65E5\u672C-\u03C8-\U0001F39E");
#endif
}

struct TakenName {
    const char* what;
    void (*make)(const fs::path&);
};

class CreateNewFileTest : public ::testing::TestWithParam<TakenName> {};

TEST_P(CreateNewFileTest, RefusesATakenNameAndLeavesItAlone) {
    Scratch scratch;
    const fs::path taken = scratch.Path() / "taken";
    GetParam().make(taken);
    const fs::file_status before = fs::symlink_status(taken);
    std::error_code error;
    EXPECT_FALSE(imaging::CreateNewFile(taken, FileAccess::Private, error));
    EXPECT_EQ(error, std::errc::file_exists);
    EXPECT_EQ(fs::symlink_status(taken).type(), before.type());
    if (fs::is_regular_file(before)) {
        EXPECT_EQ(Read(taken), "earlier");
    }
}

INSTANTIATE_TEST_SUITE_P(
    Names, CreateNewFileTest,
    ::testing::Values(TakenName{"file", [](const fs::path& p) { Write(p, "earlier"); }},
                      TakenName{"folder", [](const fs::path& p) { fs::create_directory(p); }}),
    [](const ::testing::TestParamInfo<TakenName>& info) { return std::string(info.param.what); });

TEST(PlatformFilesTest, NewFileCanBeRenamedAndRemovedWhileOpen) {
    // The private folders' lock file gets its name while open and locked,
    // and a scratch file loses its name at once.
    Scratch scratch;
    std::error_code error;
    imaging::FilePtr file = imaging::CreateNewFile(scratch.Path() / "a", FileAccess::Private, error);
    ASSERT_TRUE(file) << error.message();
    ASSERT_TRUE(imaging::TryLockFile(file.get()));
    ASSERT_TRUE(imaging::MoveIntoPlace(scratch.Path() / "a", scratch.Path() / "b", error)) << error.message();
    EXPECT_FALSE(fs::exists(scratch.Path() / "a"));
    EXPECT_TRUE(fs::exists(scratch.Path() / "b"));
    // Another opening cannot take the lock while this one holds it.
    EXPECT_FALSE(imaging::OpenLocked(scratch.Path() / "b"));
    file.reset();
    EXPECT_TRUE(imaging::OpenLocked(scratch.Path() / "b"));
}

TEST(PlatformFilesTest, PendingFileReplacesWholeAndLeavesNoTemporaryName) {
    Scratch scratch;
    const fs::path target = scratch.Path() / "out.gif";
    Write(target, "old contents");
    {
        imaging::PendingFile pending(scratch.Path(), FileAccess::Shared);
        Put(pending.Stream(), "new");
        // Until the commit the old file is whole under its name.
        EXPECT_EQ(Read(target), "old contents");
        std::error_code error;
        ASSERT_TRUE(pending.Commit(target, error)) << error.message();
    }
    EXPECT_EQ(Read(target), "new");
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(scratch.Path()))
        names.push_back(entry.path().filename().string());
    EXPECT_EQ(names, std::vector<std::string>{"out.gif"});
}

TEST(PlatformFilesTest, LookAtTellsWhichFileAndWhatKind) {
    Scratch scratch;
    const fs::path file = scratch.Path() / "one";
    Write(file, "x");
    fs::create_hard_link(file, scratch.Path() / "same");
    Write(scratch.Path() / "other", "x");
    const auto facts = imaging::LookAt(file, true);
    ASSERT_TRUE(facts);
    EXPECT_EQ(facts->kind, imaging::FileKind::Regular);
    const auto same = imaging::LookAt(scratch.Path() / "same", true);
    const auto other = imaging::LookAt(scratch.Path() / "other", true);
    ASSERT_TRUE(same && other);
    EXPECT_EQ(same->identity, facts->identity);
    EXPECT_NE(other->identity, facts->identity);
    const auto folder = imaging::LookAt(scratch.Path(), true);
    ASSERT_TRUE(folder);
    EXPECT_EQ(folder->kind, imaging::FileKind::Folder);
    std::error_code error;
    EXPECT_FALSE(imaging::LookAt(scratch.Path() / "missing", true, error));
    EXPECT_EQ(error, std::errc::no_such_file_or_directory);
#ifndef _WIN32
    ASSERT_EQ(::mkfifo((scratch.Path() / "pipe").c_str(), 0600), 0);
    const auto pipe = imaging::LookAt(scratch.Path() / "pipe", true);
    ASSERT_TRUE(pipe);
    EXPECT_EQ(pipe->kind, imaging::FileKind::Pipe);
    // A link is looked through only when asked to.
    fs::create_symlink("one", scratch.Path() / "link");
    EXPECT_EQ(imaging::LookAt(scratch.Path() / "link", true)->identity, facts->identity);
    EXPECT_EQ(imaging::LookAt(scratch.Path() / "link", false)->kind, imaging::FileKind::Other);
#endif
}

#if defined(__linux__)
// Under taskset or a container's cpuset the process may use fewer
// processors than the machine has; helpers and jobs are sized by those.
TEST(PlatformConsoleTest, ProcessorCountIsTheProcessorsThisProcessMayUse) {
    cpu_set_t all;
    CPU_ZERO(&all);
    ASSERT_EQ(::sched_getaffinity(0, sizeof all, &all), 0);
    EXPECT_EQ(imaging::ProcessorCount(), static_cast<unsigned>(CPU_COUNT(&all)));
    int first = 0;
    while (!CPU_ISSET(first, &all)) ++first;
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(first, &one);
    ASSERT_EQ(::sched_setaffinity(0, sizeof one, &one), 0);
    const unsigned pinned = imaging::ProcessorCount();
    ASSERT_EQ(::sched_setaffinity(0, sizeof all, &all), 0);
    EXPECT_EQ(pinned, 1u);
}
#endif

TEST(PlatformFilesTest, WideNamesPastMaxPathWork) {
    Scratch scratch;
    // Folders of some 57 characters each, five deep: past 260 in all.
    fs::path folder = scratch.Path();
    for (int level = 0; level < 5; ++level) {
        folder /= PathFromUtf8(kWideName + "-" + std::string(40, static_cast<char>('a' + level)));
        std::error_code error;
        ASSERT_TRUE(imaging::CreateNewFolder(folder, error)) << error.message();
    }
    ASSERT_GT(folder.native().size(), 260u);
    const fs::path target = folder / PathFromUtf8(kWideName + ".gif");
    {
        imaging::PendingFile pending(folder, FileAccess::Shared);
        Put(pending.Stream(), "frames");
        std::error_code error;
        ASSERT_TRUE(pending.Commit(target, error)) << error.message();
    }
    EXPECT_EQ(Read(target), "frames");
    const auto facts = imaging::LookAt(target, false);
    ASSERT_TRUE(facts);
    EXPECT_EQ(facts->kind, imaging::FileKind::Regular);
    const imaging::FolderHandle held = imaging::FolderHandle::Open(folder);
    ASSERT_TRUE(held);
    EXPECT_EQ(held.Names(), std::vector<std::string>{kWideName + ".gif"});
    EXPECT_EQ(held.ReadSmallFile(kWideName + ".gif", 100), "frames");
    // Frame files read and write at offsets by the same names.
    std::uint64_t size = 99;
    const imaging::Descriptor frames = imaging::OpenReadWrite(folder / "frame-0.png", true, size);
    ASSERT_NE(frames, imaging::kNoDescriptor);
    EXPECT_EQ(size, 0u);
    const std::string first = "0123456789";
    const std::string second = "abc";
    const imaging::WriteBuffer buffers[] = {
        {reinterpret_cast<const std::uint8_t*>(first.data()), first.size()},
        {reinterpret_cast<const std::uint8_t*>(second.data()), second.size()}};
    EXPECT_EQ(imaging::WriteAt(frames, buffers, 2, 5), 13);
    std::string back(8, '\0');
    EXPECT_EQ(imaging::ReadAt(frames, reinterpret_cast<std::uint8_t*>(back.data()), back.size(), 10), 8);
    EXPECT_EQ(back, "56789abc");
    EXPECT_EQ(imaging::ReadAt(frames, reinterpret_cast<std::uint8_t*>(back.data()), back.size(), 18), 0);
    EXPECT_TRUE(imaging::ResizeDescriptor(frames, 7));
    imaging::CloseDescriptor(frames);
    EXPECT_EQ(fs::file_size(Scratch::LongForm(folder / "frame-0.png")), 7u);
}

#ifdef _WIN32

DWORD Attributes(const fs::path& path) { return GetFileAttributesW(path.c_str()); }

// Commits a pending file with text to target; the pending file is hidden under its temporary name.
void CommitHidden(const fs::path& folder, const fs::path& target, const std::string& text) {
    imaging::PendingFile pending(folder, FileAccess::Shared);
    Put(pending.Stream(), text);
    std::vector<fs::path> pendingNames;
    for (const auto& entry : fs::directory_iterator(folder))
        if (entry.path().filename().string().rfind(".zintaro-", 0) == 0) pendingNames.push_back(entry.path());
    ASSERT_EQ(pendingNames.size(), 1u);
    EXPECT_NE(Attributes(pendingNames[0]) & FILE_ATTRIBUTE_HIDDEN, 0u);
    std::error_code error;
    ASSERT_TRUE(pending.Commit(target, error)) << error.message();
    EXPECT_EQ(Read(target), text);
}

TEST(PlatformFilesWin32Test, AnOutputIsHiddenOnlyUnderItsTemporaryName) {
    Scratch scratch;
    const fs::path fresh = scratch.Path() / "fresh.gif";
    CommitHidden(scratch.Path(), fresh, "new");
    EXPECT_EQ(Attributes(fresh) & FILE_ATTRIBUTE_HIDDEN, 0u);
}

TEST(PlatformFilesWin32Test, AReplacedFileKeepsItsAttributes) {
    Scratch scratch;
    const fs::path replaced = scratch.Path() / "replaced.gif";
    Write(replaced, "old");
    const DWORD marks = FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM;
    ASSERT_TRUE(SetFileAttributesW(replaced.c_str(), marks));
    // wine keeps these marks only where the file system has extended attributes.
    if ((Attributes(replaced) & marks) != marks)
        GTEST_SKIP() << "this file system keeps no hidden or system mark";
    CommitHidden(scratch.Path(), replaced, "new");
    EXPECT_EQ(Attributes(replaced) & marks, marks);
}

TEST(PlatformFilesWin32Test, AReadOnlyFileIsReplacedAndStaysReadOnly) {
    // As rename replaces it on POSIX; ReplaceFileW alone refuses it.
    Scratch scratch;
    const fs::path replaced = scratch.Path() / "read-only.gif";
    Write(replaced, "old");
    ASSERT_TRUE(SetFileAttributesW(replaced.c_str(), FILE_ATTRIBUTE_READONLY));
    CommitHidden(scratch.Path(), replaced, "new");
    EXPECT_NE(Attributes(replaced) & FILE_ATTRIBUTE_READONLY, 0u);
    SetFileAttributesW(replaced.c_str(), FILE_ATTRIBUTE_NORMAL);
}

TEST(PlatformFilesWin32Test, ANewFolderLetsInOnlyItsUser) {
    // Whatever the folder it is made in lets others do (C:\Temp lets every user in).
    Scratch scratch;
    const fs::path folder = scratch.Path() / "private";
    std::error_code error;
    ASSERT_TRUE(imaging::CreateNewFolder(folder, error)) << error.message();
    PACL dacl = nullptr;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    ASSERT_EQ(GetNamedSecurityInfoW(folder.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr,
                                    nullptr, &dacl, nullptr, &descriptor),
              static_cast<DWORD>(ERROR_SUCCESS));
    SECURITY_DESCRIPTOR_CONTROL control = 0;
    DWORD revision = 0;
    ASSERT_TRUE(GetSecurityDescriptorControl(descriptor, &control, &revision));
    // wine keeps no access lists: it makes one up from the POSIX mode bits.
    if ((control & SE_DACL_PROTECTED) == 0) {
        LocalFree(descriptor);
        GTEST_SKIP() << "this system keeps no access lists of its own";
    }
    ASSERT_NE(dacl, nullptr);
    ASSERT_EQ(dacl->AceCount, 1);
    void* ace = nullptr;
    ASSERT_TRUE(GetAce(dacl, 0, &ace));
    const auto* allowed = static_cast<const ACCESS_ALLOWED_ACE*>(ace);
    EXPECT_EQ(allowed->Header.AceType, ACCESS_ALLOWED_ACE_TYPE);
    HANDLE token = nullptr;
    ASSERT_TRUE(OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token));
    unsigned char user[256] = {};
    DWORD size = sizeof user;
    ASSERT_TRUE(GetTokenInformation(token, TokenUser, user, size, &size));
    CloseHandle(token);
    EXPECT_TRUE(
        EqualSid(const_cast<DWORD*>(&allowed->SidStart), reinterpret_cast<TOKEN_USER*>(user)->User.Sid));
    LocalFree(descriptor);
}

TEST(PlatformFilesWin32Test, WildcardsExpandToSortedMatchesAndStayWhenNothingMatches) {
    Scratch scratch;
    for (const std::string& name :
         std::vector<std::string>{"b.gif", "a.gif", kWideName + ".gif", "c.png", "d.gifs"})
        Write(scratch.Path() / PathFromUtf8(name), "x");
    const std::string folder = imaging::Utf8Of(scratch.Path()) + "\\";
    const std::vector<std::string> expanded = imaging::ExpandWildcards(
        {folder + "*.gif", "-j2", "-x*", folder + "?.png", folder + "*.none", "plain.gif"});
    // Sorted by their UTF-8 bytes: "Bild-..." before "a.gif".
    const std::vector<std::string> expected = {
        folder + kWideName + ".gif", folder + "a.gif", folder + "b.gif", "-j2", "-x*", folder + "c.png",
        folder + "*.none",           "plain.gif"};
    EXPECT_EQ(expanded, expected);
    // What matched nothing then fails as a missing file does.
    std::error_code error;
    EXPECT_FALSE(imaging::LookAt(PathFromUtf8(folder + "*.none"), true, error));
    EXPECT_EQ(error, std::errc::no_such_file_or_directory);
}

std::atomic<int> stopSeen{0};
void NoteStop(int stop) { stopSeen.store(stop); }

TEST(PlatformConsoleWin32Test, CtrlCAndCtrlBreakStopAsSigint) {
    // The events go to every process of the console; this one needs one.
    if (GetConsoleWindow() == nullptr && !AllocConsole()) {
        DWORD mode = 0;
        if (!GetConsoleMode(GetStdHandle(STD_INPUT_HANDLE), &mode))
            GTEST_SKIP() << "no console to send events in";
    }
    imaging::InstallStopHandlers(NoteStop);
    for (const DWORD event : {static_cast<DWORD>(CTRL_C_EVENT), static_cast<DWORD>(CTRL_BREAK_EVENT)}) {
        stopSeen.store(0);
        // wine has no control events to send (its GenerateConsoleCtrlEvent fails).
        if (!GenerateConsoleCtrlEvent(event, 0)) GTEST_SKIP() << "this console sends no control events";
        // The handler runs on a thread of its own.
        for (int i = 0; i < 500 && stopSeen.load() == 0; ++i) Sleep(10);
        EXPECT_EQ(stopSeen.load(), imaging::kInterruptSignal) << "event " << event;
    }
}

// The second process: holds a private folder in the folder given after
// --hold-private-folder until a file named "go" appears in it, or is killed.
// It runs before GoogleTest's main, from the test binary itself.
[[maybe_unused]] const bool kHoldingChild = [] {
    int count = 0;
    wchar_t** arguments = CommandLineToArgvW(GetCommandLineW(), &count);
    if (arguments == nullptr || count != 3 || std::wstring(arguments[1]) != L"--hold-private-folder")
        return false;
    const fs::path folder = arguments[2];
    {
        imaging::ScratchFolder held(folder, PrivateNames::kFolderPrefix);
        std::error_code error;
        imaging::FilePtr ready = imaging::CreateNewFile(folder / "ready", FileAccess::Private, error);
        ready.reset();
        // Bounded, so a parent that died never leaves this one behind.
        for (int i = 0; i < 3000 && !fs::exists(folder / "go"); ++i) Sleep(10);
    }
    ExitProcess(0);
}();

struct Child {
    PROCESS_INFORMATION process{};
    ~Child() {
        if (process.hProcess != nullptr) {
            TerminateProcess(process.hProcess, 1);
            WaitForSingleObject(process.hProcess, INFINITE);
            CloseHandle(process.hProcess);
            CloseHandle(process.hThread);
        }
    }
};

// Starts this test binary as the holding child and waits until it holds its folder.
bool StartHolder(const fs::path& folder, Child& child) {
    wchar_t self[MAX_PATH * 4] = {};
    GetModuleFileNameW(nullptr, self, MAX_PATH * 4);
    std::wstring command =
        L"\"" + std::wstring(self) + L"\" --hold-private-folder \"" + folder.native() + L"\"";
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    if (!CreateProcessW(self, command.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup,
                        &child.process))
        return false;
    for (int i = 0; i < 3000; ++i) {
        if (fs::exists(folder / "ready")) return true;
        if (WaitForSingleObject(child.process.hProcess, 10) == WAIT_OBJECT_0) return false;
    }
    return false;
}

std::vector<fs::path> PrivateFolders(const fs::path& folder) {
    std::vector<fs::path> found;
    for (const auto& entry : fs::directory_iterator(folder))
        if (entry.is_directory()) found.push_back(entry.path());
    return found;
}

TEST(PlatformFilesWin32Test, AFolderAnotherProcessHoldsIsNotReclaimedAndAKilledOnesIs) {
    Scratch scratch;
    Child child;
    ASSERT_TRUE(StartHolder(scratch.Path(), child));
    ASSERT_EQ(PrivateFolders(scratch.Path()).size(), 1u);
    EXPECT_EQ(imaging::ScratchFolder::RemoveAbandoned(scratch.Path(), PrivateNames::kFolderPrefix), 0);
    EXPECT_EQ(PrivateFolders(scratch.Path()).size(), 1u);
    // Killed: the lock goes with the process, and the folder is reclaimed.
    ASSERT_TRUE(TerminateProcess(child.process.hProcess, 9));
    ASSERT_EQ(WaitForSingleObject(child.process.hProcess, INFINITE), WAIT_OBJECT_0);
    EXPECT_EQ(imaging::ScratchFolder::RemoveAbandoned(scratch.Path(), PrivateNames::kFolderPrefix), 1);
    EXPECT_TRUE(PrivateFolders(scratch.Path()).empty());
}

TEST(PlatformFilesWin32Test, AFolderLeftAsItEndsGoesWithIt) {
    Scratch scratch;
    Child child;
    ASSERT_TRUE(StartHolder(scratch.Path(), child));
    Write(scratch.Path() / "go", "");
    ASSERT_EQ(WaitForSingleObject(child.process.hProcess, INFINITE), WAIT_OBJECT_0);
    DWORD status = 99;
    ASSERT_TRUE(GetExitCodeProcess(child.process.hProcess, &status));
    EXPECT_EQ(status, 0u);
    EXPECT_TRUE(PrivateFolders(scratch.Path()).empty());
}

#endif

}  // namespace
