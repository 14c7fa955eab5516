// UnitAbout: the About window (TfrmAbout): the logo, the product's name and
// version, the rights notice and the three contact links.
#pragma once

#include <QDialog>
#include <memory>

namespace Ui {
class TfrmAbout;
}

class TfrmAbout : public QDialog {
    Q_OBJECT

public:
    explicit TfrmAbout(QWidget* parent = nullptr);
    ~TfrmAbout() override;

    // The mail link handed to the shell for the support mailbox.
    static QString MailLink();

    void lblProductNameClick();
    void lblAboutClick();
    void lblSupportClick();
    void lblEmailClick();

protected:
    void showEvent(QShowEvent* event) override;

private:
    // Sets the six lines' texts; runs every time the window is shown.
    void FormShow();

    std::unique_ptr<Ui::TfrmAbout> ui_;
};
