/*
 * Keeps the full text apart from the label's own text, which holds just the shortened form.
 * SetFullText, a resize and a font or style change all lead to Elide, which shortens again from
 * the full text, so a widened line regains what it had lost.
 */
#include "ProgressLine.h"

#include <QEvent>
#include <QFontMetrics>
#include <algorithm>

namespace ui {

ProgressLine::ProgressLine(QWidget* parent) : QLabel(parent) {
    setWordWrap(false);
    setAlignment(Qt::AlignCenter);
    setTextFormat(Qt::PlainText);
}

void ProgressLine::SetFullText(const QString& text) {
    if (text == fullText_) return;
    fullText_ = text;
    setToolTip(text);
    Elide();
}

void ProgressLine::resizeEvent(QResizeEvent* event) {
    QLabel::resizeEvent(event);
    Elide();
}

void ProgressLine::changeEvent(QEvent* event) {
    QLabel::changeEvent(event);
    // A style sheet or font change alters how much text fits.
    if (event->type() == QEvent::FontChange || event->type() == QEvent::StyleChange) Elide();
}

void ProgressLine::Elide() {
    const int room = contentsRect().width() - 2 * margin();
    setText(fontMetrics().elidedText(fullText_, Qt::ElideMiddle, std::max(room, 0)));
}

}  // namespace ui
