// The menu glyph, its three items and the links they hand to the shell.
#include <gtest/gtest.h>

#include <QApplication>
#include <QCursor>
#include <QLabel>
#include <QMenu>
#include <QTest>
#include <string>
#include <utility>
#include <vector>

#include "LinkSettings.h"
#include "ScriptedForm.h"
#include "ShellSpy.h"

namespace {

using uitest::ScriptedForm;
using uitest::ShellSpy;

// Checks the popup menu behind the small glyph: its items, the ways to open it and the links its
// items open. The helper fetches the menu from the form by object name, and the tests then open it
// with mouse or key events or trigger its actions directly. Where one test opens the menu several
// times, it hides it in between, so that a visible menu proves the latest event worked. ShellSpy
// records the links that would otherwise go to the shell.
QMenu* Menu(ScriptedForm& form) { return form.Control<QMenu>("PopupMenu1"); }

TEST(MenuTest, ItemsAreInOrderWithTheirCaptions) {
    ScriptedForm form;
    QMenu* menu = Menu(form);
    ASSERT_NE(menu, nullptr);
    std::vector<std::string> captions, names;
    for (const QAction* action : menu->actions()) {
        captions.push_back(action->text().toStdString());
        names.push_back(action->objectName().toStdString());
    }
    // Comparing whole lists also fixes the number of entries: an extra action, even a separator,
    // would fail.
    EXPECT_EQ(captions, (std::vector<std::string>{"Online Help", "Check For Update", "About"}));
    EXPECT_EQ(names, (std::vector<std::string>{"OnlineHelp1", "CheckForUpdate1", "About1"}));
}

TEST(MenuTest, LeftAndRightClickOnTheGlyphShowTheMenuAtTheMouse) {
    ScriptedForm form;
    form.show();
    form.move(0, 0);  // room for the menu right of the glyph on the small offscreen screen
    auto* glyph = form.Control<QLabel>("ImgList");
    QMenu* menu = Menu(form);
    ASSERT_TRUE(glyph && menu);
    EXPECT_FALSE(glyph->pixmap().isNull());
    EXPECT_EQ(glyph->cursor().shape(), Qt::PointingHandCursor);

    // The middle of the glyph, which is 19 by 19 pixels.
    const QPoint inside(9, 9);
    const QPoint mouse = glyph->mapToGlobal(inside);
    // The simulated click carries its own position and does not move the real cursor. Placing the
    // cursor at the same point makes both agree, whichever of them the menu position is taken
    // from.
    QCursor::setPos(mouse);
    QTest::mouseClick(glyph, Qt::LeftButton, Qt::NoModifier, inside);
    EXPECT_TRUE(menu->isVisible());
    EXPECT_EQ(menu->pos(), mouse);
    menu->hide();

    // A simulated right button press would not produce a context menu event, which normally comes
    // from the platform, so the event is sent directly.
    QContextMenuEvent rightClick(QContextMenuEvent::Mouse, inside, mouse);
    QApplication::sendEvent(glyph, &rightClick);
    EXPECT_TRUE(menu->isVisible());
    EXPECT_EQ(menu->pos(), mouse);
    menu->hide();

    // Some other button does nothing.
    QTest::mouseClick(glyph, Qt::MiddleButton, Qt::NoModifier, inside);
    EXPECT_FALSE(menu->isVisible());
}

TEST(MenuTest, TheMenuKeyAndShiftF10OpenTheMenuUnderTheGlyph) {
    ScriptedForm form;
    form.show();
    form.move(0, 0);
    form.activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&form));
    auto* glyph = form.Control<QLabel>("ImgList");
    QMenu* menu = Menu(form);
    ASSERT_TRUE(glyph && menu);
    // Row 19 of a glyph 19 pixels high is the first one below it, so the menu opens at its left
    // edge without covering it.
    const QPoint under = glyph->mapToGlobal(QPoint(0, glyph->height()));
    for (const auto& [key, modifiers] : {std::pair{Qt::Key_Menu, Qt::KeyboardModifiers(Qt::NoModifier)},
                                         std::pair{Qt::Key_F10, Qt::KeyboardModifiers(Qt::ShiftModifier)}}) {
        SCOPED_TRACE(key);
        // The key goes to the form, not the glyph, so the shortcut must work without the glyph
        // having the focus.
        QTest::keyClick(&form, key, modifiers);
        EXPECT_TRUE(menu->isVisible());
        EXPECT_EQ(menu->pos(), under);
        menu->hide();
    }
    // F10 alone is no menu key here.
    QTest::keyClick(&form, Qt::Key_F10);
    EXPECT_FALSE(menu->isVisible());
}

TEST(MenuTest, ItemsOpenTheTutorialAndTheProductPage) {
    ShellSpy shell;
    ScriptedForm form;
    // trigger() runs the action without the menu being shown, so this test needs no visible
    // window.
    form.Control<QAction>("OnlineHelp1")->trigger();
    form.Control<QAction>("CheckForUpdate1")->trigger();
    EXPECT_EQ(shell.opened,
              (std::vector<std::string>{ui::links::TutorialPageUrl, ui::links::ProductPageUrl}));
    // The check above compares constants with themselves if the items use them; this one and the
    // next pin down what the addresses end in.
    EXPECT_EQ(shell.opened[0], std::string(ui::links::HomePageUrl) + "zintaro/tutorial.html");
    EXPECT_EQ(shell.opened[1], std::string(ui::links::HomePageUrl) + "zintaro/");
}

}  // namespace
