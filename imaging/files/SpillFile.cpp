#include "imaging/files/SpillFile.h"

#include <cerrno>
#include <cstdio>
#include <system_error>

#include "imaging/base/Error.h"

namespace imaging {

std::uint64_t SpillFile::Append(const std::uint8_t* data, std::size_t size) {
    if (!file_) {
        const std::filesystem::path folder = folder_.empty() ? SystemTempFolder() : folder_;
        try {
            file_ = ScratchStream(folder);
        } catch (const std::system_error& e) {
            throw ImagingError(Error(ErrorCode::SpillCreate, folder).System(e.code()));
        }
        madeIn_ = folder;
    }
    // Flushed at once, so a full disk shows here rather than at a later read.
    errno = 0;
    if (!SeekFile(file_.Get(), end_) || std::fwrite(data, 1, size, file_.Get()) != size ||
        std::fflush(file_.Get()) != 0) {
        const int why = errno != 0 ? errno : EIO;
        throw ImagingError(Error(ErrorCode::SpillWrite, madeIn_).System(why));
    }
    const std::uint64_t offset = end_;
    end_ += size;
    return offset;
}

bool SpillFile::Read(std::uint64_t offset, std::uint8_t* out, std::size_t size) const {
    // fread after fwrite on the same stream needs a seek in between, which this is.
    return file_ && SeekFile(file_.Get(), offset) && std::fread(out, 1, size, file_.Get()) == size;
}

std::filesystem::path SpillFile::Folder() const {
    if (!madeIn_.empty()) return madeIn_;
    return folder_.empty() ? SystemTempFolder() : folder_;
}

std::optional<std::uint64_t> SpillFile::FreeSpace(const std::filesystem::path& folder) {
    std::error_code error;
    const std::filesystem::space_info space = std::filesystem::space(folder, error);
    if (error || space.available == static_cast<std::uintmax_t>(-1)) return std::nullopt;
    return static_cast<std::uint64_t>(space.available);
}

void SpillFile::Close() {
    file_.Close();
    end_ = 0;
}

}  // namespace imaging
