// The committed pictures (resources/pictures) and icons (packaging/icons) are
// what the drawing code makes, and the scalable icon is the same picture.
#include <gtest/gtest.h>

#include <QDir>
#include <QImage>
#include <QPainter>
#include <QSvgRenderer>
#include <algorithm>
#include <cstdlib>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "Pictures.h"

namespace {

QString SourceFile(const QString& relative) {
    return QDir(QStringLiteral(ZINTARO_SOURCE_DIR)).filePath(relative);
}

// How far apart two pictures of the same size are, colours unpremultiplied.
struct Difference {
    int largest = 0;  // the largest difference of one channel of one pixel
    int pixels = 0;   // pixels with a channel more than `tolerance` apart
};

Difference Compare(const QImage& a, const QImage& b, int tolerance) {
    const QImage x = a.convertToFormat(QImage::Format_ARGB32);
    const QImage y = b.convertToFormat(QImage::Format_ARGB32);
    Difference d;
    for (int row = 0; row < x.height(); ++row) {
        const auto* p = reinterpret_cast<const QRgb*>(x.constScanLine(row));
        const auto* q = reinterpret_cast<const QRgb*>(y.constScanLine(row));
        for (int col = 0; col < x.width(); ++col) {
            const int channel = std::max(
                {std::abs(qRed(p[col]) - qRed(q[col])), std::abs(qGreen(p[col]) - qGreen(q[col])),
                 std::abs(qBlue(p[col]) - qBlue(q[col])), std::abs(qAlpha(p[col]) - qAlpha(q[col]))});
            d.largest = std::max(d.largest, channel);
            if (channel > tolerance) ++d.pixels;
        }
    }
    return d;
}

struct CommittedPicture {
    std::string name;  // for the test's name
    QString file;      // relative to the source folder
    std::function<QImage()> draw;
};

std::vector<CommittedPicture> CommittedPictures() {
    std::vector<CommittedPicture> all = {
        {"glyph", QStringLiteral("resources/pictures/glyph.png"), [] { return pictures::DrawGlyph(1); }},
        {"glyph2x", QStringLiteral("resources/pictures/glyph@2x.png"), [] { return pictures::DrawGlyph(2); }},
        {"logo", QStringLiteral("resources/pictures/logo.png"), [] { return pictures::DrawLogo(1); }},
        {"logo2x", QStringLiteral("resources/pictures/logo@2x.png"), [] { return pictures::DrawLogo(2); }},
    };
    for (const int size : pictures::kIconSizes)
        all.push_back({"icon" + std::to_string(size),
                       QStringLiteral("packaging/icons/zintaro-%1.png").arg(size),
                       [size] { return pictures::DrawIcon(size); }});
    return all;
}

void PrintTo(const CommittedPicture& picture, std::ostream* out) { *out << picture.file.toStdString(); }

class CommittedPictureTest : public ::testing::TestWithParam<CommittedPicture> {};

// Pixel for pixel, but for rounding a different Qt build might do.
TEST_P(CommittedPictureTest, IsWhatTheCodeDraws) {
    const QImage committed(SourceFile(GetParam().file));
    ASSERT_FALSE(committed.isNull()) << "cannot read " << GetParam().file.toStdString();
    const QImage drawn = GetParam().draw();
    ASSERT_EQ(committed.size(), drawn.size());
    const Difference d = Compare(committed, drawn, 2);
    EXPECT_EQ(d.pixels, 0) << "largest difference " << d.largest
                           << "; draw it again with zintaro_make_pictures";
}

INSTANTIATE_TEST_SUITE_P(Pictures, CommittedPictureTest, ::testing::ValuesIn(CommittedPictures()),
                         [](const auto& info) { return info.param.name; });

// The install rules take every zintaro-<size>.png there is: exactly the sizes drawn.
TEST(IconTest, ThereIsOnePngPerThemeSizeAndNoOther) {
    const QStringList files =
        QDir(SourceFile(QStringLiteral("packaging/icons"))).entryList({QStringLiteral("zintaro-*.png")});
    QStringList expected;
    for (const int size : pictures::kIconSizes) expected << QStringLiteral("zintaro-%1.png").arg(size);
    QStringList sortedFiles = files;
    sortedFiles.sort();
    expected.sort();
    EXPECT_EQ(sortedFiles, expected);
}

TEST(IconTest, ScalableIconIsTheSamePicture) {
    QSvgRenderer svg(SourceFile(QStringLiteral("packaging/icons/zintaro.svg")));
    ASSERT_TRUE(svg.isValid());
    EXPECT_EQ(svg.viewBox(), QRect(0, 0, 256, 256));
    QImage rendered(256, 256, QImage::Format_ARGB32_Premultiplied);
    rendered.fill(Qt::transparent);
    {
        QPainter p(&rendered);
        svg.render(&p);
    }
    // Another renderer: edges may be smoothed a little differently, the picture may not differ.
    const Difference d = Compare(rendered, pictures::DrawIcon(256), 8);
    EXPECT_EQ(d.pixels, 0) << "largest difference " << d.largest;
    EXPECT_EQ(svg.defaultSize(), QSize(256, 256));
}

}  // namespace
