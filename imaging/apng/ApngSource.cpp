#include "imaging/apng/ApngSource.h"

#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "imaging/apng/PngSignature.h"
#include "imaging/base/Error.h"
#include "imaging/files/PlatformFiles.h"
#include "imaging/png/PngCodec.h"

namespace imaging {
namespace {

// Reads size bytes the file had when it was measured; throws SourceChanged
// when it has no longer, ReadFailed with the system's reason.
void ReadMeasured(std::FILE* file, const std::filesystem::path& path, std::uint8_t* into, std::size_t size) {
    switch (ReadWhole(file, into, size)) {
        case ReadEnd::Whole:
            return;
        case ReadEnd::Short:
            throw ImagingError(Error(ErrorCode::SourceChanged, path));
        case ReadEnd::Failed:
            throw ImagingError(Error(ErrorCode::ReadFailed, path).System(errno));
    }
}

// Sides beyond this are refused before anything is allocated; the pixel count
// is bounded again by Bitmap's own cap.
constexpr std::uint32_t kMaxSide = 1u << 24;

std::uint32_t Load32(const std::uint8_t* p) {
    return std::uint32_t{p[0]} << 24 | std::uint32_t{p[1]} << 16 | std::uint32_t{p[2]} << 8 | p[3];
}
std::uint16_t Load16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] << 8 | p[1]); }
void Put32(std::uint8_t* p, std::uint32_t v) {
    p[0] = static_cast<std::uint8_t>(v >> 24);
    p[1] = static_cast<std::uint8_t>(v >> 16);
    p[2] = static_cast<std::uint8_t>(v >> 8);
    p[3] = static_cast<std::uint8_t>(v);
}

[[noreturn]] void Damaged(const std::filesystem::path& path, const char* what) {
    throw ImagingError(Error(ErrorCode::ReadFailed, path).Because(Error(ErrorCode::PngDamaged).Detail(what)));
}

// Appends size bytes. (Written out rather than with vector::insert, which GCC
// 12's optimiser takes for an overflow when the vector was just cleared.)
void Append(std::vector<std::uint8_t>& out, const std::uint8_t* data, std::size_t size) {
    if (size == 0) return;
    const std::size_t at = out.size();
    out.resize(at + size);
    std::memcpy(out.data() + at, data, size);
}

// Appends a chunk of type with the data given in pieces (length and CRC computed).
void AppendChunkHead(std::vector<std::uint8_t>& out, const char* type, std::uint32_t length) {
    std::uint8_t head[8];
    Put32(head, length);
    std::memcpy(head + 4, type, 4);
    Append(out, head, 8);
}
void AppendCrc(std::vector<std::uint8_t>& out, std::size_t chunkStart) {
    const std::uint8_t* typeAndData = out.data() + chunkStart + 4;
    const auto crc = static_cast<std::uint32_t>(
        crc32(0, typeAndData, static_cast<uInt>(out.size() - chunkStart - 4)));
    std::uint8_t tail[4];
    Put32(tail, crc);
    Append(out, tail, 4);
}
void AppendChunk(std::vector<std::uint8_t>& out, const char* type, const std::uint8_t* data, std::size_t size) {
    const std::size_t start = out.size();
    AppendChunkHead(out, type, static_cast<std::uint32_t>(size));
    Append(out, data, size);
    AppendCrc(out, start);
}

// a OVER b for one straight-alpha pixel, rounded to the nearest.
void BlendOver(const std::uint8_t* src, std::uint8_t* dst) {
    const unsigned sa = src[3];
    if (sa == 255) {
        std::memcpy(dst, src, 4);
        return;
    }
    if (sa == 0) return;
    const unsigned da = dst[3];
    const unsigned weight = da * (255 - sa);        // the destination's share, times 255
    const unsigned alpha255 = sa * 255 + weight;     // the result's alpha, times 255
    for (int c = 0; c < 3; ++c)
        dst[c] = static_cast<std::uint8_t>((src[c] * sa * 255 + dst[c] * weight + alpha255 / 2) / alpha255);
    dst[3] = static_cast<std::uint8_t>((alpha255 + 127) / 255);
}

}  // namespace

