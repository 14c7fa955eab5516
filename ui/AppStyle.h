// The program's look: the compiled-in resources, the visual style and the design font.
#pragma once

#include <QFont>
#include <QPixmap>
#include <QSize>
#include <QString>

class QApplication;
class QWidget;

namespace ui {

// The style the program starts with.
inline constexpr char kStyleName[] = "Windows10 SlateGray";

// Applies a visual style carried in the resources: the Fusion style with the
// style's palette and style sheet. False, with the application left as it
// was, when no such style exists or its sheet cannot be read.
bool TrySetStyle(QApplication& app, const QString& name);

// The windows' font (Tahoma) at a pixel height; a narrow sans stands in
// where Tahoma is not installed.
QFont DesignFont(int pixelHeight);

// One of the program's pictures (":/pictures/<name>.png") at its design size,
// drawn from the sharper "@2x" copy on dense screens.
QPixmap Picture(const QString& name, const QSize& size, qreal devicePixelRatio);

// Gives a window and every widget in it the design font. Each widget gets it
// explicitly: under an application style sheet Qt does not pass a parent's
// font on to its children.
void ApplyDesignFont(QWidget& window, int pixelHeight);

}  // namespace ui
