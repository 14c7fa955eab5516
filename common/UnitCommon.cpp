// UnitCommon, the part the engine uses: the temporary folder (plain C++).
#include "UnitCommon.h"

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

}  // namespace common
