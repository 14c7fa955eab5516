#include "imaging/gifwrite/GifFrameStore.h"

#include <algorithm>
#include <cerrno>
#include <system_error>

#include "imaging/base/Error.h"

namespace imaging {
namespace {
constexpr std::size_t kCopyChunk = std::size_t{1} << 20;
}

GifFrameStore::GifFrameStore(std::filesystem::path folder, std::size_t memoryLimit)
    : folder_(std::move(folder)), memoryLimit_(memoryLimit) {}

GifFrameStore::~GifFrameStore() = default;

void GifFrameStore::Append(const std::uint8_t* data, std::size_t size) {
    stored_.fetch_add(size, std::memory_order_relaxed);
    if (memory_.size() + size <= memoryLimit_) {
        // Grow by doubling but never past the limit, so memory stays within it.
        const std::size_t needed = memory_.size() + size;
        if (needed > memory_.capacity())
            memory_.reserve(std::min(memoryLimit_, std::max(needed, memory_.capacity() * 2)));
        memory_.insert(memory_.end(), data, data + size);
        return;
    }
    // Keep the order: what is in memory goes out first.
    if (!memory_.empty()) {
        Spill(memory_.data(), memory_.size());
        memory_.clear();
    }
    if (size <= memoryLimit_)
        memory_.insert(memory_.end(), data, data + size);
    else
        Spill(data, size);
}

void GifFrameStore::OpenSpillFile() {
    std::filesystem::path folder = folder_;
    if (folder.empty()) folder = SystemTempFolder();
    try {
        spill_ = ScratchStream(folder);
    } catch (const std::system_error& e) {
        throw ImagingError(Error(ErrorCode::SpillCreate, folder).System(e.code()));
    }
    spillFolder_ = folder;
}

void GifFrameStore::SpillFailure(int errnum) const {
    throw ImagingError(Error(ErrorCode::SpillWrite, spillFolder_).System(errnum));
}

void GifFrameStore::Spill(const std::uint8_t* data, std::size_t size) {
    if (!spill_) OpenSpillFile();
    if (std::fwrite(data, 1, size, spill_.Get()) != size) SpillFailure(errno);
    spilled_ += size;
}

void GifFrameStore::CopyTo(std::FILE* out, const std::filesystem::path& shownAs) {
    const auto writeFailed = [&shownAs] {
        return ImagingError(Error(ErrorCode::WriteFailed, shownAs).System(errno));
    };
    if (spill_) {
        if (std::fflush(spill_.Get()) != 0) SpillFailure(errno);
        std::rewind(spill_.Get());
        std::vector<std::uint8_t> chunk(kCopyChunk);
        std::size_t left = spilled_;
        while (left > 0) {
            const std::size_t want = std::min(left, chunk.size());
            if (std::fread(chunk.data(), 1, want, spill_.Get()) != want)
                throw ImagingError(std::ferror(spill_.Get()) ? Error(ErrorCode::SpillRead).System(errno)
                                                             : Error(ErrorCode::SpillTruncated));
            if (std::fwrite(chunk.data(), 1, want, out) != want) throw writeFailed();
            left -= want;
        }
        // Later appends go to the end again.
        if (std::fseek(spill_.Get(), 0, SEEK_END) != 0) SpillFailure(errno);
    }
    if (!memory_.empty() && std::fwrite(memory_.data(), 1, memory_.size(), out) != memory_.size())
        throw writeFailed();
}

}  // namespace imaging
