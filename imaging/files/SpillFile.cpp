/*
 * Keeps blocks of bytes in a scratch file that is opened only when the first block is appended.
 * Append returns the offset where its block begins, and the caller hands that offset and the size
 * back to Read. end_ is the place of the next write and moves only after a whole block is written.
 * Under Emscripten the bytes are charged to the process's memory budget, which also answers for
 * free space.
 */
#include "imaging/files/SpillFile.h"

#include <cerrno>
#include <cstdio>
#include <system_error>

#include "imaging/base/Error.h"
#include "imaging/files/PlatformFiles.h"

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
    // Only growth past what is already held is charged: with 100 bytes held, end_ at 80 and size
    // 50, length is 130 and 30 more are asked for.
    const std::uint64_t length = end_ + size;
    if (length > held_.Bytes() &&
        (length > MemoryBudget::Process().Limit() || !held_.TryGrow(static_cast<std::size_t>(length - held_.Bytes()))))
        throw ImagingError(Error(ErrorCode::SpillWrite, madeIn_).System(ENOSPC));
#endif
    // Written at its offset past any buffer, so a full disk shows here
    // rather than at a later read.
    const Descriptor fd = DescriptorOfFile(file_.Get());
    for (std::size_t done = 0; done < size;) {
        // Cleared so that a write returning 0, which need not set errno, is reported as EIO and
        // not as some earlier error.
        errno = 0;
        const WriteBuffer buffer{data + done, size - done};
        const long long written = WriteAt(fd, &buffer, 1, end_ + done);
        if (written < 0 && errno == EINTR) continue;
        if (written <= 0) {
            const int why = errno != 0 ? errno : EIO;
            throw ImagingError(Error(ErrorCode::SpillWrite, madeIn_).System(why));
        }
        done += static_cast<std::size_t>(written);
    }
    // A throw above leaves end_ alone, so the next block overwrites a half-written one.
    const std::uint64_t offset = end_;
    end_ += size;
    return offset;
}

bool SpillFile::Read(std::uint64_t offset, std::uint8_t* out, std::size_t size) const {
    if (!file_) return false;
    const Descriptor fd = DescriptorOfFile(file_.Get());
    for (std::size_t got = 0; got < size;) {
        const long long read = ReadAt(fd, out + got, size - got, offset + got);
        if (read < 0 && errno == EINTR) continue;
        // Zero means the file ended early; out may then be partly filled.
        if (read <= 0) return false;
        got += static_cast<std::size_t>(read);
    }
    return true;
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

// Earlier offsets lose their meaning here, since the next block starts at 0. madeIn_ stays, so
// Folder still names the folder last used.
void SpillFile::Close() {
    file_.Close();
    end_ = 0;
#if defined(__EMSCRIPTEN__)
    held_.Clear();
#endif
}

}  // namespace imaging
