// UnitCommon, the part the engine uses: the temporary folder (plain C++).
#include "UnitCommon.h"

#include "imaging/files/TempFiles.h"

namespace common {

std::filesystem::path GetTempDirectory() {
    std::filesystem::path dir = imaging::SystemTempFolder();
    // A trailing separator, so that a file name can be appended as text.
    if (!dir.native().empty() && dir.native().back() != std::filesystem::path::preferred_separator)
        dir += std::filesystem::path::preferred_separator;
    return dir;
}

}  // namespace common
