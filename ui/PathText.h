// Conversions between file-system paths and the texts the widgets show.
#pragma once

#include <QString>
#include <filesystem>
#include <string>

namespace ui {

// A path as the user reads it (native separators; file names in the
// file-system encoding, UTF-8 on Linux).
QString PathToText(const std::filesystem::path& path);
// PathToText for display only: control characters as visible symbols
// (reverse::ShownPathText). Never read back as a path.
QString ShownPathText(const std::filesystem::path& path);
// The inverse of PathToText.
std::filesystem::path TextToPath(const QString& text);

// The engine's UTF-8 texts.
inline QString FromUtf8(const std::string& text) {
    return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

}  // namespace ui
