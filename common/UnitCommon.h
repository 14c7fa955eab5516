// Small platform helpers: the temporary folder and handing links to the desktop.
#pragma once

#include <filesystem>
#include <string>

namespace common {

// The user's temporary folder, ending with a path separator.
std::filesystem::path GetTempDirectory();

// Hands a web or mail address to the desktop (browser or mail program).
// The result is not examined.
void OpenWithShell(const std::string& url);

}  // namespace common
