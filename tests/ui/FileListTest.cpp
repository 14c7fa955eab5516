// The file list's rules (order, duplicates, stable ids, selection, removal),
// the dropped-file filter, the progress line and the run's closing guard.
#include <gtest/gtest.h>

#include <QSignalSpy>
#include <QUrl>
#include <string>
#include <vector>

#include "ScriptedForm.h"
#include "support/TestSupport.h"
#include "ui/Dialogs.h"
#include "ui/FileList.h"
#include "ui/PathText.h"
#include "ui/ProgressLine.h"
#include "ui/RunHost.h"

namespace {

using std::filesystem::path;

void SelectRows(ui::FileList& list, const std::vector<int>& rows) {
    list.Selection().clearSelection();
    for (int row : rows)
        list.Selection().select(list.index(row, ui::FileList::PathColumn),
                                QItemSelectionModel::Select | QItemSelectionModel::Rows);
}

std::vector<path> Paths(const ui::FileList& list) {
    std::vector<path> paths;
    for (int row = 0; row < list.Count(); ++row) paths.push_back(list.PathAt(row));
    return paths;
}

TEST(FileListTest, AppendsInOrderKeepsDuplicatesAndShowsFullPaths) {
    ui::FileList list;
    list.Append({"/clips/b.gif", "/clips/a.gif"});
    list.Append({"/clips/b.gif"});
    EXPECT_EQ(Paths(list), (std::vector<path>{"/clips/b.gif", "/clips/a.gif", "/clips/b.gif"}));
    EXPECT_EQ(list.rowCount(), 3);
    EXPECT_EQ(list.columnCount(), 2);
    EXPECT_EQ(list.data(list.index(0, ui::FileList::PathColumn)).toString(), ui::PathToText("/clips/b.gif"));
    EXPECT_EQ(list.data(list.index(0, ui::FileList::CaptionColumn)).toString(), QString());
    EXPECT_EQ(list.headerData(ui::FileList::PathColumn, Qt::Horizontal).toString(), QStringLiteral("Path"));
    EXPECT_EQ(list.headerData(ui::FileList::CaptionColumn, Qt::Horizontal).toString(), QString());
    EXPECT_FALSE(list.flags(list.index(0, 1)).testFlag(Qt::ItemIsEditable));
    const auto ids = list.Ids();
    ASSERT_EQ(ids.size(), 3u);
    EXPECT_NE(ids[0], ids[2]) << "duplicates are separate entries";
}

TEST(FileListTest, IdsStayValidAcrossRemovalAndAreNeverReused) {
    ui::FileList list;
    list.Append({"/a.gif", "/b.gif", "/c.gif", "/d.gif", "/e.gif"});
    const auto ids = list.Ids();
    SelectRows(list, {1, 2, 4});
    EXPECT_EQ(list.SelectedCount(), 3);
    EXPECT_EQ(list.RemoveSelected(), 3);
    EXPECT_EQ(Paths(list), (std::vector<path>{"/a.gif", "/d.gif"}));
    EXPECT_EQ(list.RowOf(ids[0]), 0);
    EXPECT_EQ(list.RowOf(ids[3]), 1);
    for (int gone : {1, 2, 4}) {
        EXPECT_EQ(list.RowOf(ids[static_cast<std::size_t>(gone)]), -1);
        EXPECT_FALSE(list.Entry(ids[static_cast<std::size_t>(gone)]).has_value());
    }
    const auto entry = list.Entry(ids[3]);
    ASSERT_TRUE(entry.has_value());
    EXPECT_EQ(entry->path, path("/d.gif"));
    EXPECT_FALSE(entry->selected) << "nothing left selected after the removal";

    list.Append({"/f.gif"});
    const auto after = list.Ids();
    for (auto id : ids) EXPECT_NE(after.back(), id);
    EXPECT_EQ(list.RowOf(after.back()), 2);
}

TEST(FileListTest, EntryReportsTheCurrentSelection) {
    ui::FileList list;
    list.Append({"/a.gif", "/b.gif", "/c.gif"});
    const auto ids = list.Ids();
    SelectRows(list, {0, 2});
    EXPECT_TRUE(list.Entry(ids[0])->selected);
    EXPECT_FALSE(list.Entry(ids[1])->selected);
    EXPECT_TRUE(list.Entry(ids[2])->selected);
    SelectRows(list, {1});
    EXPECT_FALSE(list.Entry(ids[0])->selected);
    EXPECT_TRUE(list.Entry(ids[1])->selected);
    EXPECT_EQ(list.SelectedCount(), 1);
}

TEST(FileListTest, SelectAllSelectsEveryEntryAndNothingOnAnEmptyList) {
    ui::FileList list;
    list.SelectAll();
    EXPECT_EQ(list.SelectedCount(), 0);
    EXPECT_EQ(list.RemoveSelected(), 0);
    list.Append({"/a.gif", "/b.gif", "/a.gif"});
    list.SelectAll();
    EXPECT_EQ(list.SelectedCount(), 3);
    EXPECT_EQ(list.RemoveSelected(), 3);
    EXPECT_EQ(list.Count(), 0);
}

TEST(FileListTest, KeepsNamesBeyondAscii) {
    ui::FileList list;
    const path wide = path("/clips") / std::string("\xe5\x8b\x95\xe7\x94\xbb.gif");
    list.Append({wide});
    EXPECT_EQ(list.PathAt(0), wide);
    EXPECT_EQ(list.data(list.index(0, ui::FileList::PathColumn)).toString(),
              QStringLiteral("/clips/\u52d5\u753b.gif"));
    EXPECT_EQ(ui::TextToPath(ui::PathToText(wide)), wide);
    EXPECT_EQ(ui::PathToText(wide), QStringLiteral("/clips/\u52d5\u753b.gif"));
}

TEST(GifFilesFromUrlsTest, KeepsLocalGifFilesInAnyCaseInDropOrder) {
    testsupport::TempDir dir;
    const std::vector<std::uint8_t> gif = uitest::TinyGif();
    for (const char* name : {"a.gif", "B.GIF", "c.Gif", "notes.txt", "gif", "d.gif.png"})
        testsupport::WriteFile(dir / name, gif);
    std::filesystem::create_directory(dir / "folder.gif");

    const auto url = [&](const char* name) { return QUrl::fromLocalFile(ui::PathToText(dir / name)); };
    const QList<QUrl> dropped{
        url("B.GIF"),      url("notes.txt"),   QUrl(QStringLiteral("https://zintaro.example/remote.gif")),
        url("folder.gif"), url("a.gif"),       url("gif"),
        url("d.gif.png"),  url("missing.gif"), url("c.Gif")};
    EXPECT_EQ(ui::GifFilesFromUrls(dropped),
              (std::vector<path>{dir / "B.GIF", dir / "a.gif", dir / "c.Gif"}));
    EXPECT_TRUE(ui::GifFilesFromUrls({}).empty());
}

TEST(ProgressLineTest, ShortensALongTextInTheMiddleAndKeepsItAsTooltip) {
    ui::ProgressLine line;
    line.resize(400, 14);
    line.show();
    line.SetFullText(QStringLiteral("short"));
    EXPECT_EQ(line.text(), QStringLiteral("short"));
    EXPECT_EQ(line.toolTip(), QStringLiteral("short"));

    const QString longText = QStringLiteral("Reverse Progress:1/3   /home/user/") +
                             QString(300, QLatin1Char('x')) + QStringLiteral("/the-end.gif");
    line.SetFullText(longText);
    EXPECT_EQ(line.FullText(), longText);
    EXPECT_EQ(line.toolTip(), longText);
    EXPECT_TRUE(line.text().contains(QChar(0x2026))) << line.text().toStdString();
    EXPECT_TRUE(line.text().startsWith(QStringLiteral("Reverse Progress:1/3")));
    EXPECT_TRUE(line.text().endsWith(QStringLiteral("the-end.gif")));
    EXPECT_LE(line.fontMetrics().horizontalAdvance(line.text()), line.contentsRect().width());

    // Narrower: less of the text shows, still both ends.
    const auto shown = line.text().size();
    line.resize(150, 14);
    EXPECT_LT(line.text().size(), shown);
    EXPECT_TRUE(line.text().startsWith(QStringLiteral("Rev")));
    EXPECT_TRUE(line.text().endsWith(QStringLiteral(".gif")));
    EXPECT_LE(line.fontMetrics().horizontalAdvance(line.text()), line.contentsRect().width());
}

// Records what reaches the window behind the guard.
class RecordingHost : public reverse::RunHost {
public:
    std::vector<std::string> shown;
    int questions = 0;
    int folders = 0;
    std::string fileLine;
    bool active = false;
    void SetFileProgress(const std::string& text) override { fileLine = text; }
    void SetFrameProgress(const std::string&) override {}
    void ProcessMessages() override {}
    void ShowInformation(const std::string& text) override { shown.push_back(text); }
    bool Confirm(const std::string&) override {
        ++questions;
        return true;
    }
    std::optional<std::filesystem::path> ChooseFolder(const std::string&) override {
        ++folders;
        return path("/out");
    }
    std::vector<reverse::EntryId> EntryIds() const override { return {7, 9}; }
    int SelectedCount() const override { return 2; }
    std::optional<reverse::EntryState> Entry(reverse::EntryId id) const override {
        return reverse::EntryState{path("/e") / std::to_string(id), true};
    }
    void SetRunActive(bool a) override { active = a; }
};

TEST(RunHostTest, PassesEverythingThroughUntilTheWindowCloses) {
    RecordingHost window;
    ui::RunHost host(window);
    host.ShowInformation("Reverse Successfully");
    EXPECT_TRUE(host.Confirm("Reverse selected item?"));
    EXPECT_EQ(host.ChooseFolder("Select Directory"), path("/out"));
    host.SetRunActive(true);
    EXPECT_EQ(host.EntryIds(), (std::vector<reverse::EntryId>{7, 9}));
    EXPECT_EQ(host.Entry(9)->path, path("/e/9"));
    EXPECT_EQ(window.shown, std::vector<std::string>{"Reverse Successfully"});

    host.SetClosing(true);
    host.ShowInformation("Reverse Cancel");
    EXPECT_FALSE(host.Confirm("Reverse selected item?"));
    EXPECT_EQ(host.ChooseFolder("Select Directory"), std::nullopt);
    host.SetFileProgress("Reverse Progress:2/2   /e/9");
    host.SetRunActive(false);
    EXPECT_EQ(window.shown.size(), 1u) << "no box once the window is closing";
    EXPECT_EQ(window.questions, 1);
    EXPECT_EQ(window.folders, 1);
    EXPECT_EQ(window.fileLine, "Reverse Progress:2/2   /e/9") << "progress still shows";
    EXPECT_FALSE(window.active);
}

}  // namespace
