// The progress line: a long text shortened in the middle, whole in its tooltip.
#include <gtest/gtest.h>

#include <QString>

#include "ui/ProgressLine.h"

namespace {

// Gives a real ProgressLine a text and a width and checks what it displays: a short text passes
// unchanged, a long one is cut to the measured width, and FullText and the tooltip keep the whole.
// A resize cuts the stored text again without another SetFullText.
TEST(ProgressLineTest, ShortensALongTextInTheMiddleAndKeepsItAsTooltip) {
    ui::ProgressLine line;
    line.resize(400, 14);
    line.show();
    line.SetFullText(QStringLiteral("short"));
    EXPECT_EQ(line.text(), QStringLiteral("short"));
    EXPECT_EQ(line.toolTip(), QStringLiteral("short"));

    const QString longText = QStringLiteral("Reverse Progress:1/3   /home/user/") +
                             QString(300, QLatin1Char('x')) + QStringLiteral("/the-end.gif");
    line.SetFullText(longText);
    EXPECT_EQ(line.FullText(), longText);
    EXPECT_EQ(line.toolTip(), longText);
    // U+2026 is the single ellipsis character; three dots would fail here.
    EXPECT_TRUE(line.text().contains(QChar(0x2026))) << line.text().toStdString();
    EXPECT_TRUE(line.text().startsWith(QStringLiteral("Reverse Progress:1/3")));
    EXPECT_TRUE(line.text().endsWith(QStringLiteral("the-end.gif")));
    EXPECT_LE(line.fontMetrics().horizontalAdvance(line.text()), line.contentsRect().width());

    // Narrower: less of the text shows, still both ends.
    const auto shown = line.text().size();
    // The line is already visible, so resize() delivers its event at once and the new text can be
    // checked directly.
    line.resize(150, 14);
    EXPECT_LT(line.text().size(), shown);
    EXPECT_TRUE(line.text().startsWith(QStringLiteral("Rev")));
    EXPECT_TRUE(line.text().endsWith(QStringLiteral(".gif")));
    EXPECT_LE(line.fontMetrics().horizontalAdvance(line.text()), line.contentsRect().width());
}

}  // namespace
