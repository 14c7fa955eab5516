// Draws the program's two pictures (the menu glyph and the About logo) and
// writes them as PNG files into the folder given on the command line. The
// PNGs are committed; run this again only to change a picture:
//   cmake --build <build> --target zintaro_make_pictures
//   <build>/resources/zintaro_make_pictures resources/pictures
#include <QColor>
#include <QDir>
#include <QGuiApplication>
#include <QImage>
#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>
#include <QRadialGradient>
#include <QString>
#include <QTransform>
#include <cstdio>

namespace {

// Colours of the slate-grey style the pictures sit on.
const QColor kAccent(0x6f, 0xb2, 0xf0);
const QColor kAccentDark(0x3d, 0x7c, 0xc4);
const QColor kLight(0xee, 0xf2, 0xf6);
const QColor kFrameFill(0x4f, 0x5d, 0x6b);
const QColor kFrameEdge(0x9a, 0xa8, 0xb6);
const QColor kBall(0xff, 0xb3, 0x47);

// The glyph: three bars in a round badge, the usual sign for "more commands".
// Drawn on a 19 x 19 grid with the bars on whole pixels so it stays sharp.
QImage DrawGlyph(int scale) {
    const int size = 19 * scale;
    QImage image(size, size, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    image.setDevicePixelRatio(scale);
    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing);
    QLinearGradient badge(0, 0, 0, 19);
    badge.setColorAt(0, kAccent);
    badge.setColorAt(1, kAccentDark);
    p.setPen(QPen(QColor(0x1e, 0x26, 0x2e, 160), 1.0));
    p.setBrush(badge);
    p.drawEllipse(QRectF(0.5, 0.5, 18, 18));
    p.setPen(Qt::NoPen);
    p.setBrush(kLight);
    for (int row = 0; row < 3; ++row) p.drawRoundedRect(QRectF(5, 5 + row * 4, 9, 2), 0.6, 0.6);
    return image;
}

// One film frame of the logo: a rounded card with a ball at the given height.
void DrawFrame(QPainter& p, const QRectF& card, double ballY, double opacity) {
    p.save();
    p.setOpacity(opacity);
    p.setPen(QPen(kFrameEdge, 2.0));
    p.setBrush(kFrameFill);
    p.drawRoundedRect(card, 8, 8);
    // Sprocket holes along the top and bottom edges, as on a film strip.
    p.setPen(Qt::NoPen);
    p.setBrush(QColor(0x2b, 0x33, 0x3c));
    for (int i = 0; i < 4; ++i) {
        const double x = card.left() + 10 + i * (card.width() - 26) / 3.0;
        p.drawRoundedRect(QRectF(x, card.top() + 5, 6, 5), 1.5, 1.5);
        p.drawRoundedRect(QRectF(x, card.bottom() - 10, 6, 5), 1.5, 1.5);
    }
    // The floor and the ball.
    p.setPen(QPen(kFrameEdge, 1.5));
    p.drawLine(QPointF(card.left() + 8, card.bottom() - 17), QPointF(card.right() - 8, card.bottom() - 17));
    QRadialGradient shine(QPointF(card.center().x() - 4, ballY - 4), 12);
    shine.setColorAt(0, QColor(0xff, 0xe0, 0xa8));
    shine.setColorAt(1, kBall);
    p.setPen(Qt::NoPen);
    p.setBrush(shine);
    p.drawEllipse(QPointF(card.center().x(), ballY), 9, 9);
    p.restore();
}

// The logo: four frames of a bouncing ball under an arrow that runs back
// from the last frame to the first: an animation played in reverse.
QImage DrawLogo(int scale) {
    const int width = 300;
    const int height = 126;
    QImage image(width * scale, height * scale, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    image.setDevicePixelRatio(scale);
    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing);

    const double cardW = 60;
    const double cardH = 72;
    const double top = 44;
    const double ballHeights[4] = {0.75, 0.45, 0.25, 0.15};
    for (int i = 0; i < 4; ++i) {
        const QRectF card(12 + i * 70, top, cardW, cardH);
        const double floor = card.bottom() - 17 - 9;
        const double ceiling = card.top() + 19;
        const double ballY = ceiling + (floor - ceiling) * ballHeights[i];
        DrawFrame(p, card, ballY, 0.55 + 0.15 * i);
    }

    // The arrow: an arc over the frames from right to left.
    QPainterPath arc;
    arc.moveTo(268, 38);
    arc.cubicTo(230, 4, 80, 4, 44, 32);
    p.setBrush(Qt::NoBrush);
    p.setPen(QPen(kAccentDark, 9, Qt::SolidLine, Qt::RoundCap));
    p.drawPath(arc);
    p.setPen(QPen(kAccent, 5, Qt::SolidLine, Qt::RoundCap));
    p.drawPath(arc);
    QPainterPath head;
    head.moveTo(30, 42);
    head.lineTo(58, 38);
    head.lineTo(40, 18);
    head.closeSubpath();
    p.setPen(QPen(kAccentDark, 2, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    p.setBrush(kAccent);
    p.drawPath(head);
    return image;
}

bool Save(const QImage& image, const QString& path) {
    if (image.save(path, "PNG")) return true;
    std::fprintf(stderr, "cannot write %s\n", qPrintable(path));
    return false;
}

}  // namespace

int main(int argc, char* argv[]) {
    QGuiApplication app(argc, argv);
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s <output folder>\n", argv[0]);
        return 2;
    }
    const QDir out(QString::fromLocal8Bit(argv[1]));
    bool ok = Save(DrawGlyph(1), out.filePath(QStringLiteral("glyph.png")));
    ok = Save(DrawGlyph(2), out.filePath(QStringLiteral("glyph@2x.png"))) && ok;
    ok = Save(DrawLogo(1), out.filePath(QStringLiteral("logo.png"))) && ok;
    ok = Save(DrawLogo(2), out.filePath(QStringLiteral("logo@2x.png"))) && ok;
    return ok ? 0 : 1;
}
