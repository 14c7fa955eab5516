#include "Dialogs.h"

#include <QDir>
#include <QFileInfo>
#include <QMessageBox>
#include <QPushButton>
#include <QSettings>
#include <QToolButton>

#include "LinkSettings.h"
#include "PathText.h"

namespace ui {

namespace {

// Qt's own file dialogs keep their history, last folder and layout in the
// settings file that all Qt programs share (QtProject.conf in the user's
// configuration folder): read when a dialog opens, written when it closes.
// Zintaro keeps no state from one start to the next, so that store is moved
// into the program's read-only resources (":/"), once, before the first
// dialog: there is nothing to read there, and writing fails quietly without
// touching the disk. Qt reads the path for these dialogs' store
// (QSettings::NativeFormat) only where that store is a file, as on Linux and
// the BSDs; the Windows registry and macOS preferences would need their own
// answer.
void KeepNoDialogState() {
    static const bool moved = [] {
        QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, QStringLiteral(":/no-settings"));
        return true;
    }();
    (void)moved;
}

}  // namespace

void InformationBox(QWidget* parent, const QString& text) {
    QMessageBox box(QMessageBox::NoIcon, QString::fromUtf8(links::ProductName), text, QMessageBox::Ok,
                    parent);
    box.exec();
}

bool ConfirmationBox(QWidget* parent, const QString& question) {
    QMessageBox box(QMessageBox::Question, QStringLiteral("Confirm"), question,
                    QMessageBox::Yes | QMessageBox::No, parent);
    box.setDefaultButton(QMessageBox::Yes);
    return box.exec() == QMessageBox::Yes;
}

std::unique_ptr<QFileDialog> MakeFolderChooser(QWidget* parent, const QString& caption) {
    KeepNoDialogState();
    auto dialog = std::make_unique<QFileDialog>(parent, caption);
    // Qt's own dialog, so that the options below hold on every desktop; a
    // read-only dialog cannot make, rename or delete folders.
    dialog->setOptions(QFileDialog::ShowDirsOnly | QFileDialog::DontUseNativeDialog | QFileDialog::ReadOnly);
    dialog->setFileMode(QFileDialog::Directory);
    dialog->setAcceptMode(QFileDialog::AcceptOpen);
    dialog->setDirectory(QDir::homePath());
    if (auto* makeFolder = dialog->findChild<QToolButton*>(QStringLiteral("newFolderButton")))
        makeFolder->hide();
    return dialog;
}

std::unique_ptr<QFileDialog> MakeGifOpenDialog(QWidget* parent, const QString& folder) {
    KeepNoDialogState();
    auto dialog = std::make_unique<QFileDialog>(parent, QStringLiteral("Open"), folder);
    dialog->setOptions(QFileDialog::DontUseNativeDialog);
    dialog->setFileMode(QFileDialog::ExistingFiles);
    dialog->setAcceptMode(QFileDialog::AcceptOpen);
    dialog->setNameFilter(QString::fromLatin1(kGifFilter));
    return dialog;
}

std::vector<std::filesystem::path> GifFilesFromUrls(const QList<QUrl>& urls) {
    std::vector<std::filesystem::path> files;
    for (const QUrl& url : urls) {
        if (!url.isLocalFile()) continue;
        const QFileInfo info(url.toLocalFile());
        if (info.suffix().compare(QStringLiteral("gif"), Qt::CaseInsensitive) != 0) continue;
        if (!info.isFile()) continue;
        files.push_back(TextToPath(info.absoluteFilePath()));
    }
    return files;
}

}  // namespace ui
