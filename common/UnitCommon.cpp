#include "UnitCommon.h"

#include <QDesktopServices>
#include <QString>
#include <QUrl>
#include <utility>

namespace common {

std::filesystem::path GetTempDirectory() {
    std::error_code ec;
    std::filesystem::path dir = std::filesystem::temp_directory_path(ec);
    if (ec || dir.empty()) dir = std::filesystem::path("/tmp");
    // A trailing separator, so that a file name can be appended as text.
    if (!dir.native().empty() && dir.native().back() != std::filesystem::path::preferred_separator)
        dir += std::filesystem::path::preferred_separator;
    return dir;
}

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
