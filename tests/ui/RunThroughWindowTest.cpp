// Reverse Selected through the main window: real GIF files, the boxes and the
// folder chooser answered in code, and the window used while the run goes on.
#include <gtest/gtest.h>

#include <algorithm>

#include <QTableView>
#include <QTest>
#include <string>
#include <vector>

#include "ScriptedForm.h"
#include "imaging/gifread/GifDecoder.h"
#include "support/TestSupport.h"

namespace {

using std::filesystem::path;
using uitest::ScriptedForm;

// A GIF whose frame i is filled with palette colour i, each frame with its own delay.
std::vector<std::uint8_t> CountingGif(int frames) {
    // The palette has eight entries, so frames must not exceed 8. CountingGif(3) gives a red, a
    // green and a blue frame with delays 10, 11 and 12, which makes the order of the frames
    // visible in a single pixel.
    testsupport::GifRecipe gifRecipe;
    gifRecipe.width = 6;
    gifRecipe.height = 4;
    gifRecipe.globalPalette = {0xff0000, 0x00ff00, 0x0000ff, 0xffff00, 0x00ffff, 0xff00ff, 0xffffff, 0x000000};
    for (int i = 0; i < frames; ++i)
        gifRecipe.frames.push_back(testsupport::SolidFrame(6, 4, static_cast<std::uint8_t>(i), 10 + i));
    return testsupport::BuildGif(gifRecipe);
}

// Gives a test three source files and an empty output folder. ListAndSelect fills the form's list
// and Reverse starts the run; the click in Reverse returns only when the run is over, so results
// can be checked right after it. Anything that has to happen during a run goes into
// onProcessMessages, which must be set before Reverse is called.
class RunThroughWindowTest : public ::testing::Test {
protected:
    // The output folder must exist from the start, since OutputFiles throws on a missing one. The
    // frame counts 4, 3 and 2 differ so that the results can be told apart.
    void SetUp() override {
        std::filesystem::create_directory(out());
        for (const auto& [name, frames] :
             std::vector<std::pair<std::string, int>>{{"a.gif", 4}, {"b.gif", 3}, {"c.gif", 2}})
            testsupport::WriteFile(source(name), CountingGif(frames));
    }
    path source(const std::string& name) const { return dir_ / name; }
    path out() const { return dir_ / "out"; }
    // The run names its results this way: a.gif becomes Reverse-a.gif.
    path output(const std::string& name) const { return out() / ("Reverse-" + name); }

    // Lists the files through Open and selects them all.
    void ListAndSelect(ScriptedForm& form, const std::vector<path>& files) {
        // Open uses the queued answer, then Button6 selects every row in the list, including rows
        // added by earlier calls.
        form.openAnswers.push_back(files);
        QTest::mouseClick(form.Button("Open"), Qt::LeftButton);
        QTest::mouseClick(form.Button("Button6"), Qt::LeftButton);
    }
    // Presses Reverse Selected with Yes and the output folder as answers.
    void Reverse(ScriptedForm& form) {
        // Both answers are appended, so unused ones queued earlier would be taken first. The
        // question comes before the folder chooser.
        form.confirmAnswers.push_back(true);
        form.folderAnswers.push_back(out());
        QTest::mouseClick(form.Button("Button4"), Qt::LeftButton);
    }
    // Counts whatever lies in the folder under any name, so a leftover partial file would show up
    // as well as a finished result.
    std::size_t OutputFiles() const {
        std::size_t count = 0;
        for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(out())) ++count;
        return count;
    }

    // GoogleTest builds a new fixture object for each test, so no files are shared between tests.
    testsupport::TempDir dir_;
};

