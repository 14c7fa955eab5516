#include "Unit1.h"

#include <QCloseEvent>
#include <QCoreApplication>
#include <QCursor>
#include <QDir>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QHeaderView>
#include <QKeyEvent>
#include <QMimeData>
#include <QScreen>
#include <QShortcut>
#include <QShowEvent>

#include "LinkSettings.h"
#include "common/UnitCommon.h"
#include "ui/AppStyle.h"
#include "ui/Dialogs.h"
#include "ui/PathText.h"
#include "ui/UnitAbout.h"
#include "ui_Unit1.h"

TForm1::TForm1(QWidget* parent)
    : QWidget(parent),
      ui_(std::make_unique<Ui::TForm1>()),
      OnlineHelp1(QStringLiteral("Online Help"), this),
      CheckForUpdate1(QStringLiteral("Check For Update"), this),
      About1(QStringLiteral("About"), this),
      PopupMenu1(this) {
    setWindowFlags(Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                   Qt::WindowMinimizeButtonHint | Qt::WindowCloseButtonHint |
                   Qt::MSWindowsFixedSizeDialogHint);
    ui_->setupUi(this);
    ui::ApplyDesignFont(*this, 11);
    setFixedSize(659, 254);
    setAcceptDrops(true);
    openFolder_ = QDir::homePath();

    QTableView& list = *ui_->ListView1;
    list.setModel(&files_);
    list.setSelectionModel(&files_.Selection());
    list.setColumnHidden(ui::FileList::CaptionColumn, true);
    list.horizontalHeader()->setDefaultAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    // The path column is the list's whole width (658 in the design); it
    // follows the view so a vertical scroll bar never hides its end.
    list.horizontalHeader()->setStretchLastSection(true);
    list.verticalHeader()->setDefaultSectionSize(list.fontMetrics().height() + 4);
    list.verticalHeader()->setSectionResizeMode(QHeaderView::Fixed);
    ui_->Image1->hide();
    ui_->ImgList->setPixmap(ui::Picture(QStringLiteral("glyph"), ui_->ImgList->size(), devicePixelRatioF()));

    connect(ui_->Open, &QPushButton::clicked, this, &TForm1::OpenClick);
    connect(ui_->Button6, &QPushButton::clicked, this, &TForm1::Button6Click);
    connect(ui_->Button3, &QPushButton::clicked, this, &TForm1::Button3Click);
    connect(ui_->Button4, &QPushButton::clicked, this, &TForm1::Button4Click);
    connect(ui_->Button7, &QPushButton::clicked, this, &TForm1::Button7Click);

    list.installEventFilter(this);

    OnlineHelp1.setObjectName(QStringLiteral("OnlineHelp1"));
    CheckForUpdate1.setObjectName(QStringLiteral("CheckForUpdate1"));
    About1.setObjectName(QStringLiteral("About1"));
    PopupMenu1.setObjectName(QStringLiteral("PopupMenu1"));
    PopupMenu1.addAction(&OnlineHelp1);
    PopupMenu1.addAction(&CheckForUpdate1);
    PopupMenu1.addAction(&About1);
    connect(&OnlineHelp1, &QAction::triggered, this, &TForm1::OnlineHelp1Click);
    connect(&CheckForUpdate1, &QAction::triggered, this, &TForm1::CheckForUpdate1Click);
    connect(&About1, &QAction::triggered, this, &TForm1::About1Click);
    connect(ui_->ImgList, &ui::ClickLabel::clicked, this, &TForm1::ImgListClick);
    connect(ui_->ImgList, &QWidget::customContextMenuRequested, this,
            [this](const QPoint& at) { PopupMenu1.popup(ui_->ImgList->mapToGlobal(at)); });
    // The glyph takes no focus, so the menu has keys of its own, the ones
    // that open a context menu everywhere: the Menu key and Shift+F10. The
    // menu opens under the glyph; the tab order stays as it is.
    for (const QKeySequence& keys : {QKeySequence(Qt::Key_Menu), QKeySequence(Qt::SHIFT | Qt::Key_F10)}) {
        auto* shortcut = new QShortcut(keys, this);
        connect(shortcut, &QShortcut::activated, this, [this] {
            PopupMenu1.popup(ui_->ImgList->mapToGlobal(QPoint(0, ui_->ImgList->height())));
        });
    }
}

