/*
 * Converts between file-system paths and Qt strings. On Windows the wide characters are passed on
 * directly; elsewhere the bytes go through QFile's decodeName and encodeName, so both directions
 * use the same file-name encoding. ShownPathText takes its text from the engine instead.
 */
#include "PathText.h"

#include <QByteArray>
#include <QDir>
#include <QFile>

#include "reverse/RunTexts.h"

namespace ui {

QString PathToText(const std::filesystem::path& path) {
#ifdef _WIN32
    return QDir::toNativeSeparators(QString::fromStdWString(path.native()));
#else
    const std::string& native = path.native();
    return QDir::toNativeSeparators(
        QFile::decodeName(QByteArray(native.data(), static_cast<qsizetype>(native.size()))));
#endif
}

QString ShownPathText(const std::filesystem::path& path) {
    return QDir::toNativeSeparators(FromUtf8(reverse::ShownPathText(path)));
}

std::filesystem::path TextToPath(const QString& text) {
#ifdef _WIN32
    return std::filesystem::path(QDir::toNativeSeparators(text).toStdWString());
#else
    const QByteArray native = QFile::encodeName(text);
    return std::filesystem::path(std::string(native.constData(), static_cast<std::size_t>(native.size())));
#endif
}

}  // namespace ui
