#include "Dialogs.h"

#include <QDir>
#include <QFileInfo>
#include <QMessageBox>
#include <QPushButton>
#include <QToolButton>

#include "LinkSettings.h"
#include "PathText.h"

namespace ui {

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