TForm1::~TForm1() {
    // The list and its selection are members and go before the child
    // widgets; the view must let go of them first.
    ui_->ListView1->setModel(nullptr);
}

TfrmAbout& TForm1::CreateAboutWindow() {
    // The window is both a Qt child and held by a unique_ptr. The member is destroyed before the
    // QWidget base deletes its children, and a dying child leaves its parent's list, so it is
    // deleted once.
    if (!frmAbout_) frmAbout_ = std::make_unique<TfrmAbout>(this);
    return *frmAbout_;
}

// ---- host of the run ----

void TForm1::SetFileProgress(const std::string& text) {
    ui_->lblReverseProgressGIFTips->SetFullText(ui::FromUtf8(text));
}

void TForm1::SetFrameProgress(const std::string& text) {
    ui_->lblReverseProgressFrameTips->SetFullText(ui::FromUtf8(text));
}

// Handlers for clicks, keys, drops and closing can run inside this call, in the middle of a run.
// The list may therefore have changed when it returns, which is why entries are looked up by id.
void TForm1::ProcessMessages() { QCoreApplication::processEvents(); }

void TForm1::ShowInformation(const std::string& text) { ui::InformationBox(this, ui::FromUtf8(text)); }

bool TForm1::Confirm(const std::string& question) {
    return ui::ConfirmationBox(this, ui::FromUtf8(question));
}

std::optional<std::filesystem::path> TForm1::ChooseFolder(const std::string& caption) {
    const auto dialog = ui::MakeFolderChooser(this, ui::FromUtf8(caption));
    if (dialog->exec() != QDialog::Accepted) return std::nullopt;
    const QStringList chosen = dialog->selectedFiles();
    // An accepted dialog without a usable folder counts as a cancelled one.
    if (chosen.isEmpty() || chosen.front().isEmpty()) return std::nullopt;
    return ui::TextToPath(chosen.front());
}

std::vector<std::filesystem::path> TForm1::ChooseGifFiles() {
    const auto dialog = ui::MakeGifOpenDialog(this, openFolder_);
    if (dialog->exec() != QDialog::Accepted) return {};
    // Only an accepted dialog moves the starting folder for the next Open; after a cancel the
    // earlier one stays. It begins as the home folder and lives as long as the window.
    openFolder_ = dialog->directory().absolutePath();
    std::vector<std::filesystem::path> files;
    for (const QString& file : dialog->selectedFiles()) files.push_back(ui::TextToPath(file));
    return files;
}

std::vector<reverse::EntryId> TForm1::EntryIds() const { return files_.Ids(); }

int TForm1::SelectedCount() const { return files_.SelectedCount(); }

std::optional<reverse::EntryState> TForm1::Entry(reverse::EntryId id) const { return files_.Entry(id); }

void TForm1::SetRunActive(bool active) { ui_->Button4->setEnabled(!active); }

// ---- commands ----

void TForm1::OpenClick() { AddFiles(ChooseGifFiles()); }

void TForm1::AddFiles(const std::vector<std::filesystem::path>& files) {
    if (files.empty()) return;
    ui_->ListView1->setShowGrid(true);
    files_.Append(files);
}

void TForm1::Button6Click() {
    files_.SelectAll();
    ui_->ListView1->setFocus();
}

void TForm1::Button3Click() {
    if (files_.SelectedCount() == 0) {
        ShowInformation("please select item!");
        return;
    }
    // The selection is read again after the answer, so what goes is whatever is selected at that
    // moment.
    if (Confirm("Delete selected item?")) files_.RemoveSelected();
}