ApngSource::ApngSource(const std::filesystem::path& path) : path_(path) {
    OpenedForReading opened = OpenForReading(path);
    if (opened.notRegular) throw ImagingError(Error(ErrorCode::SpecialFile, path));
    if (!opened.file) throw ImagingError(Error(ErrorCode::CannotOpen, path).System(opened.error));
    file_ = std::move(opened.file);
    std::error_code sizeError;
    fileSize_ = std::filesystem::file_size(path, sizeError);
    if (sizeError) throw ImagingError(Error(ErrorCode::CannotOpen, path).System(sizeError));
    ReadChunks();
    canvas_ = Bitmap(width_, height_);
    Rewind();
}

void ApngSource::ReadChunks() {
    std::uint8_t signature[8];
    if (std::fread(signature, 1, 8, file_.get()) != 8 || std::memcmp(signature, kPngSignature, 8) != 0)
        throw ImagingError(Error(ErrorCode::ReadFailed, path_).Because(Error(ErrorCode::NotPng)));
    ChunkWalk walk;
    for (std::uint64_t at = 8; !walk.ended;) {
        std::uint8_t head[8];
        if (!SeekFile(file_.get(), at) || std::fread(head, 1, 8, file_.get()) != 8) break;  // cut short
        const std::uint32_t length = Load32(head);
        const char* type = reinterpret_cast<const char*>(head + 4);
        if (length > 0x7FFFFFFFu) Damaged(path_, "a chunk length is out of range");
        const std::uint64_t dataAt = at + 8;
        if (dataAt + length + 4 > fileSize_) break;  // cut short: what came before is kept
        const bool isHeader = std::memcmp(type, "IHDR", 4) == 0;
        if (!walk.haveHeader && !isHeader) Damaged(path_, "the first chunk is not IHDR");
        TakeChunk(type, length, dataAt, walk);
        at = dataAt + length + 4;
    }
    if (!walk.haveHeader)
        throw ImagingError(Error(ErrorCode::ReadFailed, path_).Because(Error(ErrorCode::PngTruncated)));
    SettleFrames(walk);
}

void ApngSource::TakeChunk(const char* type, std::uint32_t length, std::uint64_t dataAt, ChunkWalk& walk) {
    std::vector<std::uint8_t>& data = walk.data;
    const auto readData = [&](std::uint32_t most) {
        if (length > most) Damaged(path_, "a chunk is longer than its kind allows");
        data.resize(length);
        ReadMeasured(file_.get(), path_, data.data(), length);
    };
    const auto is = [type](const char* name) { return std::memcmp(type, name, 4) == 0; };
    if (is("IHDR")) {
        if (walk.haveHeader) Damaged(path_, "IHDR is given twice");
        readData(13);
        if (length != 13) Damaged(path_, "IHDR has the wrong length");
        TakeHeader(data.data());
        walk.haveHeader = true;
    } else if (is("PLTE")) {
        readData(768);
        palette_ = data;
    } else if (is("tRNS")) {
        readData(256);
        transparency_ = data;
    } else if (is("acTL")) {
        // The frame count it announces is not trusted: the frames are counted.
        if (!walk.sawImage) walk.animated = true;
    } else if (is("fcTL")) {
        readData(26);
        if (length != 26) Damaged(path_, "a frame control chunk has the wrong length");
        if (!walk.animated) return;
        if (!walk.sawImage) walk.frameBeforeImage = true;
        frames_.push_back(FrameControl(data.data()));
    } else if (is("IDAT")) {
        walk.sawImage = true;
        if (length > 0) walk.image.push_back({dataAt, length});
    } else if (is("fdAT")) {
        if (length < 4) Damaged(path_, "a frame data chunk is too short");
        // Data before any frame control chunk, or for the default image, belongs to no frame.
        if (!frames_.empty() && walk.sawImage && !(walk.frameBeforeImage && frames_.size() == 1) && length > 4)
            frames_.back().data.push_back({dataAt + 4, length - 4});
    } else if (is("IEND")) {
        walk.ended = true;
    }
}

void ApngSource::SettleFrames(ChunkWalk& walk) {
    if (!walk.animated || frames_.empty()) {
        // A still picture: the default image is the one frame.
        frames_.clear();
        FrameRecord still;
        still.rect = FrameRect{0, 0, width_, height_};
        still.data = std::move(walk.image);
        frames_.push_back(std::move(still));
    } else if (walk.frameBeforeImage) {
        frames_.front().data = std::move(walk.image);
    }
    // A frame without data (the file ends first) shows nothing new: it is left out.
    std::erase_if(frames_, [](const FrameRecord& f) { return f.data.empty(); });
    if (frames_.empty())
        throw ImagingError(Error(ErrorCode::ReadFailed, path_).Because(Error(ErrorCode::PngTruncated)));
}

