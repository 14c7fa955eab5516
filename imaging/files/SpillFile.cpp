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
#if defined(__EMSCRIPTEN__)
    const std::uint64_t length = end_ + size;
    if (length > held_.Bytes() &&
        (length > MemoryBudget::Process().Limit() || !held_.TryGrow(static_cast<std::size_t>(length - held_.Bytes()))))
        throw ImagingError(Error(ErrorCode::SpillWrite, madeIn_).System(ENOSPC));
#endif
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
#if defined(__EMSCRIPTEN__)
    (void)folder;
    const MemoryBudget& budget = MemoryBudget::Process();
    return budget.Limit() > budget.Reserved() ? budget.Limit() - budget.Reserved() : 0;
#else
    std::error_code error;
    const std::filesystem::space_info space = std::filesystem::space(folder, error);
    if (error || space.available == static_cast<std::uintmax_t>(-1)) return std::nullopt;
    return static_cast<std::uint64_t>(space.available);
#endif
}

void SpillFile::Close() {
    file_.Close();
    end_ = 0;
#if defined(__EMSCRIPTEN__)
    held_.Clear();
#endif
}

}  // namespace imaging
