// The About window: one window in front of the main window, its design, its
// texts on every show and the links it hands to the shell.
#include <gtest/gtest.h>

#include <QApplication>
#include <QLabel>
#include <QTest>
#include <string>
#include <vector>

#include "LinkSettings.h"
#include "ScriptedForm.h"
#include "ShellSpy.h"
#include "ui/UnitAbout.h"

namespace {

using uitest::ScriptedForm;
using uitest::ShellSpy;

// Drives the About window from a ScriptedForm main window and reads back what the user would see.
// The window tests first create the window hidden with CreateAboutWindow, then show it through the
// About1 action or About1Click, since creation and showing are separate steps. Clicks on its
// labels end up in a ShellSpy, which holds the opened addresses in order. AboutWindows counts the
// TfrmAbout among the top-level widgets, so a second one made by mistake would give 2 instead of
// 1.
int AboutWindows() {
    int count = 0;
    for (QWidget* widget : QApplication::topLevelWidgets())
        if (qobject_cast<TfrmAbout*>(widget)) ++count;
    return count;
}

TEST(AboutTest, AboutTwiceShowsTheOneWindowInFront) {
    ScriptedForm form;
    form.show();
    form.CreateAboutWindow();
    TfrmAbout* about = form.AboutWindow();
    ASSERT_NE(about, nullptr);
    EXPECT_FALSE(about->isVisible()) << "created hidden";
    EXPECT_EQ(about->parentWidget(), &form) << "owned by the main window: no taskbar entry of its own";
    EXPECT_FALSE(about->isModal());

    form.Control<QAction>("About1")->trigger();
    EXPECT_TRUE(about->isVisible());
    EXPECT_TRUE(QTest::qWaitForWindowActive(about));
    // The main window must really be the active one before the second trigger; otherwise the last
    // activation check would pass on the state left by the first.
    form.activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&form));
    form.Control<QAction>("About1")->trigger();
    EXPECT_EQ(form.AboutWindow(), about);
    EXPECT_EQ(AboutWindows(), 1);
    EXPECT_TRUE(QTest::qWaitForWindowActive(about)) << "brought to the front";
    EXPECT_TRUE(form.isEnabled()) << "the main window stays usable";
}

TEST(AboutTest, WindowHasItsDesignAndSetsItsTextsOnEveryShow) {
    ScriptedForm form;
    form.show();
    TfrmAbout& about = form.CreateAboutWindow();
    form.About1Click();
    EXPECT_EQ(about.windowTitle(), QStringLiteral("About"));
    EXPECT_EQ(about.size(), QSize(351, 314));
    // Equal limits mean that the user cannot resize the window, so the fixed label positions below
    // hold.
    EXPECT_EQ(about.minimumSize(), about.maximumSize());
    EXPECT_EQ(about.frameGeometry().center(), form.frameGeometry().center())
        << "centred over the main window";

    struct Line {
        const char* name;
        int top, height, pixels;
        bool link;
        std::string text;
    };
    // The lines stack without gaps under the 142 pixel logo: 142 + 36 = 178, 178 + 32 = 210, and
    // so on to 288 + 26 = 314, the window's height. A changed height therefore moves every line
    // below it.
    const std::vector<Line> lines = {
        {"lblProductName", 142, 36, 13, false, "Zintaro"},
        {"lblVersion", 178, 32, 13, false, "Version: 1.3.1.4"},
        {"lblCopyright", 210, 27, 11, false, ui::links::RightsNotice},
        {"lblAbout", 237, 24, 11, true, std::string("About: ") + ui::links::HomePageUrl},
        {"lblSupport", 261, 27, 11, true, std::string("Support: ") + ui::links::SupportPageUrl},
        {"lblEmail", 288, 26, 11, true, ui::links::SupportMailbox},
    };
    const auto* logo = about.findChild<QLabel*>(QStringLiteral("Image1"));
    ASSERT_NE(logo, nullptr);
    EXPECT_EQ(logo->geometry(), QRect(0, 0, 351, 142));
    EXPECT_FALSE(logo->pixmap().isNull());
    for (const Line& want : lines) {
        SCOPED_TRACE(want.name);
        auto* label = about.findChild<QLabel*>(QString::fromLatin1(want.name));
        ASSERT_NE(label, nullptr);
        EXPECT_EQ(label->geometry(), QRect(0, want.top, 351, want.height));
        EXPECT_EQ(label->alignment(), Qt::AlignCenter);
        EXPECT_EQ(label->font().pixelSize(), want.pixels);
        EXPECT_EQ(label->text().toStdString(), want.text);
        EXPECT_EQ(label->font().underline(), want.link);
        if (want.link) {
            EXPECT_EQ(label->cursor().shape(), Qt::PointingHandCursor);
            const QColor colour = label->palette().color(QPalette::WindowText);
            // Compares channels instead of one exact colour: pure blue passes with 255 against 0 +
            // 100, while a grey fails because its channels are equal.
            EXPECT_GT(colour.blue(), colour.red() + 100) << "blue";
        }
        // Spoils the text on purpose, so that the loop after the second show passes only if
        // showing sets all six texts again.
        label->setText(QStringLiteral("changed"));
    }

    about.close();
    EXPECT_FALSE(about.isVisible());
    form.About1Click();
    for (const Line& want : lines)
        EXPECT_EQ(about.findChild<QLabel*>(QString::fromLatin1(want.name))->text().toStdString(), want.text)
            << want.name << " set again on show";
}

TEST(AboutTest, LinkLinesOpenTheirAddressesAndTheOthersDoNothing) {
    ShellSpy shell;
    ScriptedForm form;
    form.show();
    TfrmAbout& about = form.CreateAboutWindow();
    form.About1Click();
    for (const char* name :
         {"lblProductName", "lblVersion", "lblCopyright", "lblAbout", "lblSupport", "lblEmail"})
        QTest::mouseClick(about.findChild<QLabel*>(QString::fromLatin1(name)), Qt::LeftButton);
    EXPECT_EQ(shell.opened, (std::vector<std::string>{
                                ui::links::ProductPageUrl, ui::links::HomePageUrl, ui::links::SupportPageUrl,
                                std::string("mailto:") + ui::links::SupportMailbox + "?subject=Zintaro"}));
    EXPECT_TRUE(about.isVisible()) << "clicking a link keeps the window";
}

// MailLink is static, so no window is needed. The expected text is spelled out in full, which
// catches a stray blank but fits only one mailbox; hence the skip for other settings.
TEST(AboutTest, MailLinkHasNoBlankAfterTheScheme) {
    // With the settings this program is built with by default.
    if (std::string(ui::links::SupportMailbox) != "support@zintaro.example")
        GTEST_SKIP() << "built with another support mailbox";
    EXPECT_EQ(TfrmAbout::MailLink(), QStringLiteral("mailto:support@zintaro.example?subject=Zintaro"));
}

}  // namespace
