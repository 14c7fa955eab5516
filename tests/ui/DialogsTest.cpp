// The real dialogs' settings and the filter for dropped files.
#include <gtest/gtest.h>

#include <QDir>
#include <QFileDialog>
#include <QToolButton>
#include <QUrl>
#include <filesystem>
#include <vector>

#include "ScriptedForm.h"
#include "support/TestSupport.h"
#include "ui/Dialogs.h"
#include "ui/PathText.h"

namespace {

using std::filesystem::path;

// Builds the program's file dialogs directly and reads their settings without running them
// modally, then checks the filter that turns dropped addresses into paths. The dialogs get a plain
// widget as owner, so no main window is involved. The filter test works on real files in a
// temporary folder, because a missing file and a folder must be told apart from a GIF file.
TEST(DialogsTest, FolderChooserShowsFoldersOnlyAndCannotMakeOne) {
    QWidget owner;
    const auto chooser = ui::MakeFolderChooser(&owner, QStringLiteral("Select Directory"));
    EXPECT_EQ(chooser->windowTitle(), QStringLiteral("Select Directory"));
    EXPECT_EQ(chooser->fileMode(), QFileDialog::Directory);
    EXPECT_TRUE(chooser->testOption(QFileDialog::ShowDirsOnly));
    EXPECT_TRUE(chooser->testOption(QFileDialog::ReadOnly));
    // Qt's own dialog is needed here: the button looked up below is a child widget that a native
    // dialog would not have.
    EXPECT_TRUE(chooser->testOption(QFileDialog::DontUseNativeDialog));
    chooser->show();
    const auto* makeFolder = chooser->findChild<QToolButton*>(QStringLiteral("newFolderButton"));
    // An absent button is as good as a hidden one. The chooser is shown first because a child of a
    // hidden window never counts as visible, which would make this check pass for nothing.
    EXPECT_TRUE(makeFolder == nullptr || !makeFolder->isVisible());
    const QStringList selected = chooser->selectedFiles();
    EXPECT_TRUE(selected.isEmpty() || selected.front() == chooser->directory().absolutePath())
        << "nothing but the starting folder itself";
    chooser->reject();
}

TEST(DialogsTest, OpenDialogPicksSeveralGifFiles) {
    QWidget owner;
    const auto dialog = ui::MakeGifOpenDialog(&owner, QDir::homePath());
    EXPECT_EQ(dialog->fileMode(), QFileDialog::ExistingFiles);
    EXPECT_EQ(dialog->nameFilters(), QStringList{QStringLiteral("GIF File (*.gif *.GIF)")});
}

TEST(GifFilesFromUrlsTest, KeepsLocalGifFilesInAnyCaseInDropOrder) {
    testsupport::TempDir dir;
    const std::vector<std::uint8_t> gif = uitest::TinyGif();
    // Every file holds the same valid GIF bytes, so only the name can decide: "gif" has no
    // extension and "d.gif.png" ends in another one.
    for (const char* name : {"a.gif", "B.GIF", "c.Gif", "notes.txt", "gif", "d.gif.png"})
        testsupport::WriteFile(dir / name, gif);
    // A folder with a matching name must still be left out.
    std::filesystem::create_directory(dir / "folder.gif");

    const auto url = [&](const char* name) { return QUrl::fromLocalFile(ui::PathToText(dir / name)); };
    const QList<QUrl> dropped{
        url("B.GIF"),      url("notes.txt"),   QUrl(QStringLiteral("https://zintaro.example/remote.gif")),
        url("folder.gif"), url("a.gif"),       url("gif"),
        url("d.gif.png"),  url("missing.gif"), url("c.Gif")};
    // Of nine addresses three remain. Their order is that of the drop, B, a, c, and not the order
    // a, B, c in which the files were made.
    EXPECT_EQ(ui::GifFilesFromUrls(dropped),
              (std::vector<path>{dir / "B.GIF", dir / "a.gif", dir / "c.Gif"}));
    EXPECT_TRUE(ui::GifFilesFromUrls({}).empty());
}

}  // namespace
