// Start-up: the application object, the visual style, the main window and the
// About window, then the event loop until the main window is closed.
#include <QApplication>
#include <QMessageBox>

#include "LinkSettings.h"
#include "ui/AppStyle.h"
#include "ui/Unit1.h"

int main(int argc, char* argv[]) {
    QApplication app(argc, argv);
    // Lets the desktop match the window with the installed menu entry and its icon.
    QGuiApplication::setDesktopFileName(QString::fromLatin1(ui::links::DesktopId));
    if (!ui::TrySetStyle(app, QString::fromLatin1(ui::kStyleName))) {
        QMessageBox::critical(nullptr, QString::fromUtf8(ui::links::ProductName),
                              QStringLiteral("The visual style \"%1\" could not be applied.")
                                  .arg(QString::fromLatin1(ui::kStyleName)));
    }
    TForm1 Form1;
    Form1.CreateAboutWindow();
    Form1.show();
    return app.exec();
}