TEST_F(RunThroughWindowTest, ReversesEverySelectedFileAndReports) {
    ScriptedForm form;
    form.show();
    ListAndSelect(form, {source("a.gif"), source("b.gif"), source("c.gif")});
    Reverse(form);

    EXPECT_EQ(form.questions, std::vector<std::string>{"Reverse selected item?"});
    EXPECT_EQ(form.folderCaptions, std::vector<std::string>{"Select Directory"});
    EXPECT_EQ(form.informations, std::vector<std::string>{"Reverse Successfully"});
    EXPECT_EQ(form.fileLines,
              (std::vector<std::string>{"Reverse Progress:1/3   " + source("a.gif").string(),
                                        "Reverse Progress:2/3   " + source("b.gif").string(),
                                        "Reverse Progress:3/3   " + source("c.gif").string()}));
    // Calling back() on an empty vector is undefined, so the test has to stop here if no frame was
    // reported.
    ASSERT_FALSE(form.frameLines.empty());
    // c.gif runs last and has 2 frames, hence 2/2.
    EXPECT_EQ(form.frameLines.back(), "2/2Frame");
    // The label may shorten a long path to fit, so the comparison uses the full text it was given.
    EXPECT_EQ(form.Line("lblReverseProgressGIFTips")->FullText().toStdString(), form.fileLines.back());
    EXPECT_EQ(form.Line("lblReverseProgressFrameTips")->text(), QStringLiteral("2/2Frame"));
    // The button is disabled during a run and must be usable again afterwards.
    EXPECT_TRUE(form.Button("Button4")->isEnabled());
    EXPECT_FALSE(form.RunInProgress());

    for (const auto& [name, frames] :
         std::vector<std::pair<std::string, unsigned>>{{"a.gif", 4}, {"b.gif", 3}, {"c.gif", 2}}) {
        SCOPED_TRACE(name);
        imaging::GifDecoder reversed(output(name));
        ASSERT_TRUE(reversed.HasImage()) << reversed.ErrorReason();
        EXPECT_EQ(reversed.GetFrameCount(imaging::FrameDimensionTime), frames);
        // The first frame shown is the source's last: palette colour frames - 1.
        ASSERT_NO_THROW(reversed.SelectActiveFrame(imaging::FrameDimensionTime, 0));
        // Indexed by frame count, with the colours written as RGBA. For a.gif, 4 frames make
        // palette colour 3 the last one, 0xffff00, so entry 4 is 0xffff00ff with full opacity.
        // Entries 0 and 1 are padding, as no file here has so few frames.
        const std::uint32_t lastColours[] = {0, 0, 0x00ff00ff, 0x0000ffff, 0xffff00ff};
        EXPECT_EQ(testsupport::PixelAt(reversed.ActiveFrame(), 0, 0), lastColours[frames]);
    }
    EXPECT_EQ(OutputFiles(), 3u);
}