void TForm1::Button7Click() {
    // This only sets the engine's flag and returns; the run ends later, once the engine acts on
    // it.
    if (Confirm("Cancel Reverse?")) engine_.SetCancelled(true);
}

void TForm1::Button4Click() {
    // One run at a time: the button is disabled while a run walks, and the
    // engine refuses a click that still gets here (keyboard, a queued event).
    if (engine_.RunActive()) return;
    // Clears the mark a close during an earlier run may have left; otherwise this run would get no
    // folder and No to its questions.
    runHost_.SetClosing(false);
    // The call returns when the run is over, and closeEvent may have set the closing mark
    // meanwhile. By then RunActive must be false, or the close below would be put off again.
    engine_.ReverseSelected(runHost_);
    // The window was closed during the run: close it now that nothing uses it.
    if (runHost_.Closing()) close();
}

void TForm1::ImgListClick() { PopupMenu1.popup(QCursor::pos()); }

void TForm1::OnlineHelp1Click() { common::OpenWithShell(ui::links::TutorialPageUrl); }

void TForm1::CheckForUpdate1Click() { common::OpenWithShell(ui::links::ProductPageUrl); }

void TForm1::About1Click() {
    TfrmAbout& about = CreateAboutWindow();
    about.show();
    about.raise();
    about.activateWindow();
}

// ---- window events ----

bool TForm1::eventFilter(QObject* watched, QEvent* event) {
    // The list's keys: Delete acts as Delete Selected, Ctrl+A as Select All.
    if (watched == ui_->ListView1 && event->type() == QEvent::KeyPress) {
        const auto* key = static_cast<QKeyEvent*>(event);
        // Returning true keeps the key from the view, which would otherwise handle it as well.
        if (key->matches(QKeySequence::Delete)) {
            Button3Click();
            return true;
        }
        if (key->matches(QKeySequence::SelectAll)) {
            Button6Click();
            return true;
        }
    }
    return QWidget::eventFilter(watched, event);
}

void TForm1::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    // Spontaneous show events come from the window system, for example when a minimized window is
    // restored; only a show by the program counts here.
    if (!event->spontaneous()) FormShow();
}

void TForm1::FormShow() {
    setWindowTitle(QString::fromUtf8(ui::links::ProductName));
    // Centring happens at the first show only, so a window the user has moved stays where it was
    // put.
    if (centred_) return;
    centred_ = true;
    if (const QScreen* desktop = screen()) {
        // The frame includes the title bar, and move() places the frame's corner too. A frame 660
        // wide in an available area 1920 wide starting at 0 gets its left edge near 630.
        QRect frame = frameGeometry();
        frame.moveCenter(desktop->availableGeometry().center());
        move(frame.topLeft());
    }
}

void TForm1::closeEvent(QCloseEvent* event) {
    if (engine_.RunActive()) {
        // Closing during a run is a confirmed cancel: the run finishes the
        // frame it is on, leaves no partial file, ends without its closing
        // box, and the window closes after it (Button4Click).
        runHost_.SetClosing(true);
        engine_.SetCancelled(true);
        // Ignoring the event keeps the window open, since the run still calls it as its host.
        event->ignore();
        return;
    }
    if (frmAbout_) frmAbout_->close();
    QWidget::closeEvent(event);
}

void TForm1::dragEnterEvent(QDragEnterEvent* event) {
    // One local GIF among the dragged items is enough for the drag to be accepted; dropEvent
    // leaves out the rest.
    if (event->mimeData()->hasUrls() && !ui::GifFilesFromUrls(event->mimeData()->urls()).empty())
        event->acceptProposedAction();
}

// Qt sends moves only after the enter event was accepted, so the files are not checked again here.
void TForm1::dragMoveEvent(QDragMoveEvent* event) { event->acceptProposedAction(); }

void TForm1::dropEvent(QDropEvent* event) {
    if (!event->mimeData()->hasUrls()) return;
    const auto files = ui::GifFilesFromUrls(event->mimeData()->urls());
    if (files.empty()) return;
    event->acceptProposedAction();
    AddFiles(files);
}
