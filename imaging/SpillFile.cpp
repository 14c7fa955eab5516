#include "SpillFile.h"

#include <cstdio>

namespace imaging {

bool SpillFile::Append(const std::uint8_t* data, std::size_t size, std::uint64_t& offset) {
    if (failed_) return false;
    if (!file_) {
        file_.reset(std::tmpfile());
        if (!file_) {
            failed_ = true;
            return false;
        }
    }
    if (!SeekFile(file_.get(), end_) || std::fwrite(data, 1, size, file_.get()) != size) {
        failed_ = true;
        return false;
    }
    offset = end_;
    end_ += size;
    return true;
}

bool SpillFile::Read(std::uint64_t offset, std::uint8_t* out, std::size_t size) const {
    // fread after fwrite on the same stream needs a seek in between, which this is.
    return file_ && SeekFile(file_.get(), offset) && std::fread(out, 1, size, file_.get()) == size;
}

void SpillFile::Close() {
    file_.reset();
    end_ = 0;
    failed_ = false;
}

}  // namespace imaging