// Control characters in a name are shown as their Control Pictures (LF as
// U+240A, ESC as U+241B, DEL as U+2421) in the list, the progress line and
// the closing box, and only there: the run opens the file by its real name,
// and the texts around the path are unchanged.
TEST_F(RunThroughWindowTest, ControlCharactersInANameAreShownAsSymbolsAndTheRealFileIsReversed) {
    // A hex escape takes in all hex digits that follow it. Here the bracket and the dot end the
    // two escapes; a letter from a to f in their place would change the character.
    const std::string name = "a\nb\x1b[2J\x7f.gif";
    const std::string shownName = "a\u240Ab\u241B[2J\u2421.gif";
    const std::string brokenName = "bad\r.gif";
    // The symbol for a control character below 0x20 is 0x2400 plus its code: carriage return is
    // 0x0D, so it becomes U+240D. DEL, at 0x7F, does not follow this sum.
    const std::string shownBrokenName = "bad\u240D.gif";
    testsupport::WriteFile(source(name), CountingGif(3));
    // Just the six signature bytes, with no screen size or image after them, so the decoder cannot
    // produce a picture.
    testsupport::WriteFile(source(brokenName), {'G', 'I', 'F', '8', '9', 'a'});
    // Takes the reason from the decoder itself, so the closing box can be compared in full without
    // fixing the decoder's wording here.
    const std::string brokenReason = imaging::GifDecoder(source(brokenName)).ErrorReason();
    ASSERT_FALSE(brokenReason.empty());
    ScriptedForm form;
    form.show();
    ListAndSelect(form, {source(name), source(brokenName)});

    const QAbstractItemModel& list = *form.Control<QTableView>("ListView1")->model();
    EXPECT_EQ(list.data(list.index(0, ui::FileList::PathColumn)).toString().toStdString(),
              source(shownName).string());
    // The tooltip is a separate role of the model and has to show the symbols too.
    EXPECT_EQ(list.data(list.index(1, ui::FileList::PathColumn), Qt::ToolTipRole).toString().toStdString(),
              source(shownBrokenName).string());
    Reverse(form);

    EXPECT_EQ(form.fileLines,
              (std::vector<std::string>{"Reverse Progress:1/2   " + source(shownName).string(),
                                        "Reverse Progress:2/2   " + source(shownBrokenName).string()}));
    EXPECT_EQ(form.Line("lblReverseProgressGIFTips")->FullText().toStdString(), form.fileLines.back());
    // Only the failed file is listed. The line break after the heading is the box's own, and the
    // one inside the first file's name plays no part here.
    EXPECT_EQ(form.informations,
              std::vector<std::string>{"Reverse finished, but these files could not be reversed:\n" +
                                       source(shownBrokenName).string() + " - " + brokenReason});
    imaging::GifDecoder reversed(output(name));
    ASSERT_TRUE(reversed.HasImage()) << reversed.ErrorReason();
    EXPECT_EQ(reversed.GetFrameCount(imaging::FrameDimensionTime), 3u);
    // The broken file must leave nothing behind in the output folder.
    EXPECT_EQ(OutputFiles(), 1u);
}

// A file cut short is reversed as a viewer shows it, and the closing box,
// still headed as the run went, lists it with its damage.
TEST_F(RunThroughWindowTest, DamagedFileIsListedWithItsDamageUnderTheHeading) {
    // Starts from a complete file, so that the missing last byte is its one difference from a good
    // one.
    std::vector<std::uint8_t> cut = CountingGif(4);
    cut.pop_back();  // the trailer
    testsupport::WriteFile(source("cut.gif"), cut);
    ScriptedForm form;
    form.show();
    ListAndSelect(form, {source("a.gif"), source("cut.gif")});
    Reverse(form);

    // The intact a.gif is not listed, and the damage does not change the heading, because both
    // files were reversed.
    EXPECT_EQ(form.informations,
              std::vector<std::string>{"Reverse Successfully\nThese files are damaged; each was reversed as a "
                                       "viewer shows it:\n" +
                                       source("cut.gif").string() + ": damaged (the file ends after image 4)"});
    imaging::GifDecoder reversed(output("cut.gif"));
    ASSERT_TRUE(reversed.HasImage()) << reversed.ErrorReason();
    // Cutting the trailer takes away no image data, so all 4 frames must come through.
    EXPECT_EQ(reversed.GetFrameCount(imaging::FrameDimensionTime), 4u);
    EXPECT_EQ(OutputFiles(), 2u);
}

