#include "Pictures.h"

#include <QBuffer>
#include <QColor>
#include <QImage>
#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>
#include <QRadialGradient>
#include <QRegularExpression>
#include <QSvgGenerator>
#include <cmath>

namespace {

// Colours of the slate-grey style the pictures sit on.
const QColor kAccent(0x6f, 0xb2, 0xf0);
const QColor kAccentDark(0x3d, 0x7c, 0xc4);
const QColor kLight(0xee, 0xf2, 0xf6);
const QColor kFrameFill(0x4f, 0x5d, 0x6b);
const QColor kFrameEdge(0x9a, 0xa8, 0xb6);
const QColor kBall(0xff, 0xb3, 0x47);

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

// One card of the icon: a film frame with a ball at the given height (0 just
// under the top edge, 1 resting on the floor). Without detail the edge and
// the ball grow and the holes and the floor go: at 16 to 24 pixels they would
// only blur.
void PaintIconCard(QPainter& p, const QRectF& card, double height, double opacity, bool detailed) {
    p.save();
    p.setOpacity(opacity);
    const double edge = detailed ? 6 : 14;
    p.setPen(QPen(kFrameEdge, edge));
    p.setBrush(kFrameFill);
    const QRectF inner = card.adjusted(edge / 2, edge / 2, -edge / 2, -edge / 2);
    p.drawRoundedRect(inner, 16, 16);
    double floorY = inner.bottom() - 16;
    if (detailed) {
        p.setPen(Qt::NoPen);
        p.setBrush(QColor(0x2b, 0x33, 0x3c));
        for (int i = 0; i < 3; ++i) {
            const double x = inner.left() + 14 + i * (inner.width() - 42) / 2.0;
            p.drawRoundedRect(QRectF(x, inner.top() + 8, 14, 11), 3, 3);
            p.drawRoundedRect(QRectF(x, inner.bottom() - 19, 14, 11), 3, 3);
        }
        floorY = inner.bottom() - 30;
        p.setPen(QPen(kFrameEdge, 4));
        p.drawLine(QPointF(inner.left() + 12, floorY), QPointF(inner.right() - 12, floorY));
    }
    const double radius = detailed ? 21 : 30;
    const double ceiling = inner.top() + (detailed ? 28 : 14) + radius;
    const double ballY = ceiling + (floorY - radius - ceiling) * height;
    const QPointF centre(inner.center().x(), ballY);
    QRadialGradient shine(centre - QPointF(radius / 2.5, radius / 2.5), radius * 1.3);
    shine.setColorAt(0, QColor(0xff, 0xe0, 0xa8));
    shine.setColorAt(1, kBall);
    p.setPen(Qt::NoPen);
    p.setBrush(shine);
    p.drawEllipse(centre, radius, radius);
    p.restore();
}

// The icon on a 256 x 256 grid: the logo's story in a square, two frames of
// a bouncing ball and the arrow that runs from the later frame back to the
// earlier one.
void PaintIcon(QPainter& p, bool detailed) {
    p.setRenderHint(QPainter::Antialiasing);
    PaintIconCard(p, QRectF(12, 100, 112, 144), 0.85, 0.7, detailed);
    PaintIconCard(p, QRectF(132, 100, 112, 144), 0.1, 1.0, detailed);

    const QPointF start(192, 90);
    const QPointF control1(180, 8);
    const QPointF control2(86, 6);
    const QPointF end(66, 62);
    QPainterPath arc;
    arc.moveTo(start);
    arc.cubicTo(control1, control2, end);
    const double width = detailed ? 15 : 22;
    p.setBrush(Qt::NoBrush);
    p.setPen(QPen(kAccentDark, width + 10, Qt::SolidLine, Qt::RoundCap));
    p.drawPath(arc);
    p.setPen(QPen(kAccent, width, Qt::SolidLine, Qt::RoundCap));
    p.drawPath(arc);

    // The head continues the arc's last direction.
    QPointF along = end - control2;
    along /= std::hypot(along.x(), along.y());
    const QPointF across(-along.y(), along.x());
    const double reach = detailed ? 34 : 40;
    QPainterPath head;
    head.moveTo(end + along * reach);
    head.lineTo(end - along * 4 + across * reach * 0.85);
    head.lineTo(end - along * 4 - across * reach * 0.85);
    head.closeSubpath();
    p.setPen(QPen(kAccentDark, 5, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    p.setBrush(kAccent);
    p.drawPath(head);
}

}  // namespace

namespace pictures {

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

QImage DrawIcon(int size) {
    QImage image(size, size, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    QPainter p(&image);
    p.scale(size / 256.0, size / 256.0);
    PaintIcon(p, size >= kFirstDetailedIconSize);
    return image;
}

QByteArray IconSvg() {
    QByteArray svg;
    QBuffer out(&svg);
    QSvgGenerator generator;
    generator.setOutputDevice(&out);
    generator.setSize(QSize(256, 256));
    generator.setViewBox(QRect(0, 0, 256, 256));
    generator.setTitle(QStringLiteral("Zintaro"));
    generator.setDescription(QStringLiteral("Two frames of a bouncing ball and an arrow back to the first"));
    QPainter p(&generator);
    PaintIcon(p, true);
    p.end();
    // The generator gives the size in millimetres at its resolution; an icon
    // is measured in pixels, as its view box.
    static const QRegularExpression millimetres(QStringLiteral(R"(<svg\s+width="[^"]*"\s+height="[^"]*")"));
    return QString::fromUtf8(svg)
        .replace(millimetres, QStringLiteral(R"(<svg width="256" height="256")"))
        .toUtf8();
}

}  // namespace pictures
