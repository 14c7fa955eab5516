// A one-line progress text: shortened in the middle with an ellipsis when it
// does not fit, the whole text kept as its tooltip.
#pragma once

#include <QLabel>
#include <QString>

namespace ui {

class ProgressLine : public QLabel {
    Q_OBJECT

public:
    explicit ProgressLine(QWidget* parent = nullptr);

    void SetFullText(const QString& text);
    const QString& FullText() const { return fullText_; }

protected:
    void resizeEvent(QResizeEvent* event) override;
    void changeEvent(QEvent* event) override;

private:
    void Elide();

    QString fullText_;
};

}  // namespace ui
