// The Reverse Selected run over a scripted host: asking, walking the list,
// progress lines, the closing box, and what happens when the user acts meanwhile.
#include <gtest/gtest.h>
#include <sys/stat.h>
#ifndef _WIN32
#include <fcntl.h>
#include <unistd.h>
#endif

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "EngineFixture.h"
#include "reverse/RunTexts.h"

namespace enginetest {
namespace {

namespace fs = std::filesystem;
using testsupport::ReadFile;
using testsupport::WriteFile;

// Fixture for the run tests. It makes an output folder inside the test's files folder and sets it
// as the chooser's answer, and confirmations default to Yes, so a test that scripts nothing else
// gets through both questions and into the walk.
class RunTest : public EngineTest {
protected:
    RunTest() {
        fs::create_directory(out_);
        host.folderAnswer = out_;
    }
    // Replaces "%" by the files folder and a separator.
    std::string Expand(const std::string& text) const {
        // Substitutes character by character: "%b.gifdoes not exist" becomes the folder, a
        // separator and "b.gifdoes not exist". There is no escape, so an expected text cannot hold
        // a literal percent sign.
        std::string result;
        // The folder as the run shows it, with the system's own separator.
        const std::string folder =
            reverse::PathText(Files()) + static_cast<char>(fs::path::preferred_separator);
        for (char c : text) result += c == '%' ? folder : std::string(1, c);
        return result;
    }
    std::vector<std::string> Expand(const std::vector<std::string>& texts) const {
        std::vector<std::string> result;
        for (const auto& text : texts) result.push_back(Expand(text));
        return result;
    }
    // Built from Files(), which works because the base class is constructed before this member,
    // and this member before the constructor body that creates the folder.
    const fs::path out_ = Files() / "out";
};

// ---- Asking: every way the run may end before it walks --------------------------------

struct AskCase {
    const char* name;
    bool selected;                      // the one entry is selected
    std::vector<bool> answers;          // confirmation answers
    // Three states: nullopt is a cancelled chooser and "" an empty path. Any other text stands for
    // out_; the text itself is never used as a path.
    std::optional<std::string> folder;  // the chooser's answer; "" an empty folder string
    // Compared whole, so an additional call fails the case too. The host's const queries, such as
    // SelectedCount, cannot append to this record and so never appear here.
    std::vector<std::string> calls;     // the host calls, in order
    std::vector<std::string> information;
};
// GoogleTest finds this by argument-dependent lookup and prints the case's name in failure
// messages instead of a dump of the struct's bytes, so it has to stay in the same namespace as the
// type.
void PrintTo(const AskCase& c, std::ostream* os) { *os << c.name; }

class AskTest : public RunTest, public ::testing::WithParamInterface<AskCase> {};

TEST_P(AskTest, EndsQuietlyOrWithItsOneMessage) {
    const AskCase& c = GetParam();
    host.AddEntry(Write("a.gif", NumberedGif(2)), c.selected);
    // Answers are queued in order. With an empty list the queue stays empty, and a question would
    // be answered Yes.
    host.confirmAnswers.assign(c.answers.begin(), c.answers.end());
    if (c.folder)
        host.folderAnswer = c.folder->empty() ? fs::path() : out_;
    else
        host.folderAnswer.reset();
    // Both lines are seeded by direct assignment, which bypasses the setters and leaves the call
    // record empty. If the run touched either line before walking, the comparisons below would
    // show it.
    host.fileLine = "file line before";
    host.frameLine = "frame line before";
    // Raised beforehand so that the test can see whether a run that ends early leaves the flag
    // alone.
    engine.SetCancelled(true);

    engine.ReverseSelected(host);

    EXPECT_EQ(host.calls, c.calls);
    EXPECT_EQ(host.information, c.information);
    EXPECT_EQ(host.fileLine, "file line before");
    EXPECT_EQ(host.frameLine, "frame line before");
    EXPECT_TRUE(engine.Cancelled()) << "the flag is cleared only once a folder is chosen";
    // Not every case gets as far as asking, and front() on an empty vector is undefined, hence the
    // guard here and on the captions.
    if (!host.questions.empty()) {
        EXPECT_EQ(host.questions.front(), "Reverse selected item?");
    }
    if (!host.folderCaptions.empty()) {
        EXPECT_EQ(host.folderCaptions.front(), "Select Directory");
    }
    EXPECT_TRUE(NamesIn(out_).empty());
}

// The cases stop one step later each time: no selection gives a message and no question, No ends
// after "confirm", and both chooser outcomes end after "folder" without a message. The lambda
// turns the case name into the test name, so names must be unique and hold only letters, digits or
// underscores.
INSTANTIATE_TEST_SUITE_P(
    Cases, AskTest,
    ::testing::Values(AskCase{"NothingSelected", false, {}, "out", {"information"}, {"please select item!"}},
                      AskCase{"AnsweredNo", true, {false}, "out", {"confirm"}, {}},
                      AskCase{"ChooserCancelled", true, {true}, std::nullopt, {"confirm", "folder"}, {}},
                      AskCase{"ChooserGaveEmptyFolder", true, {true}, "", {"confirm", "folder"}, {}}),
    [](const auto& info) { return std::string(info.param.name); });

// The list has no rows at all here, unlike the NothingSelected case, where a row exists but is
// unselected. Both expect the same message.
TEST_F(RunTest, EmptyListAsksForASelection) {
    engine.ReverseSelected(host);
    EXPECT_EQ(host.information, std::vector<std::string>{"please select item!"});
    EXPECT_TRUE(host.questions.empty());
}

// ---- Walking ----------------------------------------------------------------------------

// Damaged: a 12-frame GIF cut inside its last image, which a viewer shows
// as far as its data goes.
enum class Kind { Gif, Missing, Folder, NotGif, Damaged };
// The name is relative to the files folder. The overwrite tests share this struct but read just
// the name and the selection, since they create their files themselves.
struct EntryRecipe {
    const char* name;
    Kind kind;
    bool selected;
};
// What the scripted user does in the middle of a run. The action executes inside the host's
// ProcessMessages, on the thread that is running the walk.
enum class Act { None, Cancel, Delete, Select, Unselect, Add, SecondRun };

struct WalkCase {
    const char* name;
    std::vector<EntryRecipe> entries;
    bool cancelBefore;
    // Must equal the full line after expansion, including the three spaces before the path; a text
    // that never shows means the action never runs. Left empty when the action is None.
    const char* when;  // the action runs once this line shows (with % as above)
    Act action;
    // Index into entries, used by Delete, Select and Unselect; the other actions ignore it.
    int target;  // entry index the action is about
    std::vector<std::string> fileLines;
    // Listed in name order, not walk order: the case that walks a, cut, c expects a, c, cut.
    std::vector<std::string> outputs;  // names in the output folder afterwards
    std::string finalBox;
};
void PrintTo(const WalkCase& c, std::ostream* os) { *os << c.name; }

class WalkTest : public RunTest, public ::testing::WithParamInterface<WalkCase> {};

// Builds the files and list from the recipes, registers at most one scripted action, runs once,
// then compares everything the host recorded. The checks are shared by all cases, so a new case
// has to satisfy the single question, single closing box and activity checks too.
TEST_P(WalkTest, WalksTheList) {
    const WalkCase& c = GetParam();
    std::vector<reverse::EntryId> ids;
    for (const EntryRecipe& e : c.entries) {
        const fs::path path = Files() / e.name;
        // The existence check lets two entries name the same file without writing it twice.
        // Kind::Missing matches none of these branches, so its row points at a path that nothing
        // created.
        if (e.kind == Kind::Gif && !fs::exists(path)) Write(e.name, NumberedGif(12));
        if (e.kind == Kind::Folder) fs::create_directory(path);
        if (e.kind == Kind::NotGif) WriteFile(path, {'t', 'e', 'x', 't'});
        if (e.kind == Kind::Damaged) {
            Write(e.name, NumberedGif(12));
            fs::resize_file(path, fs::file_size(path) - 3);  // the trailer, the terminator, a data byte
        }
        // Ids are kept in recipe order so that a case's target index leads to the id the host
        // assigned.
        ids.push_back(host.AddEntry(path, e.selected));
    }
    if (c.cancelBefore) engine.SetCancelled(true);
    if (c.action != Act::None) {
        // Registered before the run because the call below does not return until the walk is over.
        // Capturing by reference works for the same reason: the locals outlive the action.
        host.When(Expand(c.when), [&, this] {
            switch (c.action) {
                case Act::Cancel:
                    engine.SetCancelled(true);
                    break;
                case Act::Delete:
                    host.DeleteEntry(ids[static_cast<std::size_t>(c.target)]);
                    break;
                case Act::Select:
                    host.SelectEntry(ids[static_cast<std::size_t>(c.target)], true);
                    break;
                case Act::Unselect:
                    host.SelectEntry(ids[static_cast<std::size_t>(c.target)], false);
                    break;
                case Act::Add:
                    // The file is real and the row selected, so being added after the walk began
                    // is the one reason left for not visiting it.
                    host.AddEntry(Write("added.gif", NumberedGif(2)), true);
                    break;
                case Act::SecondRun:
                    // A nested call on the same thread while the outer run is still on the stack.
                    // It has to return without asking or walking, or the single question and the
                    // line list checked below would no longer match.
                    engine.ReverseSelected(host);
                    break;
                case Act::None:
                    break;
            }
        });
    }

    engine.ReverseSelected(host);

    EXPECT_EQ(host.questions, std::vector<std::string>{"Reverse selected item?"});
    EXPECT_EQ(host.folderCaptions, std::vector<std::string>{"Select Directory"});
    EXPECT_EQ(host.fileLines, Expand(c.fileLines));
    EXPECT_EQ(NamesIn(out_), c.outputs);
    EXPECT_EQ(host.information, std::vector<std::string>{Expand(c.finalBox)});
    // Being listed in outputs already proves that a file exists; this loop also checks its content
    // against the source. The damaged file's output is left out, so for it just the name and the
    // closing box are checked.
    for (const std::string& output : c.outputs)
        if (output != "Reverse-added.gif" && output != "Reverse-cut.gif") {
            // "Reverse-" is 8 characters long, so "Reverse-a.gif" yields the source name "a.gif".
            EXPECT_TRUE(IsReversalOf(Files() / output.substr(8), out_ / output));
        }
    // The run told the host it was walking, and was done before its closing box.
    EXPECT_EQ(host.runActiveCalls, (std::vector<bool>{true, false}));
    // Stops the test before the index below could wrap around on a record of fewer than two calls.
    ASSERT_GE(host.calls.size(), 2u);
    // The last call is the closing box, so the one before it must be the switch to inactive; a
    // user acting on the box then meets a host that no longer counts as busy.
    EXPECT_EQ(host.calls[host.calls.size() - 2], "inactive");
    EXPECT_FALSE(engine.RunActive());
}

// The box expected when no file failed or was damaged and nothing was cancelled. Files that do not
// exist leave it unchanged.
const char* const kSuccess = "Reverse Successfully";

// The total is the number selected at the start and is not recounted: selecting b during a run of
// two gives 1/2, 2/2, then 3/2. The first number moves on for files that are attempted, including
// ones that fail, but not for absent ones: a, absent b, c reads 1/3, "does not exist", 2/3. In the
// closing box failures come before damaged files, and a cancelled run still lists both. A file
// being reversed when the cancel arrives leaves no output, while outputs finished earlier stay.
INSTANTIATE_TEST_SUITE_P(
    Cases, WalkTest,
    ::testing::Values(
        WalkCase{"MiddleFileDeletedFromDisk",
                 {{"a.gif", Kind::Gif, true}, {"b.gif", Kind::Missing, true}, {"c.gif", Kind::Gif, true}},
                 false,
                 "",
                 Act::None,
                 0,
                 {"Reverse Progress:1/3   %a.gif", "%b.gifdoes not exist", "Reverse Progress:2/3   %c.gif"},
                 {"Reverse-a.gif", "Reverse-c.gif"},
                 kSuccess},
        WalkCase{"UnselectedEntriesSkipped",
                 {{"a.gif", Kind::Gif, true}, {"b.gif", Kind::Gif, false}, {"c.gif", Kind::Gif, true}},
                 false,
                 "",
                 Act::None,
                 0,
                 {"Reverse Progress:1/2   %a.gif", "Reverse Progress:2/2   %c.gif"},
                 {"Reverse-a.gif", "Reverse-c.gif"},
                 kSuccess},
        WalkCase{"FolderWithAGifNameCountsAsMissing",
                 {{"d.gif", Kind::Folder, true}, {"a.gif", Kind::Gif, true}},
                 false,
                 "",
                 Act::None,
                 0,
                 {"%d.gifdoes not exist", "Reverse Progress:1/2   %a.gif"},
                 {"Reverse-a.gif"},
                 kSuccess},
        WalkCase{"CancelBeforeTheRunHasNoEffect",
                 {{"a.gif", Kind::Gif, true}, {"b.gif", Kind::Gif, true}},
                 true,
                 "",
                 Act::None,
                 0,
                 {"Reverse Progress:1/2   %a.gif", "Reverse Progress:2/2   %b.gif"},
                 {"Reverse-a.gif", "Reverse-b.gif"},
                 kSuccess},
        WalkCase{"CancelDuringTheLastFile",
                 {{"a.gif", Kind::Gif, true}, {"b.gif", Kind::Gif, true}},
                 false,
                 "Reverse Progress:2/2   %b.gif",
                 Act::Cancel,
                 0,
                 {"Reverse Progress:1/2   %a.gif", "Reverse Progress:2/2   %b.gif"},
                 {"Reverse-a.gif"},
                 "Reverse Cancel"},
        WalkCase{"CancelDuringTheFirstFileStartsNoOther",
                 {{"a.gif", Kind::Gif, true}, {"b.gif", Kind::Gif, true}},
                 false,
                 "Reverse Progress:1/2   %a.gif",
                 Act::Cancel,
                 0,
                 {"Reverse Progress:1/2   %a.gif"},
                 {},
                 "Reverse Cancel"},
        WalkCase{"EntryDeletedDuringTheWalkIsSkipped",
                 {{"a.gif", Kind::Gif, true}, {"b.gif", Kind::Gif, true}, {"c.gif", Kind::Gif, true}},
                 false,
                 "Reverse Progress:1/3   %a.gif",
                 Act::Delete,
                 1,
                 {"Reverse Progress:1/3   %a.gif", "Reverse Progress:2/3   %c.gif"},
                 {"Reverse-a.gif", "Reverse-c.gif"},
                 kSuccess},
        WalkCase{"SelectionReadAsTheWalkReachesIt",
                 {{"a.gif", Kind::Gif, true}, {"b.gif", Kind::Gif, false}, {"c.gif", Kind::Gif, true}},
                 false,
                 "Reverse Progress:1/2   %a.gif",
                 Act::Select,
                 1,
                 {"Reverse Progress:1/2   %a.gif", "Reverse Progress:2/2   %b.gif",
                  "Reverse Progress:3/2   %c.gif"},
                 {"Reverse-a.gif", "Reverse-b.gif", "Reverse-c.gif"},
                 kSuccess},
        WalkCase{"EntryUnselectedDuringTheWalkIsSkipped",
                 {{"a.gif", Kind::Gif, true}, {"b.gif", Kind::Gif, true}},
                 false,
                 "Reverse Progress:1/2   %a.gif",
                 Act::Unselect,
                 1,
                 {"Reverse Progress:1/2   %a.gif"},
                 {"Reverse-a.gif"},
                 kSuccess},
        WalkCase{"EntryAddedDuringTheWalkIsNotVisited",
                 {{"a.gif", Kind::Gif, true}, {"b.gif", Kind::Gif, true}},
                 false,
                 "Reverse Progress:1/2   %a.gif",
                 Act::Add,
                 0,
                 {"Reverse Progress:1/2   %a.gif", "Reverse Progress:2/2   %b.gif"},
                 {"Reverse-a.gif", "Reverse-b.gif"},
                 kSuccess},
        WalkCase{"SecondRunDuringTheWalkIsRefused",
                 {{"a.gif", Kind::Gif, true}, {"b.gif", Kind::Gif, true}},
                 false,
                 "Reverse Progress:1/2   %a.gif",
                 Act::SecondRun,
                 0,
                 {"Reverse Progress:1/2   %a.gif", "Reverse Progress:2/2   %b.gif"},
                 {"Reverse-a.gif", "Reverse-b.gif"},
                 kSuccess},
        WalkCase{"SameFileTwiceIsReversedTwice",
                 {{"a.gif", Kind::Gif, true}, {"a.gif", Kind::Gif, true}},
                 false,
                 "",
                 Act::None,
                 0,
                 {"Reverse Progress:1/2   %a.gif", "Reverse Progress:2/2   %a.gif"},
                 {"Reverse-a.gif"},
                 kSuccess},
        WalkCase{"FailedFileIsListedInTheClosingBox",
                 {{"a.gif", Kind::Gif, true},
                  {"bad.gif", Kind::NotGif, true},
                  {"gone.gif", Kind::Missing, true},
                  {"c.gif", Kind::Gif, true}},
                 false,
                 "",
                 Act::None,
                 0,
                 {"Reverse Progress:1/4   %a.gif", "Reverse Progress:2/4   %bad.gif",
                  "%gone.gifdoes not exist", "Reverse Progress:3/4   %c.gif"},
                 {"Reverse-a.gif", "Reverse-c.gif"},
                 "Reverse finished, but these files could not be reversed:\n%bad.gif - not a GIF file"},
        WalkCase{"CancelAfterAFailureListsItToo",
                 {{"bad.gif", Kind::NotGif, true}, {"a.gif", Kind::Gif, true}},
                 false,
                 "Reverse Progress:2/2   %a.gif",
                 Act::Cancel,
                 0,
                 {"Reverse Progress:1/2   %bad.gif", "Reverse Progress:2/2   %a.gif"},
                 {},
                 "Reverse Cancel\n%bad.gif - not a GIF file"},
        WalkCase{"DamagedFileIsListedUnderTheSuccess",
                 {{"a.gif", Kind::Gif, true}, {"cut.gif", Kind::Damaged, true}, {"c.gif", Kind::Gif, true}},
                 false,
                 "",
                 Act::None,
                 0,
                 {"Reverse Progress:1/3   %a.gif", "Reverse Progress:2/3   %cut.gif", "Reverse Progress:3/3   %c.gif"},
                 {"Reverse-a.gif", "Reverse-c.gif", "Reverse-cut.gif"},
                 "Reverse Successfully\nThese files are damaged; each was reversed as a viewer shows it:\n"
                 "%cut.gif: damaged (image 12 ends early)"},
        WalkCase{"DamagedFileFollowsTheFailures",
                 {{"cut.gif", Kind::Damaged, true}, {"bad.gif", Kind::NotGif, true}},
                 false,
                 "",
                 Act::None,
                 0,
                 {"Reverse Progress:1/2   %cut.gif", "Reverse Progress:2/2   %bad.gif"},
                 {"Reverse-cut.gif"},
                 "Reverse finished, but these files could not be reversed:\n%bad.gif - not a GIF file\n"
                 "These files are damaged; each was reversed as a viewer shows it:\n"
                 "%cut.gif: damaged (image 12 ends early)"},
        WalkCase{"CancelAfterADamagedFileListsIt",
                 {{"cut.gif", Kind::Damaged, true}, {"a.gif", Kind::Gif, true}},
                 false,
                 "Reverse Progress:2/2   %a.gif",
                 Act::Cancel,
                 0,
                 {"Reverse Progress:1/2   %cut.gif", "Reverse Progress:2/2   %a.gif"},
                 {"Reverse-cut.gif"},
                 "Reverse Cancel\nThese files are damaged; each was reversed as a viewer shows it:\n"
                 "%cut.gif: damaged (image 12 ends early)"}),
    [](const auto& info) { return std::string(info.param.name); });

// Here the second run starts from a frame line, in the middle of a file, whereas the walk case
// above starts it from a file line.
TEST_F(RunTest, SecondRunDuringTheWalkAsksNothing) {
    const fs::path a = Write("a.gif", NumberedGif(3));
    host.AddEntry(a);
    bool refusedWhileActive = false;
    host.When("1/3Frame", [&] {
        // Also proves that the action ran: had the trigger never matched, the flag would stay
        // false and the test would fail instead of passing without a second run.
        refusedWhileActive = engine.RunActive();
        engine.ReverseSelected(host);
    });
    engine.ReverseSelected(host);
    EXPECT_TRUE(refusedWhileActive);
    EXPECT_EQ(host.questions.size(), 1u);
    EXPECT_EQ(host.folderCaptions.size(), 1u);
    EXPECT_EQ(host.information, std::vector<std::string>{"Reverse Successfully"});
}

TEST_F(RunTest, AnOutputFolderThatTakesNoFileFailsEachFileBeforeItsFrames) {
    // Chosen, then gone or never a folder: each file is listed with the
    // system's reason, and no frame of it is decoded first.
    const fs::path a = Write("a.gif", NumberedGif(12));
    const fs::path b = Write("b.gif", NumberedGif(12));
    host.AddEntry(a);
    host.AddEntry(b);
    struct FolderCase {
        fs::path folder;
        std::string reason;
    };
    // An ordinary file used as the output folder. The other case's "gone" is never created, which
    // gives the two different system reasons.
    WriteFile(Files() / "plain", {'x'});
    for (const FolderCase& c : {FolderCase{Files() / "plain", "Not a directory"},
                                FolderCase{Files() / "gone", "No such file or directory"}}) {
        SCOPED_TRACE(c.folder.string());
        // Both passes use the same host and list, and the host only appends to its records, so the
        // previous pass has to be cleared before the exact comparisons.
        host.information.clear();
        host.frameLines.clear();
        host.folderAnswer = c.folder;
        engine.ReverseSelected(host);
        EXPECT_EQ(host.frameLines, std::vector<std::string>{});
        const std::string reason = "cannot write to the output folder: " + c.reason;
        // The expected box is built with FinalMessage itself, so this checks which files are
        // listed, their order and their reasons, not the wording around them.
        EXPECT_EQ(host.information,
                  std::vector<std::string>{reverse::FinalMessage(false, {{a, reason}, {b, reason}})});
    }
}

// None of the three files exists, so no frame work can add to the count. Three calls for three
// rows, one of them unselected, means messages are handled once per row whether or not it is
// selected.
TEST_F(RunTest, MessagesAreHandledBeforeEveryEntry) {
    host.AddEntry(Files() / "gone1.gif");
    host.AddEntry(Files() / "gone2.gif", false);
    host.AddEntry(Files() / "gone3.gif");
    engine.ReverseSelected(host);
    EXPECT_EQ(host.processMessagesCalls, 3);
    EXPECT_EQ(host.information, std::vector<std::string>{"Reverse Successfully"});
}

// The shown line keeps the subfolder and its slash as given, while the output takes just the file
// name: "Reverse-wave ..." lands directly in the chosen folder, with no "clips ü" folder beneath
// it.
TEST_F(RunTest, PathWithSpacesAndNonAsciiLettersOnTheLine) {
    const fs::path source = Write("clips ü/wave ä ñ 日本 1.gif", NumberedGif(3));
    const fs::path folder = Files() / fs::path(u8"out put é");
    fs::create_directory(folder);
    host.folderAnswer = folder;
    host.AddEntry(source);
    engine.ReverseSelected(host);
    EXPECT_EQ(host.fileLines,
              std::vector<std::string>{"Reverse Progress:1/1   " + reverse::PathText(Files()) +
                                       static_cast<char>(fs::path::preferred_separator) +
                                       "clips ü/wave ä ñ 日本 1.gif"});
    EXPECT_EQ(host.information, std::vector<std::string>{"Reverse Successfully"});
    EXPECT_TRUE(IsReversalOf(source, folder / fs::path(u8"Reverse-wave ä ñ 日本 1.gif")));
}

// Control characters in a path are shown as their Control Pictures (LF as
// U+240A, ESC as U+241B) on the line and in the box, in the paths a reason
// names too, so no name breaks a line; the run opens the real file.
TEST_F(RunTest, ControlCharactersInPathsAreShownAsSymbolsEvenInsideAReason) {
    const testsupport::GifRecipe gifRecipe = NoiseGif(40, 64, 64);
    host.AddEntry(Write("noise\n\x1b.gif", gifRecipe));
    // Covers the "does not exist" line as well. This file shows up on that line but not in the
    // closing box, because an absent file is not listed as a failure.
    host.AddEntry(Files() / "gone\r.gif");
    {
        // 65,536 bytes. The source was written before the limit began, so it is the run's own
        // output that hits it and fails with "File too large". The braces confine the limit object
        // to the run.
        testsupport::FileSizeLimit limit(64 * 1024);
        engine.ReverseSelected(host);
    }

    EXPECT_EQ(host.fileLines, Expand(std::vector<std::string>{"Reverse Progress:1/2   %noise\u240A\u241B.gif",
                                                              "%gone\u240D.gifdoes not exist"}));
    EXPECT_EQ(
        host.information,
        std::vector<std::string>{Expand("Reverse finished, but these files could not be reversed:\n"
                                        "%noise\u240A\u241B.gif - cannot write ") +
                                 reverse::PathText(out_) + "/Reverse-noise\u240A\u241B.gif: File too large"});
}

TEST_F(RunTest, DamagedFileWithControlCharactersIsShownWithSymbols) {
    const fs::path path = Write("cut\n\x1b.gif", NumberedGif(5));
    // The argument is evaluated first, so the old bytes are fully read before the file is
    // rewritten one byte shorter.
    WriteFile(path, [&] {
        std::vector<std::uint8_t> bytes = ReadFile(path);
        bytes.pop_back();  // the trailer alone
        return bytes;
    }());
    host.AddEntry(path);
    engine.ReverseSelected(host);

    // With just the trailer gone all 5 images are whole, so the text says where the file ends.
    // Cutting three bytes, as the walk cases do, reaches into the image data and gives "image 12
    // ends early" instead.
    EXPECT_EQ(host.information,
              std::vector<std::string>{Expand("Reverse Successfully\nThese files are damaged; each was reversed as "
                                              "a viewer shows it:\n%cut\u240A\u241B.gif: damaged (the file ends "
                                              "after image 5)")});
    // The symbols are for display alone; the output on disk keeps the real control characters in
    // its name.
    EXPECT_TRUE(fs::exists(out_ / "Reverse-cut\n\x1b.gif"));
}

// Each kind of damage in the words the closing box and the command line share.
TEST(DamageTextTest, NamesTheImageFromOne) {
    using Kind = imaging::SourceDamage::Kind;
    // The first number is an image index from zero, so 6 reads "image 7". The second is a total,
    // with 0 for none. It is named only when images are lacking: index 3 of 8 gives "image 4 of
    // 8", but index 7 of 8 is already the last image and gives plain "image 8".
    const std::vector<std::pair<imaging::SourceDamage, std::string>> cases = {
        {{Kind::ImageEndsEarly, 6, 0}, "image 7 ends early"},
        {{Kind::UnreadableAfter, 2, 0}, "unreadable after image 3"},
        {{Kind::FileEndsEarly, 3, 0}, "the file ends after image 4"},
        {{Kind::FileEndsEarly, 3, 8}, "the file ends after image 4 of 8"},
        {{Kind::FileEndsEarly, 7, 8}, "the file ends after image 8"},
        {{Kind::BadChecksum, 0, 0}, "image 1 fails its checksum"},
    };
    for (const auto& [damage, text] : cases) EXPECT_EQ(reverse::DamageText(damage), text);
}

#ifndef _WIN32
// POSIX only: named pipes.
TEST_F(RunTest, NamedPipeWithAGifNameCountsAsMissingAndNeverBlocks) {
    const fs::path pipe = Files() / "x.gif";
    // An assertion rather than an expectation, because without a real pipe the rest of the test
    // would prove nothing.
    ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
    host.AddEntry(pipe);
    host.AddEntry(Write("a.gif", NumberedGif(2)));

    // Should the run ever open the pipe it would wait for a writer forever; this
    // guard plays the writer after a while so that the test fails instead of hanging.
    std::mutex mutex;
    std::condition_variable finished;
    bool done = false;
    bool hadToUnblock = false;
    std::thread guard([&] {
        std::unique_lock lock(mutex);
        // The predicate form returns false only if 20 seconds pass with done still unset. It also
        // tests done before waiting, so a run that finishes before this thread starts to wait is
        // not missed.
        if (!finished.wait_for(lock, std::chrono::seconds(20), [&] { return done; })) {
            hadToUnblock = true;
            // Opening the write end releases a reader blocked in open, and closing it gives that
            // reader end of file. O_NONBLOCK makes the call fail at once when nobody is reading,
            // so the guard cannot hang either.
            const int fd = ::open(pipe.c_str(), O_WRONLY | O_NONBLOCK);
            if (fd >= 0) ::close(fd);
        }
    });
    engine.ReverseSelected(host);
    {
        // done is shared with the guard's predicate and so is set under the mutex. The inner scope
        // releases the lock before the notification, so the woken guard need not wait for it.
        std::lock_guard lock(mutex);
        done = true;
    }
    finished.notify_one();
    // Joining comes before hadToUnblock is read, which makes that read free of a data race without
    // taking the lock. A std::thread destroyed while still joinable would end the process.
    guard.join();

    EXPECT_FALSE(hadToUnblock);
    // The pipe uses up no number: it is announced as not existing, and a.gif is still 1/2.
    EXPECT_EQ(host.fileLines,
              Expand(std::vector<std::string>{"%x.gifdoes not exist", "Reverse Progress:1/2   %a.gif"}));
    EXPECT_EQ(host.information, std::vector<std::string>{"Reverse Successfully"});
}
#endif

// ---- An output that would replace a source the walk has yet to read --------------------

struct OverwriteCase {
    const char* name;
    // The order of the entries is what the cases are about, as it decides whether Reverse-x.gif is
    // read before or after x.gif would write over it. Kind is not consulted, because the test
    // creates both files itself.
    std::vector<EntryRecipe> entries;
    std::vector<std::string> fileLines;
    std::string finalBox;
    bool laterSourceKept;  // Reverse-x.gif still holds its original bytes after the run
};
void PrintTo(const OverwriteCase& c, std::ostream* os) { *os << c.name; }

class OverwriteTest : public RunTest, public ::testing::WithParamInterface<OverwriteCase> {};

TEST_P(OverwriteTest, LaterSourceIsReadBeforeAnythingReplacesIt) {
    const OverwriteCase& c = GetParam();
    // The two sources have different frame counts, 7 and 5, so a reversal of one cannot pass for a
    // reversal of the other.
    const fs::path x = Write("x.gif", NumberedGif(7));
    const fs::path reversed = Write("Reverse-x.gif", NumberedGif(5));
    const auto reversedBytes = ReadFile(reversed);
    // A copy of the original Reverse-x.gif, to compare the run's outputs with.
    const fs::path original = Write("original.gif", NumberedGif(5));
    // With sources and outputs in one folder, the output of x.gif has exactly the path of the
    // other source, Reverse-x.gif.
    host.folderAnswer = Files();  // the sources' own folder
    for (const EntryRecipe& e : c.entries) host.AddEntry(Files() / e.name, e.selected);

    engine.ReverseSelected(host);

    EXPECT_EQ(host.fileLines, Expand(c.fileLines));
    EXPECT_EQ(host.information, std::vector<std::string>{Expand(c.finalBox)});
    if (c.laterSourceKept) {
        EXPECT_EQ(ReadFile(reversed), reversedBytes);
    } else {
        // The name now holds the output made from x.gif, so its content is checked against x.gif
        // and not against the old bytes.
        EXPECT_TRUE(IsReversalOf(x, reversed));
    }
    // Whenever Reverse-x.gif was reversed, it was reversed as it was at the start.
    if (fs::exists(Files() / "Reverse-Reverse-x.gif")) {
        // Compared with the copy because Reverse-x.gif itself may have been replaced by now: in
        // the case that lists it first, it is reversed to Reverse-Reverse-x.gif and then
        // overwritten by the output of x.gif.
        EXPECT_TRUE(IsReversalOf(original, Files() / "Reverse-Reverse-x.gif"));
    }
}

// Only a selected entry still ahead in the walk blocks an output. With x.gif first, it fails, yet
// still takes number 1/2, and the walk goes on to 2/2. With the order turned round, or with
// Reverse-x.gif unselected, the replacement goes through and the box reports plain success.
INSTANTIATE_TEST_SUITE_P(
    Cases, OverwriteTest,
    ::testing::Values(
        OverwriteCase{"LaterSelectedSourceIsNotReplaced",
                      {{"x.gif", Kind::Gif, true}, {"Reverse-x.gif", Kind::Gif, true}},
                      {"Reverse Progress:1/2   %x.gif", "Reverse Progress:2/2   %Reverse-x.gif"},
                      "Reverse finished, but these files could not be reversed:\n"
                      "%x.gif - would overwrite a file selected for reversal",
                      true},
        OverwriteCase{"SourceAlreadyReadMayBeReplaced",
                      {{"Reverse-x.gif", Kind::Gif, true}, {"x.gif", Kind::Gif, true}},
                      {"Reverse Progress:1/2   %Reverse-x.gif", "Reverse Progress:2/2   %x.gif"},
                      "Reverse Successfully",
                      false},
        OverwriteCase{"UnselectedLaterEntryIsNoObstacle",
                      {{"x.gif", Kind::Gif, true}, {"Reverse-x.gif", Kind::Gif, false}},
                      {"Reverse Progress:1/1   %x.gif"},
                      "Reverse Successfully",
                      false}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace enginetest
