// UnitCommon: the temporary folder and links handed to the desktop.
#include <gtest/gtest.h>

#include <QDesktopServices>
#include <QGuiApplication>
#include <QObject>
#include <QUrl>
#include <cstdlib>
#include <optional>

#include "common/UnitCommon.h"
#include "support/TestSupport.h"

namespace {

namespace fs = std::filesystem;

// Sets TMPDIR for one test and puts the old value back.
class TmpdirScope {
public:
    explicit TmpdirScope(const std::string& value) {
        // Copied into a string at once, because the setenv below may invalidate the pointer getenv
        // returned.
        if (const char* old = std::getenv("TMPDIR")) old_ = old;
        ::setenv("TMPDIR", value.c_str(), 1);
    }
    ~TmpdirScope() {
        // An unset variable is not the same as an empty one, so old_ without a value means TMPDIR
        // has to be removed again.
        if (old_)
            ::setenv("TMPDIR", old_->c_str(), 1);
        else
            ::unsetenv("TMPDIR");
    }

private:
    std::optional<std::string> old_;
};

TEST(UnitCommonTest, TempDirectoryIsTheSystemsWithATrailingSeparator) {
    testsupport::TempDir folder;
    // Declared after folder and so destroyed first: TMPDIR is put back before the folder object
    // goes away.
    TmpdirScope scope(folder.Path().string());
    EXPECT_EQ(common::GetTempDirectory().string(), folder.Path().string() + "/");
}

TEST(UnitCommonTest, TempDirectoryKeepsASingleTrailingSeparator) {
    testsupport::TempDir folder;
    // With TMPDIR set to "/x/", the result has to be "/x/", not "/x//".
    TmpdirScope scope(folder.Path().string() + "/");
    EXPECT_EQ(common::GetTempDirectory().string(), folder.Path().string() + "/");
}

TEST(UnitCommonTest, TempDirectoryFallsBackWhenTheSystemNamesNoFolder) {
    TmpdirScope scope("/nonexistent/zintaro/tmp");
    const fs::path dir = common::GetTempDirectory();
    // Has to stop the test here, since back() on an empty string is undefined.
    ASSERT_FALSE(dir.empty());
    EXPECT_EQ(dir.native().back(), '/');
    EXPECT_TRUE(fs::is_directory(dir));
}

// Q_OBJECT in a .cpp file needs the .moc include at the end, or the class's meta-object code is
// not built.
class UrlCatcher : public QObject {
    Q_OBJECT
public:
    std::vector<QUrl> urls;
public slots:
    void open(const QUrl& url) { urls.push_back(url); }
};

TEST(UnitCommonTest, OpenWithShellHandsTheAddressToTheDesktopUnchanged) {
    // QGuiApplication keeps references to argc and argv, so they have to live as long as the
    // static app, which lasts until the process exits.
    static int argc = 1;
    static char name[] = "reverse_tests";
    static char* argv[] = {name, nullptr};
    // No screen is needed; the offscreen platform also works without a display.
    if (!std::getenv("QT_QPA_PLATFORM")) ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    static QGuiApplication app(argc, argv);
    UrlCatcher catcher;
    // The desktop's handler for these schemes is replaced by the catcher.
    QDesktopServices::setUrlHandler("https", &catcher, "open");
    QDesktopServices::setUrlHandler("mailto", &catcher, "open");
    common::OpenWithShell("https://example.com/help/zintaro.html?lang=en#start");
    common::OpenWithShell("mailto:support@example.com?subject=Zintaro");
    // Unregistered before the ASSERT, which may leave the function early and destroy the catcher
    // while Qt still refers to it.
    QDesktopServices::unsetUrlHandler("https");
    QDesktopServices::unsetUrlHandler("mailto");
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
    // The opener holds a reference to the local seen, so the previous one goes back before the
    // test ends.
    common::SetShellOpener(previous);
    EXPECT_EQ(seen, std::vector<std::string>{"https://example.com/a b"});
}

}  // namespace

#include "UnitCommonTest.moc"