// Two different files named alike would both write Reverse-a.gif into the
// chosen folder: the second is refused and listed, so no result is lost
// under "Reverse Successfully". One file listed twice is reversed twice, and
// a file that no longer exists keeps its line.
TEST_F(RunThroughWindowTest, SecondFileWithTheSameOutputNameIsRefusedAndListed) {
    std::filesystem::create_directory(dir_ / "x");
    std::filesystem::create_directory(dir_ / "y");
    const path first = dir_ / "x" / "a.gif";
    const path second = dir_ / "y" / "a.gif";
    const path gone = dir_ / "y" / "gone.gif";
    testsupport::WriteFile(first, CountingGif(4));
    testsupport::WriteFile(second, CountingGif(2));
    testsupport::WriteFile(gone, CountingGif(2));
    ScriptedForm form;
    form.show();
    ListAndSelect(form, {first, second, gone, first});
    // The file exists while it is being listed and goes away before the run, so it is the run that
    // finds it missing.
    std::filesystem::remove(gone);
    Reverse(form);

    // The missing file takes no number: the count goes 1, 2, 3 while the total stays at the 4
    // selected entries.
    EXPECT_EQ(form.fileLines,
              (std::vector<std::string>{"Reverse Progress:1/4   " + first.string(),
                                        "Reverse Progress:2/4   " + second.string(),
                                        gone.string() + "does not exist",
                                        "Reverse Progress:3/4   " + first.string()}));
    // The missing file is reported in the progress line alone and does not appear in the box.
    EXPECT_EQ(form.informations,
              std::vector<std::string>{"Reverse finished, but these files could not be reversed:\n" +
                                       second.string() + " - would overwrite the output of an earlier file"});
    imaging::GifDecoder reversed(output("a.gif"));
    ASSERT_TRUE(reversed.HasImage()) << reversed.ErrorReason();
    // Both files would produce this name, and the frame count tells whose result it is: 4 for the
    // first, 2 for the second.
    EXPECT_EQ(reversed.GetFrameCount(imaging::FrameDimensionTime), 4u);
    EXPECT_EQ(OutputFiles(), 1u);
    // The first file was opened and reversed twice; the second never opened.
    EXPECT_EQ(std::count(form.frameLines.begin(), form.frameLines.end(), "Total 4 Frames"), 2);
    EXPECT_EQ(std::count(form.frameLines.begin(), form.frameLines.end(), "Total 2 Frames"), 0);
}

TEST_F(RunThroughWindowTest, NoOrNoFolderEndsWithoutAMessage) {
    ScriptedForm form;
    ListAndSelect(form, {source("a.gif")});
    // Answering No must end the command before the folder chooser opens, which the empty caption
    // list shows.
    form.confirmAnswers = {false};
    QTest::mouseClick(form.Button("Button4"), Qt::LeftButton);
    EXPECT_TRUE(form.folderCaptions.empty());
    form.confirmAnswers = {true};
    // An empty optional stands for a cancelled chooser. The chooser was shown once, yet no run
    // starts and no progress is written.
    form.folderAnswers = {std::nullopt};
    QTest::mouseClick(form.Button("Button4"), Qt::LeftButton);
    EXPECT_EQ(form.folderCaptions.size(), 1u);
    EXPECT_TRUE(form.informations.empty());
    EXPECT_TRUE(form.fileLines.empty());
    EXPECT_TRUE(form.Line("lblReverseProgressGIFTips")->text().isEmpty());
    EXPECT_EQ(OutputFiles(), 0u);
    EXPECT_TRUE(form.Button("Button4")->isEnabled());
}

TEST_F(RunThroughWindowTest, NothingSelectedAsksToSelect) {
    ScriptedForm form;
    form.openAnswers.push_back({source("a.gif")});
    // The file is listed but not selected, so the command must stop at the notice without asking
    // anything.
    QTest::mouseClick(form.Button("Open"), Qt::LeftButton);
    QTest::mouseClick(form.Button("Button4"), Qt::LeftButton);
    EXPECT_EQ(form.informations, std::vector<std::string>{"please select item!"});
    EXPECT_TRUE(form.questions.empty());
}

TEST_F(RunThroughWindowTest, CancelOutsideARunDoesNotStopTheNextRun) {
    ScriptedForm form;
    form.confirmAnswers = {true};
    QTest::mouseClick(form.Button("Button7"), Qt::LeftButton);
    // Makes sure the flag really is set beforehand; otherwise the run below would prove nothing
    // about clearing it.
    ASSERT_TRUE(form.Engine().Cancelled());
    ListAndSelect(form, {source("a.gif"), source("b.gif")});
    Reverse(form);
    // Success here means that starting a run clears the old flag, since a flag left set would have
    // ended it as cancelled.
    EXPECT_EQ(form.informations, std::vector<std::string>{"Reverse Successfully"});
    EXPECT_TRUE(std::filesystem::exists(output("a.gif")));
    EXPECT_TRUE(std::filesystem::exists(output("b.gif")));
}

