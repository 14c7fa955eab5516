/*
 * Shows the product's name, version and links in a non-modal dialog. The constructor sets up look
 * and connections once, while showEvent has FormShow fill in the texts and then centres the dialog
 * each time the program shows it. A click on a line hands the matching address from the link
 * settings to the system shell.
 */
#include "UnitAbout.h"

#include <QShowEvent>

#include "LinkSettings.h"
#include "common/UnitCommon.h"
#include "ui/AppStyle.h"
#include "ui_UnitAbout.h"

namespace {

// A link line: blue and underlined, with the pointing hand over it.
void MakeLink(QLabel& line) {
    // Works on a copy of the line's current font and changes only the underline, so size and
    // family must be set before this is called.
    QFont font = line.font();
    font.setUnderline(true);
    line.setFont(font);
    QPalette palette = line.palette();
    palette.setColor(QPalette::WindowText, Qt::blue);
    line.setPalette(palette);
    line.setCursor(Qt::PointingHandCursor);
}

}  // namespace

TfrmAbout::TfrmAbout(QWidget* parent) : QDialog(parent), ui_(std::make_unique<Ui::TfrmAbout>()) {
    ui_->setupUi(this);
    ui::ApplyDesignFont(*this, 11);
    setWindowFlags(Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                   Qt::WindowCloseButtonHint | Qt::MSWindowsFixedSizeDialogHint);
    setFixedSize(351, 314);
    ui_->Image1->setPixmap(ui::Picture(QStringLiteral("logo"), QSize(300, 126), devicePixelRatioF()));
    setModal(false);
    // These two lines come after ApplyDesignFont so that their size of 13 replaces the general 11.
    ui_->lblProductName->setFont(ui::DesignFont(13));
    ui_->lblVersion->setFont(ui::DesignFont(13));
    MakeLink(*ui_->lblAbout);
    MakeLink(*ui_->lblSupport);
    MakeLink(*ui_->lblEmail);

    // The product name is clickable as well, though it is not given the look of a link.
    connect(ui_->lblProductName, &ui::ClickLabel::clicked, this, &TfrmAbout::lblProductNameClick);
    connect(ui_->lblAbout, &ui::ClickLabel::clicked, this, &TfrmAbout::lblAboutClick);
    connect(ui_->lblSupport, &ui::ClickLabel::clicked, this, &TfrmAbout::lblSupportClick);
    connect(ui_->lblEmail, &ui::ClickLabel::clicked, this, &TfrmAbout::lblEmailClick);
}

// Defined here because deleting the unique_ptr's form needs its complete type, which
// ui_UnitAbout.h supplies.
TfrmAbout::~TfrmAbout() = default;

QString TfrmAbout::MailLink() {
    // No blank after "mailto:": a blank there makes the address invalid (RFC 6068).
    return QStringLiteral("mailto:") + QString::fromUtf8(ui::links::SupportMailbox) +
           QStringLiteral("?subject=") + QString::fromUtf8(ui::links::ProductName);
}

void TfrmAbout::showEvent(QShowEvent* event) {
    if (!event->spontaneous()) {
        FormShow();
        // Centred over the main window every time it is shown.
        if (const QWidget* owner = parentWidget()) {
            // Both rectangles include the title bar. With the owner's centre at x 800, a frame 351
            // wide starts near 625.
            QRect frame = frameGeometry();
            frame.moveCenter(owner->frameGeometry().center());
            move(frame.topLeft());
        }
    }
    QDialog::showEvent(event);
}

void TfrmAbout::FormShow() {
    ui_->lblProductName->setText(QString::fromUtf8(ui::links::ProductName));
    ui_->lblVersion->setText(QStringLiteral("Version: ") + QString::fromUtf8(ui::links::ProductVersion));
    ui_->lblCopyright->setText(QString::fromUtf8(ui::links::RightsNotice));
    // The label in front is part of the clickable line, but the click handler opens the bare
    // address from the settings, not this text.
    ui_->lblAbout->setText(QStringLiteral("About: ") + QString::fromUtf8(ui::links::HomePageUrl));
    ui_->lblSupport->setText(QStringLiteral("Support: ") + QString::fromUtf8(ui::links::SupportPageUrl));
    ui_->lblEmail->setText(QString::fromUtf8(ui::links::SupportMailbox));
}

void TfrmAbout::lblProductNameClick() { common::OpenWithShell(ui::links::ProductPageUrl); }

void TfrmAbout::lblAboutClick() { common::OpenWithShell(ui::links::HomePageUrl); }

void TfrmAbout::lblSupportClick() { common::OpenWithShell(ui::links::SupportPageUrl); }

void TfrmAbout::lblEmailClick() { common::OpenWithShell(MailLink().toStdString()); }
