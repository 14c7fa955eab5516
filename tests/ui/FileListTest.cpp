// The file list's rules: order, duplicates, stable ids, selection, removal.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ui/FileList.h"
#include "ui/PathText.h"

namespace {

using std::filesystem::path;

// Exercises the list model on its own, without a window: paths go in through Append, rows are
// picked through the selection model, and the results are read back by row or by id. Rows shift
// when entries are removed while ids do not, so the tests take the ids before a removal and look
// them up afterwards. The paths need not exist on disk. SelectRows clears the old selection first,
// so its rows replace it, and it selects whole rows. Paths lists the entries in row order.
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
    // The order b, a, b shows that the list neither sorts nor merges equal paths, within one call
    // or across two.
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

TEST(FileListTest, ShowsControlCharactersAsSymbolsAndKeepsTheRealPath) {
    ui::FileList list;
    const path real = "/clips/a\nb\x1b\x7f\t.gif";
    list.Append({real});
    list.SelectAll();
    // A control character is shown as the symbol at U+2400 plus its code: the line feed 0x0A
    // becomes U+240A and the tab 0x09 becomes U+2409. Delete, 0x7F, lies outside that row and has
    // its own symbol, U+2421.
    const QString shown = QStringLiteral("/clips/a\u240Ab\u241B\u2421\u2409.gif");
    const QModelIndex cell = list.index(0, ui::FileList::PathColumn);
    EXPECT_EQ(list.data(cell).toString(), shown);
    EXPECT_EQ(list.data(cell, Qt::ToolTipRole).toString(), shown);
    // What the run reads is the path itself.
    EXPECT_EQ(list.PathAt(0), real);
    const auto entry = list.Entry(list.IdAt(0));
    ASSERT_TRUE(entry.has_value());
    EXPECT_EQ(entry->path, real);
    EXPECT_TRUE(entry->selected);
}

TEST(FileListTest, IdsStayValidAcrossRemovalAndAreNeverReused) {
    ui::FileList list;
    list.Append({"/a.gif", "/b.gif", "/c.gif", "/d.gif", "/e.gif"});
    const auto ids = list.Ids();
    // The rows are deliberately not all adjacent. Removing 1, 2 and 4 must not let an earlier
    // removal shift a later one: d moves from row 3 to row 1 and a stays at row 0.
    SelectRows(list, {1, 2, 4});
    EXPECT_EQ(list.SelectedCount(), 3);
    EXPECT_EQ(list.RemoveSelected(), 3);
    EXPECT_EQ(Paths(list), (std::vector<path>{"/a.gif", "/d.gif"}));
    EXPECT_EQ(list.RowOf(ids[0]), 0);
    EXPECT_EQ(list.RowOf(ids[3]), 1);
    for (int gone : {1, 2, 4}) {
        // A removed id is answered with row -1 and an empty entry, so a caller holding an old id
        // has to check for both.
        EXPECT_EQ(list.RowOf(ids[static_cast<std::size_t>(gone)]), -1);
        EXPECT_FALSE(list.Entry(ids[static_cast<std::size_t>(gone)]).has_value());
    }
    const auto entry = list.Entry(ids[3]);
    ASSERT_TRUE(entry.has_value());
    EXPECT_EQ(entry->path, path("/d.gif"));
    EXPECT_FALSE(entry->selected) << "nothing left selected after the removal";

    list.Append({"/f.gif"});
    const auto after = list.Ids();
    // The new id is compared with all five old ones, the removed included; otherwise an id kept
    // from before could suddenly mean another file.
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
    // SelectRows drops rows 0 and 2 here, and the same ids must report the change: Entry gives the
    // selection at the time of the call.
    SelectRows(list, {1});
    EXPECT_FALSE(list.Entry(ids[0])->selected);
    EXPECT_TRUE(list.Entry(ids[1])->selected);
    EXPECT_EQ(list.SelectedCount(), 1);
}

TEST(FileListTest, SelectAllSelectsEveryEntryAndNothingOnAnEmptyList) {
    ui::FileList list;
    // Selecting and removing on an empty list are harmless and report 0.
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
    // The six escaped bytes are the UTF-8 form of the two characters expected below, U+52D5 and
    // U+753B.
    const path wide = path("/clips") / std::string("\xe5\x8b\x95\xe7\x94\xbb.gif");
    list.Append({wide});
    EXPECT_EQ(list.PathAt(0), wide);
    EXPECT_EQ(list.data(list.index(0, ui::FileList::PathColumn)).toString(),
              QStringLiteral("/clips/\u52d5\u753b.gif"));
    // Going to text and back must give the same path, or a file with such a name could no longer
    // be opened.
    EXPECT_EQ(ui::TextToPath(ui::PathToText(wide)), wide);
    EXPECT_EQ(ui::PathToText(wide), QStringLiteral("/clips/\u52d5\u753b.gif"));
}

}  // namespace