void ApngSource::TakeHeader(const std::uint8_t* data) {
    std::memcpy(ihdr_, data, 13);
    const std::uint32_t w = Load32(ihdr_);
    const std::uint32_t h = Load32(ihdr_ + 4);
    const auto refuse = [this](ErrorCode why) {
        throw ImagingError(Error(ErrorCode::ReadFailed, path_).Because(Error(why)));
    };
    if (w == 0 || h == 0) refuse(ErrorCode::EmptyPicture);
    if (w > kMaxSide || h > kMaxSide) refuse(ErrorCode::PictureTooLarge);
    if (ihdr_[8] == 16) refuse(ErrorCode::SixteenBitSamples);
    width_ = static_cast<int>(w);
    height_ = static_cast<int>(h);
}

ApngSource::FrameRecord ApngSource::FrameControl(const std::uint8_t* data) const {
    FrameRecord frame;
    const std::uint32_t w = Load32(data + 4);
    const std::uint32_t h = Load32(data + 8);
    const std::uint32_t x = Load32(data + 12);
    const std::uint32_t y = Load32(data + 16);
    if (w == 0 || h == 0 || x > static_cast<std::uint32_t>(width_) || y > static_cast<std::uint32_t>(height_) ||
        w > static_cast<std::uint32_t>(width_) - x || h > static_cast<std::uint32_t>(height_) - y)
        Damaged(path_, "a frame's region is outside the screen");
    frame.rect = FrameRect{static_cast<int>(x), static_cast<int>(y), static_cast<int>(w), static_cast<int>(h)};
    frame.delayNumerator = Load16(data + 20);
    frame.delayDenominator = Load16(data + 22);
    // Unknown operations are read as the defaults.
    frame.dispose = data[24] <= kDisposePrevious ? data[24] : std::uint8_t{kDisposeNone};
    frame.blend = data[25] <= kBlendOver ? data[25] : std::uint8_t{kBlendSource};
    return frame;
}

FrameDuration ApngSource::Duration(std::uint32_t frame) const {
    if (frame >= frames_.size()) return {};
    const FrameRecord& f = frames_[frame];
    return {f.delayNumerator, f.delayDenominator};
}

void ApngSource::Rewind() {
    std::fill(canvas_.Data(), canvas_.Data() + canvas_.ByteSize(), std::uint8_t{0});
    next_ = 0;
    pendingDispose_ = kDisposeNone;
    pendingRect_ = {};
    saved_.clear();
}

void ApngSource::ComposeNext() {
    if (next_ >= frames_.size()) throw ImagingError(Error(ErrorCode::NoSuchFrame).Values(next_));
    const std::size_t stride = canvas_.Stride();
    const auto rowOf = [&](const FrameRect& r, int y) {
        return canvas_.Data() + static_cast<std::size_t>(r.top + y) * stride + static_cast<std::size_t>(r.left) * 4;
    };
    // What the frame before asked for once it had been shown.
    if (pendingDispose_ == kDisposeBackground) {
        for (int y = 0; y < pendingRect_.height; ++y)
            std::memset(rowOf(pendingRect_, y), 0, static_cast<std::size_t>(pendingRect_.width) * 4);
    } else if (pendingDispose_ == kDisposePrevious) {
        const std::size_t rowBytes = static_cast<std::size_t>(pendingRect_.width) * 4;
        for (int y = 0; y < pendingRect_.height; ++y)
            std::memcpy(rowOf(pendingRect_, y), saved_.data() + static_cast<std::size_t>(y) * rowBytes, rowBytes);
    }
    const FrameRecord& frame = frames_[next_];
    // The first frame has nothing before it to go back to: it clears instead.
    std::uint8_t dispose = frame.dispose;
    if (next_ == 0 && dispose == kDisposePrevious) dispose = kDisposeBackground;
    if (dispose == kDisposePrevious) {
        const std::size_t rowBytes = static_cast<std::size_t>(frame.rect.width) * 4;
        saved_.resize(rowBytes * static_cast<std::size_t>(frame.rect.height));
        for (int y = 0; y < frame.rect.height; ++y)
            std::memcpy(saved_.data() + static_cast<std::size_t>(y) * rowBytes, rowOf(frame.rect, y), rowBytes);
    }
    DecodeFrame(frame);
    Blend(frame);
    pendingDispose_ = dispose;
    pendingRect_ = frame.rect;
    ++next_;
}

