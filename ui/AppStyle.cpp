#include "AppStyle.h"

#include <QApplication>
#include <QColor>
#include <QFile>
#include <QFontDatabase>
#include <QIcon>
#include <QPalette>
#include <QStringList>
#include <QStyle>
#include <QStyleFactory>
#include <QWidget>
#include <memory>

namespace ui {
namespace {

// The slate-grey palette under the style sheet, so that whatever the sheet
// does not reach (dialog internals, disabled text) matches it.
QPalette SlateGrayPalette() {
    const QColor window(0x3c, 0x47, 0x53);
    const QColor base(0x2e, 0x37, 0x42);
    const QColor text(0xe4, 0xe9, 0xee);
    const QColor button(0x4f, 0x5c, 0x69);
    const QColor highlight(0x3f, 0x78, 0xb3);
    const QColor disabledText(0x8a, 0x96, 0xa2);
    QPalette palette;
    palette.setColor(QPalette::Window, window);
    palette.setColor(QPalette::WindowText, text);
    palette.setColor(QPalette::Base, base);
    palette.setColor(QPalette::AlternateBase, QColor(0x32, 0x3c, 0x47));
    palette.setColor(QPalette::ToolTipBase, QColor(0x2a, 0x32, 0x3b));
    palette.setColor(QPalette::ToolTipText, text);
    palette.setColor(QPalette::PlaceholderText, disabledText);
    palette.setColor(QPalette::Text, text);
    palette.setColor(QPalette::Button, button);
    palette.setColor(QPalette::ButtonText, QColor(0xf0, 0xf3, 0xf6));
    palette.setColor(QPalette::BrightText, Qt::white);
    palette.setColor(QPalette::Light, QColor(0x6d, 0x7b, 0x88));
    palette.setColor(QPalette::Midlight, QColor(0x5b, 0x68, 0x75));
    palette.setColor(QPalette::Mid, QColor(0x44, 0x50, 0x5c));
    palette.setColor(QPalette::Dark, QColor(0x25, 0x2d, 0x35));
    palette.setColor(QPalette::Shadow, QColor(0x1a, 0x20, 0x26));
    palette.setColor(QPalette::Highlight, highlight);
    palette.setColor(QPalette::HighlightedText, Qt::white);
    palette.setColor(QPalette::Link, QColor(0x7c, 0xbc, 0xff));
    palette.setColor(QPalette::LinkVisited, QColor(0xb0, 0x9c, 0xff));
    for (const QPalette::ColorRole role : {QPalette::WindowText, QPalette::Text, QPalette::ButtonText})
        palette.setColor(QPalette::Disabled, role, disabledText);
    return palette;
}

}  // namespace

bool TrySetStyle(QApplication& app, const QString& name) {
    QFile file(QStringLiteral(":/styles/") + name + QStringLiteral(".qss"));
    if (!file.open(QIODevice::ReadOnly | QIODevice::Text)) return false;
    const QString sheet = QString::fromUtf8(file.readAll());
    if (sheet.isEmpty()) return false;
    std::unique_ptr<QStyle> fusion(QStyleFactory::create(QStringLiteral("Fusion")));
    if (!fusion) return false;
    QApplication::setStyle(fusion.release());  // the application takes the style over
    QApplication::setPalette(SlateGrayPalette());
    app.setStyleSheet(sheet);
    return true;
}

QFont DesignFont(int pixelHeight) {
    // The first installed of Tahoma and its stand-ins of similar width, picked
    // here once: a family list on the font itself does not survive the style
    // sheet's font handling, which would fall back to a wider face and cut
    // the button captions.
    static const QString family = [] {
        for (const char* candidate :
             {"Tahoma", "DejaVu Sans Condensed", "Liberation Sans Narrow", "Liberation Sans"})
            if (QFontDatabase::hasFamily(QString::fromLatin1(candidate)))
                return QString::fromLatin1(candidate);
        return QString();
    }();
    QFont font;
    if (!family.isEmpty()) font.setFamily(family);
    font.setPixelSize(pixelHeight);
    return font;
}

QPixmap Picture(const QString& name, const QSize& size, qreal devicePixelRatio) {
    // QIcon finds the "@2x" file beside the named one by itself.
    const QIcon icon(QStringLiteral(":/pictures/") + name + QStringLiteral(".png"));
    return icon.pixmap(size, devicePixelRatio);
}

void ApplyDesignFont(QWidget& window, int pixelHeight) {
    const QFont font = DesignFont(pixelHeight);
    window.setFont(font);
    for (QWidget* child : window.findChildren<QWidget*>()) child->setFont(font);
}

}  // namespace ui
