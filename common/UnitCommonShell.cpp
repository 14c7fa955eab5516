// UnitCommon, the part only the window uses: links handed to the desktop (Qt).
#include <QDesktopServices>
#include <QString>
#include <QUrl>
#include <utility>

#include "UnitCommon.h"

namespace common {

namespace {
ShellOpener& CurrentOpener() {
    static ShellOpener opener;
    return opener;
}
}  // namespace

void OpenWithShell(const std::string& url) {
    if (const ShellOpener& opener = CurrentOpener()) {
        opener(url);
        return;
    }
    QDesktopServices::openUrl(QUrl(QString::fromStdString(url)));
}

ShellOpener SetShellOpener(ShellOpener opener) {
    ShellOpener previous = std::move(CurrentOpener());
    CurrentOpener() = std::move(opener);
    return previous;
}

}  // namespace common