void ApngSource::DecodeFrame(const FrameRecord& frame) {
    // The frame's data as a PNG of its own, which libpng reads like any other.
    pngBytes_.clear();
    Append(pngBytes_, kPngSignature, 8);
    std::uint8_t header[13];
    std::memcpy(header, ihdr_, 13);
    Put32(header, static_cast<std::uint32_t>(frame.rect.width));
    Put32(header + 4, static_cast<std::uint32_t>(frame.rect.height));
    AppendChunk(pngBytes_, "IHDR", header, 13);
    if (!palette_.empty()) AppendChunk(pngBytes_, "PLTE", palette_.data(), palette_.size());
    if (!transparency_.empty()) AppendChunk(pngBytes_, "tRNS", transparency_.data(), transparency_.size());
    std::uint64_t total = 0;
    for (const Piece& piece : frame.data) total += piece.length;
    if (total > 0x7FFFFFFFu) Damaged(path_, "a frame's data is too long");
    const std::size_t start = pngBytes_.size();
    AppendChunkHead(pngBytes_, "IDAT", static_cast<std::uint32_t>(total));
    for (const Piece& piece : frame.data) {
        const std::size_t at = pngBytes_.size();
        pngBytes_.resize(at + piece.length);
        if (!SeekFile(file_.get(), piece.offset)) throw ImagingError(Error(ErrorCode::ReadFailed, path_).System(errno));
        ReadMeasured(file_.get(), path_, pngBytes_.data() + at, piece.length);
    }
    AppendCrc(pngBytes_, start);
    AppendChunk(pngBytes_, "IEND", nullptr, 0);
    ReadPng(pngBytes_, framePixels_, path_);
    if (framePixels_.Width() != frame.rect.width || framePixels_.Height() != frame.rect.height)
        Damaged(path_, "a frame's picture has the wrong size");
}

void ApngSource::Blend(const FrameRecord& frame) {
    const std::size_t stride = canvas_.Stride();
    for (int y = 0; y < frame.rect.height; ++y) {
        std::uint8_t* to = canvas_.Data() + static_cast<std::size_t>(frame.rect.top + y) * stride +
                           static_cast<std::size_t>(frame.rect.left) * 4;
        const std::uint8_t* from = framePixels_.Row(y);
        if (frame.blend == kBlendSource) {
            std::memcpy(to, from, static_cast<std::size_t>(frame.rect.width) * 4);
            continue;
        }
        for (int x = 0; x < frame.rect.width; ++x) BlendOver(from + x * 4, to + x * 4);
    }
}

void ApngSource::SaveState(std::vector<std::uint8_t>& out) const {
    // next, pending dispose, its rectangle, the saved region, then the canvas.
    const std::uint32_t head[7] = {next_,
                                   pendingDispose_,
                                   static_cast<std::uint32_t>(pendingRect_.left),
                                   static_cast<std::uint32_t>(pendingRect_.top),
                                   static_cast<std::uint32_t>(pendingRect_.width),
                                   static_cast<std::uint32_t>(pendingRect_.height),
                                   static_cast<std::uint32_t>(saved_.size())};
    out.resize(sizeof head + saved_.size() + canvas_.ByteSize());
    std::memcpy(out.data(), head, sizeof head);
    if (!saved_.empty()) std::memcpy(out.data() + sizeof head, saved_.data(), saved_.size());
    std::memcpy(out.data() + sizeof head + saved_.size(), canvas_.Data(), canvas_.ByteSize());
}

void ApngSource::RestoreState(const std::vector<std::uint8_t>& state) {
    std::uint32_t head[7];
    if (state.size() < sizeof head) throw ImagingError(Error(ErrorCode::StoredFrameDamaged));
    std::memcpy(head, state.data(), sizeof head);
    if (state.size() != sizeof head + head[6] + canvas_.ByteSize()) throw ImagingError(Error(ErrorCode::StoredFrameDamaged));
    next_ = head[0];
    pendingDispose_ = static_cast<std::uint8_t>(head[1]);
    pendingRect_ = FrameRect{static_cast<int>(head[2]), static_cast<int>(head[3]), static_cast<int>(head[4]),
                             static_cast<int>(head[5])};
    saved_.assign(state.begin() + sizeof head, state.begin() + static_cast<std::ptrdiff_t>(sizeof head + head[6]));
    std::memcpy(canvas_.Data(), state.data() + sizeof head + head[6], canvas_.ByteSize());
}

}  // namespace imaging
