// Start-up: application object, main window, event loop.
#include <QApplication>
#include <QLabel>

int main(int argc, char* argv[]) {
    QApplication app(argc, argv);
    QLabel placeholder(QStringLiteral("Zintaro"));
    placeholder.setWindowTitle(QStringLiteral("Zintaro"));
    placeholder.resize(659, 254);
    placeholder.show();
    return app.exec();
}
