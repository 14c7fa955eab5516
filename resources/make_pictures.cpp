// Draws the program's pictures and writes them as files: the menu glyph and
// the About logo (compiled into the window) into the first folder, the
// application icon at every theme size plus its SVG into the second. The
// files are committed; run this again only to change a picture:
//   cmake --build <build> --target zintaro_make_pictures
//   <build>/resources/zintaro_make_pictures resources/pictures packaging/icons
// A test compares the committed files with what this code draws.
#include <QDir>
#include <QFile>
#include <QGuiApplication>
#include <QString>
#include <cstdio>

#include "Pictures.h"

namespace {

bool Save(const QImage& image, const QString& path) {
    if (image.save(path, "PNG")) return true;
    std::fprintf(stderr, "cannot write %s\n", qPrintable(path));
    return false;
}

bool Save(const QByteArray& bytes, const QString& path) {
    QFile file(path);
    if (file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size() && file.flush()) return true;
    std::fprintf(stderr, "cannot write %s\n", qPrintable(path));
    return false;
}

}  // namespace

int main(int argc, char* argv[]) {
    QGuiApplication app(argc, argv);
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s <pictures folder> <icons folder>\n", argv[0]);
        return 2;
    }
    const QDir pictures(QString::fromLocal8Bit(argv[1]));
    const QDir icons(QString::fromLocal8Bit(argv[2]));
    bool ok = Save(pictures::DrawGlyph(1), pictures.filePath(QStringLiteral("glyph.png")));
    ok = Save(pictures::DrawGlyph(2), pictures.filePath(QStringLiteral("glyph@2x.png"))) && ok;
    ok = Save(pictures::DrawLogo(1), pictures.filePath(QStringLiteral("logo.png"))) && ok;
    ok = Save(pictures::DrawLogo(2), pictures.filePath(QStringLiteral("logo@2x.png"))) && ok;
    for (const int size : pictures::kIconSizes)
        ok = Save(pictures::DrawIcon(size), icons.filePath(QStringLiteral("zintaro-%1.png").arg(size))) && ok;
    ok = Save(pictures::IconSvg(), icons.filePath(QStringLiteral("zintaro.svg"))) && ok;
    return ok ? 0 : 1;
}