TEST_F(RunThroughWindowTest, CancelDuringARunStopsBeforeTheNextFrame) {
    ScriptedForm form;
    form.show();
    ListAndSelect(form, {source("a.gif"), source("b.gif"), source("c.gif")});
    bool pressed = false;
    // The form calls this from inside the run, so the click below takes place while Reverse is
    // still waiting to return.
    form.onProcessMessages = [&](int) {
        // While the second file is being reversed.
        if (pressed || form.fileLines.size() != 2 || form.frameLines.empty()) return;
        // Set before the click, so that a nested call to this hook during the click returns at
        // once instead of pressing again.
        pressed = true;
        // The run has already used up the answer queued by Reverse, so the cancel question needs
        // one of its own.
        form.confirmAnswers.push_back(true);
        QTest::mouseClick(form.Button("Button7"), Qt::LeftButton);
    };
    Reverse(form);
    EXPECT_TRUE(pressed);
    EXPECT_EQ(form.informations, std::vector<std::string>{"Reverse Cancel"});
    // A file finished before the cancel is kept; only the one in progress and those after it are
    // missing.
    EXPECT_TRUE(std::filesystem::exists(output("a.gif")));
    EXPECT_FALSE(std::filesystem::exists(output("b.gif")));
    EXPECT_FALSE(std::filesystem::exists(output("c.gif")));
    EXPECT_EQ(OutputFiles(), 1u) << "no partial file of the cancelled one";
    EXPECT_EQ(form.fileLines.size(), 2u) << "no file started after the cancel";
}

