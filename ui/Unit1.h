// Unit1: the main window (TForm1). It owns the file list, the command buttons,
// the progress lines and the menu glyph, and hosts the Reverse Selected run;
// the work itself is the engine's, the list's rules are FileList's.
#pragma once

#include <QAction>
#include <QMenu>
#include <QString>
#include <QWidget>
#include <memory>

#include "reverse/ReverseEngine.h"
#include "ui/FileList.h"
#include "ui/RunHost.h"
#include "ui/WindowHost.h"

namespace Ui {
class TForm1;
}
class TfrmAbout;

class TForm1 : public QWidget, public ui::WindowHost {
    Q_OBJECT

public:
    // FormCreate (TForm1 is the main window, Form1): the open dialog's filter, the PNG encoder and the empty
    // FrameSource (the engine), the window from its design.
    explicit TForm1(QWidget* parent = nullptr);
    // FormDestroy: the engine and with it FrameSource go with the window.
    ~TForm1() override;

    // The About window, created hidden and owned by this window so that it
    // has no taskbar entry of its own. The start-up creates it right after
    // this window; About creates it if it is still missing.
    TfrmAbout& CreateAboutWindow();
    TfrmAbout* AboutWindow() const { return frmAbout_.get(); }

    const reverse::ReverseEngine& Engine() const { return engine_; }
    ui::FileList& Files() { return files_; }
    // True between the click on Reverse Selected and the end of its run.
    bool RunInProgress() const { return engine_.RunActive(); }

    // The host of the run.
    void SetFileProgress(const std::string& text) override;
    void SetFrameProgress(const std::string& text) override;
    void ProcessMessages() override;
    void ShowInformation(const std::string& text) override;
    bool Confirm(const std::string& question) override;
    std::optional<std::filesystem::path> ChooseFolder(const std::string& caption) override;
    std::vector<reverse::EntryId> EntryIds() const override;
    int SelectedCount() const override;
    std::optional<reverse::EntryState> Entry(reverse::EntryId id) const override;
    void SetRunActive(bool active) override;
    std::vector<std::filesystem::path> ChooseGifFiles() override;

    // Command handlers; the buttons keep their designer names (Button4 and so on).
    void OpenClick();             // Open: adds GIF files to the list
    void Button6Click();          // Button6, "Select All": selects every entry
    void Button3Click();          // Button3, "Delete Selected": removes the selected entries
    void Button4Click();          // Button4, "Reverse Selected": the run over the selected entries
    void Button7Click();          // Button7, "Cancel Reverse": asks, then sets ReverseCancelled
    void ImgListClick();          // ImgList, the menu glyph: pops PopupMenu1 up at the mouse
    void OnlineHelp1Click();      // menu item "Online Help": opens the tutorial page
    void CheckForUpdate1Click();  // menu item "Check For Update": opens the product page
    void About1Click();           // menu item "About": shows the About window

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
    void showEvent(QShowEvent* event) override;
    void closeEvent(QCloseEvent* event) override;
    void dragEnterEvent(QDragEnterEvent* event) override;
    void dragMoveEvent(QDragMoveEvent* event) override;
    void dropEvent(QDropEvent* event) override;

private:
    void FormShow();
    // Appends entries; the first files ever added turn the grid lines on.
    void AddFiles(const std::vector<std::filesystem::path>& files);

    std::unique_ptr<Ui::TForm1> ui_;
    ui::FileList files_;
    reverse::ReverseEngine engine_;
    ui::RunHost runHost_{*this};
    bool centred_ = false;
    QString openFolder_;

    QAction OnlineHelp1;      // "Online Help"
    QAction CheckForUpdate1;  // "Check For Update"
    QAction About1;           // "About"
    QMenu PopupMenu1;         // the menu glyph's menu: the three items above
    std::unique_ptr<TfrmAbout> frmAbout_;  // the About window (frmAbout), hidden until asked for
};
