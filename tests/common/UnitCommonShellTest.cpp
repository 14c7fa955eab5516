// UnitCommon's window half: links handed to the desktop. Runs inside the
// widget tests' application.
#include <gtest/gtest.h>

#include <QDesktopServices>
#include <QObject>
#include <QUrl>
#include <string>
#include <vector>

#include "common/UnitCommon.h"

namespace {

// Qt calls a URL handler by its method name through the meta-object, so this needs Q_OBJECT, a
// slot, and the moc file included at the end.
class UrlCatcher : public QObject {
    Q_OBJECT
public:
    std::vector<QUrl> urls;
public slots:
    // The name must match the "open" string given to setUrlHandler.
    void open(const QUrl& url) { urls.push_back(url); }
};

TEST(UnitCommonTest, OpenWithShellHandsTheAddressToTheDesktopUnchanged) {
    UrlCatcher catcher;
    // The desktop's handler for these schemes is replaced by the catcher.
    QDesktopServices::setUrlHandler("https", &catcher, "open");
    QDesktopServices::setUrlHandler("mailto", &catcher, "open");
    common::OpenWithShell("https://example.com/help/zintaro.html?lang=en#start");
    common::OpenWithShell("mailto:support@example.com?subject=Zintaro");
    // Handlers are registered for the whole process, so they are removed before the catcher goes
    // away.
    QDesktopServices::unsetUrlHandler("https");
    QDesktopServices::unsetUrlHandler("mailto");
    // No event loop runs in between, so both links must arrive during the calls. ASSERT stops here
    // before urls is indexed out of range.
    ASSERT_EQ(catcher.urls.size(), 2u);
    EXPECT_EQ(catcher.urls[0].toString().toStdString(),
              "https://example.com/help/zintaro.html?lang=en#start");
    EXPECT_EQ(catcher.urls[1].toString().toStdString(), "mailto:support@example.com?subject=Zintaro");
}

TEST(UnitCommonTest, ShellOpenerStandsInForTheDesktop) {
    std::vector<std::string> seen;
    const common::ShellOpener previous =
        common::SetShellOpener([&seen](const std::string& url) { seen.push_back(url); });
    common::OpenWithShell("https://example.com/a b");
    // The installed lambda refers to the local seen, so it must not outlive this test.
    common::SetShellOpener(previous);
    EXPECT_EQ(seen, std::vector<std::string>{"https://example.com/a b"});
}

}  // namespace

#include "UnitCommonShellTest.moc"