TEST_F(RunThroughWindowTest, DeleteAndOpenDuringARunAreSafe) {
    testsupport::WriteFile(source("d.gif"), CountingGif(2));
    ScriptedForm form;
    form.show();
    ListAndSelect(form, {source("a.gif"), source("b.gif"), source("c.gif")});
    bool acted = false;
    form.onProcessMessages = [&](int) {
        // While the first file is being reversed: add a file, then select
        // only the second entry and delete it.
        if (acted || form.frameLines.empty()) return;
        acted = true;
        form.openAnswers.push_back({source("d.gif")});
        QTest::mouseClick(form.Button("Open"), Qt::LeftButton);
        ui::FileList& files = form.Files();
        // ClearAndSelect also drops the selection of a.gif and c.gif. Row 1 is b.gif at this
        // point, so the deletion turns a, b, c, d into a, c, d.
        files.Selection().select(files.index(1, ui::FileList::PathColumn),
                                 QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
        form.confirmAnswers.push_back(true);
        QTest::mouseClick(form.Button("Button3"), Qt::LeftButton);
    };
    Reverse(form);
    ASSERT_TRUE(acted);
    // Entries removed or deselected along the way are not failures, so the run still ends with the
    // plain success message.
    EXPECT_EQ(form.informations, std::vector<std::string>{"Reverse Successfully"});
    // The deleted entry is skipped, the unselected one too, and the one added
    // after the walk started is not part of it.
    EXPECT_TRUE(std::filesystem::exists(output("a.gif")));
    EXPECT_EQ(OutputFiles(), 1u);
    ASSERT_EQ(form.Files().Count(), 3);
    EXPECT_EQ(form.Files().PathAt(0), source("a.gif"));
    EXPECT_EQ(form.Files().PathAt(1), source("c.gif"));
    EXPECT_EQ(form.Files().PathAt(2), source("d.gif"));
}

TEST_F(RunThroughWindowTest, ASecondReverseSelectedIsRefusedDuringARun) {
    ScriptedForm form;
    form.show();
    ListAndSelect(form, {source("a.gif"), source("b.gif")});
    bool tried = false;
    form.onProcessMessages = [&](int) {
        if (tried || form.frameLines.empty()) return;
        tried = true;
        EXPECT_FALSE(form.Button("Button4")->isEnabled());
        QTest::mouseClick(form.Button("Button4"), Qt::LeftButton);
        // Calls the handler directly, past the disabled button, so it must itself refuse to start
        // while a run is active.
        form.Button4Click();  // even a click that gets past the button
    };
    Reverse(form);
    ASSERT_TRUE(tried);
    // One question and one folder chooser for three attempts show that the refused ones stopped
    // before any dialog.
    EXPECT_EQ(form.questions, std::vector<std::string>{"Reverse selected item?"});
    EXPECT_EQ(form.folderCaptions.size(), 1u);
    EXPECT_EQ(form.informations, std::vector<std::string>{"Reverse Successfully"});
    EXPECT_TRUE(form.Button("Button4")->isEnabled());
    EXPECT_EQ(OutputFiles(), 2u);
}

TEST_F(RunThroughWindowTest, ClosingTheWindowDuringARunCancelsQuietlyAndCloses) {
    ScriptedForm form;
    form.show();
    ListAndSelect(form, {source("a.gif"), source("b.gif"), source("c.gif")});
    // The starting values are chosen to fail: if the hook never acts, closed stays true and
    // framesAfterClose stays -1. Leaving -1 also marks the close as done, so the hook acts once.
    bool closed = true;
    int framesAfterClose = -1;
    std::size_t frameLinesAtClose = 0;
    form.onProcessMessages = [&](int) {
        // Waits until the first file has reported at least two frame lines, so the close falls in
        // the middle of a file.
        if (framesAfterClose >= 0 || form.fileLines.size() != 1 || form.frameLines.size() < 2) return;
        framesAfterClose = 0;
        frameLinesAtClose = form.frameLines.size();
        // close() returns false when the window refuses the close event, which it does here
        // because a run is active.
        closed = form.close();
    };
    Reverse(form);
    ASSERT_EQ(framesAfterClose, 0);
    EXPECT_FALSE(closed) << "the window stays while the run finishes its frame";
    EXPECT_TRUE(form.informations.empty()) << "no closing box";
    EXPECT_FALSE(form.isVisible()) << "closed once the run ended";
    EXPECT_EQ(form.fileLines.size(), 1u);
    EXPECT_LE(form.frameLines.size(), frameLinesAtClose + 1) << "at most the frame in hand is finished";
    // Even the first file was unfinished at the close, so the folder must be empty.
    EXPECT_EQ(OutputFiles(), 0u) << "no partial output";
}

TEST_F(RunThroughWindowTest, ALongPathIsShortenedInTheProgressLine) {
    // Two folder names of 120 characters make the path too wide for the label, while each name
    // stays below the usual limit of 255 for a single one.
    const path deep = dir_.Path() / std::string(120, 'l') / std::string(120, 'm');
    std::filesystem::create_directories(deep);
    testsupport::WriteFile(deep / "wave.gif", CountingGif(2));
    ScriptedForm form;
    form.show();
    ListAndSelect(form, {deep / "wave.gif"});
    Reverse(form);
    ui::ProgressLine* line = form.Line("lblReverseProgressGIFTips");
    // Both the full text and the tooltip must keep the whole path, so that shortening the label
    // loses nothing for the user.
    const QString full = QString::fromStdString("Reverse Progress:1/1   " + (deep / "wave.gif").string());
    EXPECT_EQ(line->FullText(), full);
    EXPECT_EQ(line->toolTip(), full);
    EXPECT_NE(line->text(), full);
    // Together with the check of the ending, this shows that the text is cut in the middle: the
    // count and the file name both stay readable.
    EXPECT_TRUE(line->text().startsWith(QStringLiteral("Reverse Progress:1/1")));
    EXPECT_TRUE(line->text().endsWith(QStringLiteral("wave.gif")));
    // Measured in the label's own font, since the limit is a width in pixels and not a number of
    // characters.
    EXPECT_LE(line->fontMetrics().horizontalAdvance(line->text()), line->width());
    EXPECT_TRUE(std::filesystem::exists(out() / "Reverse-wave.gif"));
}

}  // namespace
