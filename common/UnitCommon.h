// Small platform helpers: the temporary folder and handing links to the desktop.
#pragma once

#include <filesystem>
#include <functional>
#include <string>

namespace common {

// The user's temporary folder, ending with a path separator.
std::filesystem::path GetTempDirectory();

// Hands a web or mail address to the desktop (browser or mail program).
// The result is not examined.
void OpenWithShell(const std::string& url);

// What OpenWithShell hands addresses to. Tests put an observer in its place;
// an empty function restores the desktop. Returns the one it replaces.
using ShellOpener = std::function<void(const std::string& url)>;
ShellOpener SetShellOpener(ShellOpener opener);

}  // namespace common
