// The real boxes and file dialogs the main window shows: the information and
// confirmation boxes, the folder chooser and the GIF open dialog.
#pragma once

#include <QFileDialog>
#include <QString>
#include <QUrl>
#include <filesystem>
#include <memory>
#include <optional>
#include <vector>

class QWidget;

namespace ui {

// The open dialog's one filter: the label "GIF File" for GIF files, whatever
// the case of their extension.
inline constexpr char kGifFilter[] = "GIF File (*.gif *.GIF)";

// Modal box with the text and an OK button.
void InformationBox(QWidget* parent, const QString& text);
// Modal box with the question and Yes and No; true when Yes was pressed.
bool ConfirmationBox(QWidget* parent, const QString& question);

// Both file dialogs remember nothing from one start of the program to the
// next: no history, no last folder, nothing written to disk.
// The folder chooser: folders only, opened with nothing preselected, and
// without a way to make folders.
std::unique_ptr<QFileDialog> MakeFolderChooser(QWidget* parent, const QString& caption);
// The open dialog: several existing GIF files at a time, starting in folder.
std::unique_ptr<QFileDialog> MakeGifOpenDialog(QWidget* parent, const QString& folder);

// Local GIF files among dropped addresses, in drop order: ".gif" in any case;
// folders, other files and remote addresses are left out.
std::vector<std::filesystem::path> GifFilesFromUrls(const QList<QUrl>& urls);

}  // namespace ui
