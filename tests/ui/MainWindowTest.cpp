// The main window: its controls as designed, the list commands, the keys,
// drag-and-drop and the style.
#include <gtest/gtest.h>

#include <QApplication>
#include <QDropEvent>
#include <QHeaderView>
#include <QMimeData>
#include <QScrollBar>
#include <QTableView>
#include <QTest>
#include <string>
#include <vector>

#include "ScriptedForm.h"
#include "support/TestSupport.h"
#include "ui/AppStyle.h"
#include "ui/Dialogs.h"
#include "ui/PathText.h"

namespace {

using std::filesystem::path;
using uitest::ScriptedForm;

// Drives the main window through a form that answers its dialogs from scripted queues, and checks
// the layout, list commands, keys, drops and style. A test builds its own ScriptedForm, finds
// controls by object name, sends them input, then reads the file list and the recorded questions
// and informations. Answers go into openAnswers or confirmAnswers before the click that uses them.
// ControlTest runs the same position check for one table row at a time, and Drop imitates the two
// events of a drag. The last test changes the style sheet shared by the whole application, so it
// clears it again at its end.
TEST(MainWindowTest, WindowHasTheDesignedSizeAndLines) {
    ScriptedForm form;
    form.show();
    EXPECT_EQ(form.windowTitle(), QStringLiteral("Zintaro"));
    EXPECT_EQ(form.size(), QSize(659, 254));
    EXPECT_EQ(form.minimumSize(), QSize(659, 254));
    // Equal minimum and maximum sizes keep the user from resizing the window, which is why fixed
    // control positions are enough.
    EXPECT_EQ(form.maximumSize(), QSize(659, 254));
    EXPECT_TRUE(form.windowFlags().testFlag(Qt::WindowMinimizeButtonHint));
    EXPECT_FALSE(form.windowFlags().testFlag(Qt::WindowMaximizeButtonHint));
    EXPECT_TRUE(form.windowFlags().testFlag(Qt::WindowSystemMenuHint));
    EXPECT_EQ(form.font().pixelSize(), 11);

    const QWidget* panel = form.Control("Panel2");
    ASSERT_NE(panel, nullptr);
    EXPECT_EQ(panel->geometry(), QRect(0, 0, 659, 254));

    // isVisible() is false for any child of a hidden window, so this says something about the
    // image only because the form was shown first.
    EXPECT_FALSE(form.Control("Image1")->isVisible());
    for (const char* name : {"lblReverseProgressGIFTips", "lblReverseProgressFrameTips"}) {
        SCOPED_TRACE(name);
        ui::ProgressLine* line = form.Line(name);
        EXPECT_TRUE(line->text().isEmpty());
        EXPECT_EQ(line->alignment(), Qt::AlignCenter);
        EXPECT_FALSE(line->wordWrap());
    }
}

// One row of the design table. The caption doubles as a switch: a null one limits the test to
// parent and geometry, a set one also requires a visible, enabled push button with that text.
struct ControlRecipe {
    const char* name;
    const char* caption;  // nullptr: not a button
    QRect geometry;
};
// GoogleTest finds this overload through the argument's type and prints the control's name in
// failure messages instead of the raw bytes of the struct.
void PrintTo(const ControlRecipe& c, std::ostream* os) { *os << c.name; }

// Adds nothing to the base class but the parameter type, so that TEST_P has a suite name to attach
// to.
class ControlTest : public ::testing::TestWithParam<ControlRecipe> {};

TEST_P(ControlTest, IsWhereTheDesignPutsIt) {
    const ControlRecipe& want = GetParam();
    ScriptedForm form;
    form.show();
    const QWidget* panel = form.Control("Panel2");
    ASSERT_NE(panel, nullptr);
    QWidget* control = form.Control(want.name);
    ASSERT_NE(control, nullptr);
    // geometry() is relative to the parent widget, so the expected rectangles mean something only
    // if the parent is the panel. The panel itself starts at (0, 0) in the form.
    EXPECT_EQ(control->parentWidget(), panel);
    EXPECT_EQ(control->geometry(), want.geometry);
    if (want.caption) {
        auto* button = qobject_cast<QPushButton*>(control);
        ASSERT_NE(button, nullptr);
        EXPECT_EQ(button->text(), QString::fromLatin1(want.caption));
        EXPECT_TRUE(button->isVisible());
        EXPECT_TRUE(button->isEnabled());
    }
}

// The last argument turns the control name into the test name. GoogleTest accepts only letters,
// digits and underscores there and needs the names to be unique, so a new row must keep to that.
INSTANTIATE_TEST_SUITE_P(
    Design, ControlTest,
    ::testing::Values(ControlRecipe{"ListView1", nullptr, {1, 1, 657, 163}},
                      ControlRecipe{"Open", "Open", {24, 183, 105, 25}},
                      ControlRecipe{"Button6", "Select All", {137, 183, 105, 25}},
                      ControlRecipe{"Button3", "Delete Selected", {251, 183, 105, 25}},
                      ControlRecipe{"Button4", "Reverse Selected", {364, 183, 105, 25}},
                      ControlRecipe{"Button7", "Cancel Reverse", {478, 183, 105, 25}},
                      ControlRecipe{"lblReverseProgressGIFTips", nullptr, {4, 216, 651, 14}},
                      ControlRecipe{"lblReverseProgressFrameTips", nullptr, {4, 236, 651, 14}},
                      ControlRecipe{"Image1", nullptr, {508, 36, 105, 105}},
                      ControlRecipe{"ImgList", nullptr, {589, 183, 19, 19}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(MainWindowTest, ListIsAReadOnlyMultiSelectReportWithAHiddenFirstColumn) {
    ScriptedForm form;
    form.show();
    // The typed lookup gives access to the table's own settings; the assertion stops the test
    // before a null pointer is used.
    auto* list = form.Control<QTableView>("ListView1");
    ASSERT_NE(list, nullptr);
    EXPECT_EQ(list->selectionMode(), QAbstractItemView::ExtendedSelection);
    EXPECT_EQ(list->selectionBehavior(), QAbstractItemView::SelectRows);
    EXPECT_EQ(list->editTriggers(), QAbstractItemView::NoEditTriggers);
    EXPECT_FALSE(list->isSortingEnabled());
    EXPECT_FALSE(list->verticalHeader()->isVisible());
    EXPECT_TRUE(list->isColumnHidden(ui::FileList::CaptionColumn));
    EXPECT_FALSE(list->isColumnHidden(ui::FileList::PathColumn));
    EXPECT_EQ(list->model()->headerData(ui::FileList::PathColumn, Qt::Horizontal).toString(),
              QStringLiteral("Path"));
    // The path column spans the list, with and without a vertical scroll bar.
    EXPECT_EQ(list->columnWidth(ui::FileList::PathColumn), list->viewport()->width());
    // Forty rows in a list 163 pixels high would leave about 4 pixels a row, so a vertical scroll
    // bar has to appear. The same path can be repeated because the list keeps duplicates.
    std::vector<path> many(40, path("/clips/a.gif"));
    form.openAnswers.push_back(many);
    QTest::mouseClick(form.Button("Open"), Qt::LeftButton);
    // Lets pending layout and resize events run, so that the scroll bar and the column width are
    // settled before they are read.
    QApplication::processEvents();
    EXPECT_TRUE(list->verticalScrollBar()->isVisible());
    // The scroll bar narrows the viewport, so the column must have been resized after the rows
    // were added; a width set once at start-up would fail here.
    EXPECT_EQ(list->columnWidth(ui::FileList::PathColumn), list->viewport()->width());
}

TEST(MainWindowTest, TabOrderFollowsTheDesign) {
    ScriptedForm form;
    form.show();
    std::vector<std::string> order;
    QWidget* start = form.Control("ListView1");
    QWidget* widget = start;
    // The focus chain is a ring, so the walk ends when it comes back to the list. The filter
    // leaves out widgets that the Tab key would not stop at, such as hidden or disabled ones and
    // those that pass their focus to a proxy.
    do {
        if (widget->isVisible() && widget->isEnabled() && (widget->focusPolicy() & Qt::TabFocus) &&
            widget->window() == &form && widget->focusProxy() == nullptr)
            order.push_back(widget->objectName().toStdString());
        widget = widget->nextInFocusChain();
    } while (widget != start);
    EXPECT_EQ(order,
              (std::vector<std::string>{"ListView1", "Button3", "Open", "Button6", "Button7", "Button4"}));
}

// An empty answer stands for a cancelled dialog. It must leave both the grid and the list alone,
// while the next answer, with one file, turns the grid on.
TEST(MainWindowTest, GridLinesTurnOnWithTheFirstAcceptedOpen) {
    ScriptedForm form;
    auto* list = form.Control<QTableView>("ListView1");
    EXPECT_FALSE(list->showGrid());
    form.openAnswers.push_back({});  // cancelled
    QTest::mouseClick(form.Button("Open"), Qt::LeftButton);
    EXPECT_FALSE(list->showGrid());
    EXPECT_EQ(form.Files().Count(), 0);
    form.openAnswers.push_back({"/clips/a.gif"});
    QTest::mouseClick(form.Button("Open"), Qt::LeftButton);
    EXPECT_TRUE(list->showGrid());
    // The cancelled dialog counts too: two clicks, two dialogs.
    EXPECT_EQ(form.openDialogs, 2);
}

TEST(MainWindowTest, OpeningTwiceAppendsBothTimesInDialogOrder) {
    ScriptedForm form;
    // The outer list holds one entry per dialog and the inner list the files chosen in it: 2
    // files, then 1, make 3 rows. The order b, a shows that nothing is sorted, and the second b
    // that duplicates stay.
    form.openAnswers = {{"/clips/b.gif", "/clips/a.gif"}, {"/clips/b.gif"}};
    QTest::mouseClick(form.Button("Open"), Qt::LeftButton);
    QTest::mouseClick(form.Button("Open"), Qt::LeftButton);
    ASSERT_EQ(form.Files().Count(), 3);
    EXPECT_EQ(form.Files().PathAt(0), path("/clips/b.gif"));
    EXPECT_EQ(form.Files().PathAt(1), path("/clips/a.gif"));
    EXPECT_EQ(form.Files().PathAt(2), path("/clips/b.gif"));
    auto* list = form.Control<QTableView>("ListView1");
    // PathAt gives the stored path, while the model gives the text shown to the user, so the two
    // are checked separately.
    EXPECT_EQ(list->model()->index(1, ui::FileList::PathColumn).data().toString(),
              ui::PathToText("/clips/a.gif"));
}

TEST(MainWindowTest, SelectAllOnAnEmptyListOnlyFocusesTheList) {
    ScriptedForm form;
    form.show();
    form.activateWindow();
    // Qt reports a focus widget only while one of its windows is active, so the focus check below
    // depends on this wait.
    ASSERT_TRUE(QTest::qWaitForWindowActive(&form));
    // Puts the focus somewhere other than the list first; otherwise the last check could pass
    // without the click having moved it.
    form.Button("Open")->setFocus();
    QTest::mouseClick(form.Button("Button6"), Qt::LeftButton);
    EXPECT_EQ(form.SelectedCount(), 0);
    EXPECT_TRUE(form.informations.empty());
    EXPECT_TRUE(form.questions.empty());
    EXPECT_EQ(QApplication::focusWidget(), form.Control("ListView1"));
}

TEST(MainWindowTest, DeleteSelectedAsksAndDeletesOnlyOnYes) {
    ScriptedForm form;
    form.openAnswers.push_back({"/a.gif", "/b.gif", "/c.gif"});
    QTest::mouseClick(form.Button("Open"), Qt::LeftButton);

    // Opening files does not select them, so this click finds an empty selection and must give the
    // notice without asking for confirmation.
    QTest::mouseClick(form.Button("Button3"), Qt::LeftButton);
    EXPECT_EQ(form.informations, std::vector<std::string>{"please select item!"});
    EXPECT_TRUE(form.questions.empty());

    // The Rows flag widens the single index to its whole row, as a click in the list would, so the
    // second entry is selected.
    form.Files().Selection().select(form.Files().index(1, 1),
                                    QItemSelectionModel::Select | QItemSelectionModel::Rows);
    // Answering No must keep the selection as well as the files: the next click asks again without
    // anything being selected anew.
    form.confirmAnswers = {false};
    QTest::mouseClick(form.Button("Button3"), Qt::LeftButton);
    EXPECT_EQ(form.questions, std::vector<std::string>{"Delete selected item?"});
    EXPECT_EQ(form.Files().Count(), 3);

    form.confirmAnswers = {true};
    QTest::mouseClick(form.Button("Button3"), Qt::LeftButton);
    ASSERT_EQ(form.Files().Count(), 2);
    EXPECT_EQ(form.Files().PathAt(0), path("/a.gif"));
    EXPECT_EQ(form.Files().PathAt(1), path("/c.gif"));
    // Still the one notice from the first click; neither the refused nor the confirmed deletion
    // adds another.
    EXPECT_EQ(form.informations.size(), 1u);
}

TEST(MainWindowTest, DeleteKeyDeletesAndCtrlASelectsAll) {
    ScriptedForm form;
    form.show();
    form.openAnswers.push_back({"/a.gif", "/b.gif", "/c.gif"});
    QTest::mouseClick(form.Button("Open"), Qt::LeftButton);
    auto* list = form.Control<QTableView>("ListView1");
    // The keys below are sent straight to the list, not to a button, so they go through its own
    // key handling.
    list->setFocus();

    QTest::keyClick(list, Qt::Key_A, Qt::ControlModifier);
    EXPECT_EQ(form.SelectedCount(), 3);
    // Other keys keep their usual meaning in the list.
    QTest::keyClick(list, Qt::Key_Home);
    // Home moves to the first row, and in extended selection mode an unmodified move replaces the
    // selection, so 3 selected rows become 1.
    EXPECT_EQ(form.SelectedCount(), 1);
    QTest::keyClick(list, Qt::Key_A, Qt::ControlModifier);
    EXPECT_EQ(form.SelectedCount(), 3);

    form.confirmAnswers = {true};
    QTest::keyClick(list, Qt::Key_Delete);
    EXPECT_EQ(form.questions, std::vector<std::string>{"Delete selected item?"});
    EXPECT_EQ(form.Files().Count(), 0);

    // The list is empty now, so the same key ends in the notice instead of a second question.
    QTest::keyClick(list, Qt::Key_Delete);
    EXPECT_EQ(form.informations, std::vector<std::string>{"please select item!"});
}

TEST(MainWindowTest, CancelReverseAsksAndSetsTheFlagOnlyOnYes) {
    ScriptedForm form;
    // The answers are used in order: the first click gets No and leaves the flag clear, the second
    // gets Yes and sets it. No run is needed for either.
    form.confirmAnswers = {false, true};
    QTest::mouseClick(form.Button("Button7"), Qt::LeftButton);
    EXPECT_FALSE(form.Engine().Cancelled());
    QTest::mouseClick(form.Button("Button7"), Qt::LeftButton);
    EXPECT_TRUE(form.Engine().Cancelled());
    EXPECT_EQ(form.questions, (std::vector<std::string>{"Cancel Reverse?", "Cancel Reverse?"}));
    EXPECT_TRUE(form.informations.empty());
}

// Sends a drop of these addresses onto the list, as a file manager would.
bool Drop(ScriptedForm& form, const QList<QUrl>& urls) {
    // The events only point to this object, so it has to live until both have been delivered.
    QMimeData data;
    data.setUrls(urls);
    // Item views receive drag and drop events through their viewport, so that is the widget to
    // address.
    QWidget* target = form.Control<QTableView>("ListView1")->viewport();
    const QPoint at = target->rect().center();
    QDragEnterEvent enter(at, Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(target, &enter);
    // Qt delivers a drop only to a widget that accepted the drag entering it. A refused enter
    // event therefore ends the drop here, and no drop event is sent.
    if (!enter.isAccepted()) return false;
    QDropEvent drop(QPointF(at), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(target, &drop);
    return drop.isAccepted();
}

TEST(MainWindowTest, DroppedGifFilesAreAppendedLikeOpen) {
    testsupport::TempDir dir;
    // All three files get the same bytes, so a difference in how they are treated can come only
    // from their names.
    const auto gif = uitest::TinyGif();
    testsupport::WriteFile(dir / "one.gif", gif);
    testsupport::WriteFile(dir / "TWO.GIF", gif);
    testsupport::WriteFile(dir / "readme.txt", gif);
    const auto url = [&](const char* name) { return QUrl::fromLocalFile(ui::PathToText(dir / name)); };

    ScriptedForm form;
    form.show();
    auto* list = form.Control<QTableView>("ListView1");
    // Neither address is usable: one is a local file without the GIF extension, the other a web
    // address that does end in .gif. With nothing to take, the whole drop is refused and the grid
    // stays off.
    EXPECT_FALSE(Drop(form, {url("readme.txt"), QUrl(QStringLiteral("https://zintaro.example/x.gif"))}));
    EXPECT_EQ(form.Files().Count(), 0);
    EXPECT_FALSE(list->showGrid());

    // One usable file is enough for acceptance. Of three addresses the text file is left out, the
    // upper-case extension counts, and the order of the drop is kept.
    EXPECT_TRUE(Drop(form, {url("TWO.GIF"), url("readme.txt"), url("one.gif")}));
    ASSERT_EQ(form.Files().Count(), 2);
    EXPECT_EQ(form.Files().PathAt(0), dir / "TWO.GIF");
    EXPECT_EQ(form.Files().PathAt(1), dir / "one.gif");
    EXPECT_TRUE(list->showGrid());
    EXPECT_EQ(form.openDialogs, 0);
}

TEST(MainWindowTest, TheStyleComesFromTheResources) {
    QFile sheet(QStringLiteral(":/styles/Windows10 SlateGray.qss"));
    ASSERT_TRUE(sheet.open(QIODevice::ReadOnly));
    EXPECT_TRUE(sheet.readAll().contains("QPushButton"));
    // Has to come before the successful call, because the next check relies on the application's
    // style sheet still being empty.
    EXPECT_FALSE(ui::TrySetStyle(*qApp, QStringLiteral("No Such Style")));
    EXPECT_TRUE(qApp->styleSheet().isEmpty()) << "a missing style leaves the application as it was";

    ASSERT_TRUE(ui::TrySetStyle(*qApp, QString::fromLatin1(ui::kStyleName)));
    EXPECT_FALSE(qApp->styleSheet().isEmpty());
    EXPECT_EQ(QApplication::palette().color(QPalette::Window), QColor(0x3c, 0x47, 0x53));
    {
        // The styled window still has its design.
        ScriptedForm form;
        // The form is built while the sheet is active and destroyed at the end of this block,
        // before the sheet is cleared.
        form.show();
        EXPECT_EQ(form.size(), QSize(659, 254));
        EXPECT_EQ(form.Button("Button4")->geometry(), QRect(364, 183, 105, 25));
        for (const char* name : {"Open", "Button6", "Button3", "Button4", "Button7"}) {
            SCOPED_TRACE(name);
            const QPushButton* button = form.Button(name);
            EXPECT_EQ(button->font().pixelSize(), 11);
            // Leaves more than 10 pixels for the frame and padding: on a button 105 wide the
            // caption may take at most 94.
            EXPECT_LT(button->fontMetrics().horizontalAdvance(button->text()), button->width() - 10)
                << "the caption fits";
        }
        ui::ProgressLine* line = form.Line("lblReverseProgressGIFTips");
        EXPECT_EQ(line->font().pixelSize(), 11);
    }
    // The sheet belongs to the application object, which outlives this test. While one is set, Qt
    // wraps the application style in a style of its own, so Fusion shows up directly only after
    // the sheet is cleared.
    qApp->setStyleSheet(QString());
    EXPECT_TRUE(QApplication::style()->inherits("QFusionStyle"));
}

}  // namespace
