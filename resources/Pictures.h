// The program's pictures, drawn in code: the menu glyph, the About logo and
// the application icon (at any pixel size, and as scalable vector graphics).
#pragma once

#include <QByteArray>
#include <QImage>

namespace pictures {

// The glyph (19 x 19) and the logo (300 x 126) at 1 or 2 pixels per point.
QImage DrawGlyph(int scale);
QImage DrawLogo(int scale);

// The sizes the desktop's icon theme looks for (hicolor), in pixels.
inline constexpr int kIconSizes[] = {16, 22, 24, 32, 48, 64, 128, 256};
// From this size on the icon shows its details.
inline constexpr int kFirstDetailedIconSize = 32;

// The icon, size x size pixels.
QImage DrawIcon(int size);
// The icon as an SVG document (256 x 256 view box).
QByteArray IconSvg();

}  // namespace pictures
