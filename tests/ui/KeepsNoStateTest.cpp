// The window program keeps no state: its real file dialogs, opened, used and
// closed, write nothing under the (fresh) home folder. Qt's own dialogs would
// otherwise leave their history in ~/.config/QtProject.conf.
#include <gtest/gtest.h>

#include <QApplication>
#include <QDir>
#include <QFileDialog>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>
#include <QTimer>
#include <algorithm>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/TestSupport.h"
#include "ui/PathText.h"
#include "ui/Unit1.h"

namespace {

namespace fs = std::filesystem;

// Everything under folder, as paths relative to it, sorted.
std::vector<std::string> EverythingUnder(const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : fs::recursive_directory_iterator(folder))
        names.push_back(entry.path().lexically_relative(folder).string());
    std::sort(names.begin(), names.end());
    return names;
}

// Acts on the next file dialog once it is up and running modally. Polls, so
// that it does not matter how soon the dialog appears; gives up after a
// number of tries and fails the test rather than leaving a dialog open.
void WhenFileDialogOpens(std::function<void(QFileDialog&)> act) {
    auto tries = std::make_shared<int>(0);
    auto* timer = new QTimer(qApp);  // owned by the application, deletes itself
    QObject::connect(timer, &QTimer::timeout, timer, [timer, tries, act = std::move(act)] {
        auto* dialog = qobject_cast<QFileDialog*>(QApplication::activeModalWidget());
        if (dialog == nullptr && ++*tries < 500) return;
        timer->stop();
        timer->deleteLater();
        if (dialog == nullptr) {
            ADD_FAILURE() << "no file dialog came up";
            return;
        }
        act(*dialog);
        // A dialog left open would hold the test until its time runs out.
        if (dialog->isVisible()) {
            ADD_FAILURE() << "the file dialog stayed open";
            dialog->reject();
        }
    });
    timer->start(10);
}

TEST(KeepsNoStateTest, BothFileDialogsLeaveNothingUnderHome) {
    const fs::path home = ui::TextToPath(QDir::homePath());
    ASSERT_EQ(EverythingUnder(home), std::vector<std::string>{}) << "the test needs a fresh home folder";

    testsupport::TempDir work;
    testsupport::GifRecipe clip;
    clip.width = clip.height = 2;
    clip.globalPalette = {0x000000, 0xffffff};
    clip.frames = {testsupport::SolidFrame(2, 2, 0, 10), testsupport::SolidFrame(2, 2, 1, 10)};
    testsupport::WriteFile(work / "clip.gif", testsupport::BuildGif(clip));
    fs::create_directory(work / "out");
    const QString workFolder = ui::PathToText(work.Path());

    {
        TForm1 Form1;
        Form1.CreateAboutWindow();
        Form1.show();

        // The open dialog, from the Open button: into another folder, one file picked.
        WhenFileDialogOpens([&](QFileDialog& dialog) {
            dialog.setDirectory(workFolder);
            // The name is typed, as a user does: selectFile leaves the name
            // field alone while it has the focus, and the folder's listing
            // arrives later from another thread.
            if (auto* name = dialog.findChild<QLineEdit*>(QStringLiteral("fileNameEdit")))
                name->setText(QStringLiteral("clip.gif"));
            else
                dialog.selectFile(QStringLiteral("clip.gif"));
            static_cast<QDialog&>(dialog).accept();  // as the dialog's own button does
        });
        QTest::mouseClick(Form1.findChild<QPushButton*>(QStringLiteral("Open")), Qt::LeftButton);
        EXPECT_EQ(Form1.Files().Count(), 1) << "the open dialog was answered";

        // Once more, cancelled.
        WhenFileDialogOpens([](QFileDialog& dialog) { dialog.reject(); });
        QTest::mouseClick(Form1.findChild<QPushButton*>(QStringLiteral("Open")), Qt::LeftButton);
        EXPECT_EQ(Form1.Files().Count(), 1);

        // The folder chooser a run asks with, a folder chosen and then cancelled.
        WhenFileDialogOpens([&](QFileDialog& dialog) {
            dialog.setDirectory(workFolder + QStringLiteral("/out"));
            static_cast<QDialog&>(dialog).accept();  // as the dialog's own button does
        });
        EXPECT_EQ(Form1.ChooseFolder("Select Directory"), std::optional<fs::path>(work / "out"));
        WhenFileDialogOpens([](QFileDialog& dialog) { dialog.reject(); });
        EXPECT_EQ(Form1.ChooseFolder("Select Directory"), std::nullopt);

        Form1.close();
    }
    QApplication::processEvents();

    EXPECT_EQ(EverythingUnder(home), std::vector<std::string>{});
}

}  // namespace
