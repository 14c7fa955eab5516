#include "imaging/files/SpillFile.h"

#include <cstdio>
#include <system_error>

namespace imaging {

bool SpillFile::Append(const std::uint8_t* data, std::size_t size, std::uint64_t& offset) {
    if (failed_) return false;
    if (!file_) {
        try {
            file_ = ScratchStream(SystemTempFolder());
        } catch (const std::system_error&) {
            failed_ = true;
            return false;
        }
    }
    if (!SeekFile(file_.Get(), end_) || std::fwrite(data, 1, size, file_.Get()) != size) {
        failed_ = true;
        return false;
    }
    offset = end_;
    end_ += size;
    return true;
}

bool SpillFile::Read(std::uint64_t offset, std::uint8_t* out, std::size_t size) const {
    // fread after fwrite on the same stream needs a seek in between, which this is.
    return file_ && SeekFile(file_.Get(), offset) && std::fread(out, 1, size, file_.Get()) == size;
}

void SpillFile::Close() {
    file_.Close();
    end_ = 0;
    failed_ = false;
}

}  // namespace imaging
