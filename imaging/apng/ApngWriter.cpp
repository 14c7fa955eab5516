#include "imaging/apng/ApngWriter.h"

#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <future>
#include <system_error>

#include "imaging/apng/PngSignature.h"
#include "imaging/base/Error.h"
#include "imaging/base/HelperThreads.h"
#include "imaging/png/PngCodec.h"

namespace imaging {
namespace {

// libdeflate's level 6: smaller than zlib's default in a third of its time;
// level 5 is a quarter faster but larger than zlib's.
constexpr int kCompressionLevel = 6;
// A frame whose rectangle copied (RGBA, as it is and as shown before) is at
// most this many bytes is compressed on a helper thread while the caller
// makes the next frames; at most so many frames are in flight, their
// copies at most so many bytes together. Frames are written in their order.
constexpr std::size_t kMostPendingFrameBytes = std::size_t{8} << 20;
constexpr std::size_t kMostPendingFrames = 8;
constexpr std::size_t kMostPendingBytes = std::size_t{32} << 20;
// Image data is split into chunks of at most this many bytes.
constexpr std::size_t kMostChunkData = std::size_t{1} << 20;
// Unchanged pixels are left out of a rectangle in runs of at least this many.
constexpr int kShortestLeftOutRun = 4;
// In tenths of the rectangle's pixels: the share left out from which that
// form is tried beside the rectangle as it is, and from which it is taken
// alone. Measured per frame on the benchmark corpus's video and long file
// (2,200 frames): with under 53% left out it never was the smaller, with
// more than 84% always.
constexpr std::uint64_t kLeftOutShareDenominator = 10;
constexpr std::uint64_t kLeastLeftOutShareTried = 5;
constexpr std::uint64_t kLeastLeftOutShareAlone = 9;

void Put32(std::uint8_t* p, std::uint32_t v) {
    p[0] = static_cast<std::uint8_t>(v >> 24);
    p[1] = static_cast<std::uint8_t>(v >> 16);
    p[2] = static_cast<std::uint8_t>(v >> 8);
    p[3] = static_cast<std::uint8_t>(v);
}
void Put16(std::uint8_t* p, std::uint32_t v) {
    p[0] = static_cast<std::uint8_t>(v >> 8);
    p[1] = static_cast<std::uint8_t>(v);
}

// Rows compared or copied between two looks at whether to go on.
constexpr int kRowsPerLook = 64;

// The smallest rectangle holding every pixel where a and b differ; empty
// when none. keepGoing is asked every few rows; false stops the work.
FrameRect Difference(const Bitmap& a, const Bitmap& b, const std::function<bool()>& keepGoing) {
    int top = -1;
    int bottom = -1;
    int left = a.Width();
    int right = -1;
    const std::size_t rowBytes = a.Stride();
    for (int y = 0; y < a.Height(); ++y) {
        if (y % kRowsPerLook == 0 && !keepGoing()) throw ImagingError(Error(ErrorCode::Cancelled));
        const std::uint8_t* p = a.Row(y);
        const std::uint8_t* q = b.Row(y);
        if (std::memcmp(p, q, rowBytes) == 0) continue;
        if (top < 0) top = y;
        bottom = y;
        int x = 0;
        while (x < left && std::memcmp(p + x * 4, q + x * 4, 4) == 0) ++x;
        left = std::min(left, x);
        int r = a.Width() - 1;
        while (r > right && std::memcmp(p + r * 4, q + r * 4, 4) == 0) --r;
        right = std::max(right, r);
    }
    if (top < 0) return {};
    return FrameRect{left, top, right - left + 1, bottom - top + 1};
}

// The end of the run of pixels from x on that p and q share.
int RunEnd(const std::uint8_t* p, const std::uint8_t* q, int x, int width) {
    // Eight pixels at a time while they all match.
    while (x + 8 <= width && std::memcmp(p + x * 4, q + x * 4, 32) == 0) x += 8;
    while (x < width && std::memcmp(p + x * 4, q + x * 4, 4) == 0) ++x;
    return x;
}

}  // namespace

ApngWriter::ApngWriter(std::FILE* file, std::filesystem::path name, int width, int height,
                       std::uint32_t frameCount, const FrameColours& colours)
    : file_(file), name_(std::move(name)), width_(width), height_(height), frameCount_(frameCount) {
    ChooseLayout(colours);
    Write(kPngSignature, sizeof kPngSignature);
    std::uint8_t header[13] = {};
    Put32(header, static_cast<std::uint32_t>(width));
    Put32(header + 4, static_cast<std::uint32_t>(height));
    header[8] = static_cast<std::uint8_t>(layout_.bitDepth);
    header[9] = static_cast<std::uint8_t>(layout_.colourType);
    Chunk("IHDR", header, sizeof header);
    std::uint8_t control[8] = {};
    Put32(control, frameCount);
    Put32(control + 4, 0);  // plays: forever
    Chunk("acTL", control, sizeof control);
    if (layout_.colourType == 3) WritePalette();
}

void ApngWriter::ChooseLayout(const FrameColours& colours) {
    // One byte a sample: packing an index or a grey level into fewer bits
    // would be smaller still, but ffmpeg composes animations of packed
    // samples wrongly.
    if (colours.allGrey && !colours.anyTransparent) {
        layout_ = PngSampleLayout{0, 8, 0};
        return;
    }
    std::vector<Pixel> entries = colours.colours;
    if (!entries.empty()) {
        // Entries that are not opaque go first: tRNS then lists only them.
        std::stable_partition(entries.begin(), entries.end(),
                              [](Pixel p) { return Channels(p).a != 255; });
        const auto clear = std::find_if(entries.begin(), entries.end(), [](Pixel p) { return Channels(p).a == 0; });
        if (clear != entries.end()) {
            leftOut_ = *clear;
        } else if (entries.size() < 256) {
            // An entry for pixels left out.
            entries.insert(entries.begin(), Pixel{0});
            leftOut_ = Pixel{0};
        }
        palette_.Clear();
        for (const Pixel p : entries) palette_.Add(p);
        layout_ = PngSampleLayout{3, 8, static_cast<int>(entries.size())};
        return;
    }
    layout_ = colours.allGrey ? PngSampleLayout{4, 8, 0} : PngSampleLayout{colours.anyTransparent ? 6 : 2, 8, 0};
    if (colours.anyTransparent) leftOut_ = Pixel{0};
}

void ApngWriter::WritePalette() {
    const int entries = palette_.Count();
    std::vector<std::uint8_t> plte(static_cast<std::size_t>(entries) * 3);
    std::vector<std::uint8_t> alphas;
    for (int i = 0; i < entries; ++i) {
        const Rgba c = Channels(palette_.Colours()[i]);
        plte[static_cast<std::size_t>(i) * 3] = c.r;
        plte[static_cast<std::size_t>(i) * 3 + 1] = c.g;
        plte[static_cast<std::size_t>(i) * 3 + 2] = c.b;
        if (c.a != 255) alphas.push_back(c.a);
    }
    Chunk("PLTE", plte.data(), plte.size());
    if (!alphas.empty()) Chunk("tRNS", alphas.data(), alphas.size());
}

struct ApngWriter::PendingFrame {
    FrameRect rect;
    FrameDuration duration;
    bool first = false;
    std::vector<std::uint8_t> shown;   // the rectangle's pixels, RGBA, rows together
    std::vector<std::uint8_t> before;  // what was shown there
    std::vector<std::uint8_t> data;
    bool over = false;
    std::size_t bytes = 0;  // held by the copies
    std::atomic<bool> stop{false};
    std::future<void> done;
};

ApngWriter::~ApngWriter() { StopPending(); }

std::unique_ptr<ApngWriter::PendingFrame> ApngWriter::TakePending(const FrameRect& rect, FrameDuration duration,
                                                                  bool first) {
    std::unique_ptr<PendingFrame> next;
    if (spare_.empty()) {
        next = std::make_unique<PendingFrame>();
    } else {
        next = std::move(spare_.back());
        spare_.pop_back();
        spareBytes_ -= next->bytes;
        next->stop = false;
    }
    next->rect = rect;
    next->duration = duration;
    next->first = first;
    return next;
}

void ApngWriter::Add(const Bitmap& frame, FrameDuration duration) {
    if (frame.Width() != width_ || frame.Height() != height_)
        throw ImagingError(Error(ErrorCode::FrameSizeMismatch).Values(width_, height_, frame.Width(), frame.Height()));
    if (added_ >= frameCount_) throw ImagingError(Error(ErrorCode::InvalidSettings));
    const auto keepGoing = [this] { return KeepGoing(); };
    const bool first = added_ == 0;
    // The first frame is the default image, whole.
    FrameRect rect{0, 0, width_, height_};
    if (first) {
        previous_ = Bitmap(width_, height_);
    } else {
        rect = Difference(frame, previous_, keepGoing);
        // An unchanged frame still needs an image: one pixel, as it is.
        if (rect.Empty()) rect = FrameRect{0, 0, 1, 1};
    }
    const auto rectRows = [&rect](const Bitmap& b) {
        return RectRows{b.Row(rect.top) + static_cast<std::size_t>(rect.left) * 4, b.Stride()};
    };
    const std::size_t rowBytes = static_cast<std::size_t>(rect.width) * 4;
    const std::size_t copyBytes = rowBytes * static_cast<std::size_t>(rect.height) * (first ? 1 : 2);
    WriteDone();
    HelperThreadSlot slot;
    if (copyBytes <= kMostPendingFrameBytes) {
        while (!pending_.empty() &&
               (pending_.size() >= kMostPendingFrames || pendingBytes_ + copyBytes > kMostPendingBytes))
            WriteOldest();
        slot = HelperThreadSlot::TryTake();
    }
    bool queued = false;
    if (!slot && !pending_.empty() && copyBytes <= kMostPendingFrameBytes) {
        // Every helper is busy with frames before this one: it is compressed
        // here meanwhile (so that a machine of two cores keeps both at work)
        // and waits behind them to be written.
        std::unique_ptr<PendingFrame> next = TakePending(rect, duration, first);
        next->bytes = next->shown.capacity() + next->before.capacity();
        EncodeFrame(rectRows(frame), first ? RectRows{} : rectRows(previous_), rect, first, keepGoing, next->data,
                    next->over);
        std::promise<void> ready;
        ready.set_value();
        next->done = ready.get_future();
        pendingBytes_ += next->bytes;
        pending_.push_back(std::move(next));
        queued = true;
    }
    if (slot) {
        std::unique_ptr<PendingFrame> next = TakePending(rect, duration, first);
        next->shown.resize(rowBytes * static_cast<std::size_t>(rect.height));
        next->before.resize(first ? 0 : next->shown.size());
        next->bytes = next->shown.capacity() + next->before.capacity();
        for (int y = 0; y < rect.height; ++y) {
            if (y % kRowsPerLook == 0 && !KeepGoing()) throw ImagingError(Error(ErrorCode::Cancelled));
            const std::size_t at = static_cast<std::size_t>(y) * rowBytes;
            std::memcpy(next->shown.data() + at, rectRows(frame).Row(y), rowBytes);
            if (!first) std::memcpy(next->before.data() + at, rectRows(previous_).Row(y), rowBytes);
        }
        PendingFrame& job = *next;
        try {
            job.done = std::async(std::launch::async, [this, &job, held = std::move(slot)]() mutable {
                // The share is given back as soon as the work ends.
                const HelperThreadSlot mine = std::move(held);
                const RectRows shown{job.shown.data(), static_cast<std::size_t>(job.rect.width) * 4};
                const RectRows before{job.before.data(), shown.stride};
                EncodeFrame(shown, before, job.rect, job.first, [&job] { return !job.stop.load(); }, job.data,
                            job.over);
            });
            pendingBytes_ += job.bytes;
            pending_.push_back(std::move(next));
            queued = true;
        } catch (const std::system_error&) {
        }
    }
    if (!queued) {
        // Compressed here, after the frames before it.
        while (!pending_.empty()) WriteOldest();
        std::vector<std::uint8_t> data;
        bool over = false;
        EncodeFrame(rectRows(frame), first ? RectRows{} : rectRows(previous_), rect, first, keepGoing, data, over);
        WriteFrame(rect, duration, over, data);
    }
    // What is shown now differs from what was shown only in the rectangle.
    for (int y = 0; y < rect.height; ++y) {
        if (y % kRowsPerLook == 0 && !KeepGoing()) throw ImagingError(Error(ErrorCode::Cancelled));
        std::memcpy(previous_.Row(rect.top + y) + static_cast<std::size_t>(rect.left) * 4,
                    frame.Row(rect.top + y) + static_cast<std::size_t>(rect.left) * 4, rowBytes);
    }
    ++added_;
}

void ApngWriter::StopPending() {
    for (const auto& job : pending_) job->stop = true;
    for (const auto& job : pending_)
        if (job->done.valid()) job->done.wait();
    pending_.clear();
    pendingBytes_ = 0;
}

void ApngWriter::WriteOldest() {
    PendingFrame& job = *pending_.front();
    try {
        WaitForHelper(job.done, [this] { return KeepGoing(); });
    } catch (...) {
        StopPending();
        throw;
    }
    WriteFrame(job.rect, job.duration, job.over, job.data);
    pendingBytes_ -= job.bytes;
    if (spareBytes_ + job.bytes + pendingBytes_ <= kMostPendingBytes) {
        spareBytes_ += job.bytes;
        spare_.push_back(std::move(pending_.front()));
    }
    pending_.pop_front();
}

void ApngWriter::WriteDone() {
    while (!pending_.empty() &&
           pending_.front()->done.wait_for(std::chrono::seconds(0)) == std::future_status::ready)
        WriteOldest();
}

void ApngWriter::WriteFrame(const FrameRect& rect, FrameDuration duration, bool over,
                            const std::vector<std::uint8_t>& data) {
    WriteControl(rect, duration, over);
    WriteImageData(data);
    ++framesWritten_;
}

void ApngWriter::EncodeFrame(const RectRows& shown, const RectRows& before, const FrameRect& rect, bool first,
                             const std::function<bool()>& keepGoing, std::vector<std::uint8_t>& data,
                             bool& over) const {
    over = false;
    // Which of the two is smaller follows from the share of pixels left out
    // (they become long runs of one value): only a share in between is
    // compressed both ways.
    std::uint64_t leftOutPixels = 0;
    if (!first && CanLeaveOut(shown, rect, keepGoing)) leftOutPixels = LeftOutPixels(shown, before, rect, keepGoing);
    const std::uint64_t pixels = static_cast<std::uint64_t>(rect.width) * static_cast<std::uint64_t>(rect.height);
    if (leftOutPixels == 0 || leftOutPixels * kLeftOutShareDenominator < pixels * kLeastLeftOutShareTried) {
        data = Encode(shown, before, rect, false, keepGoing);
        return;
    }
    if (leftOutPixels * kLeftOutShareDenominator >= pixels * kLeastLeftOutShareAlone) {
        data = Encode(shown, before, rect, true, keepGoing);
        over = true;
        return;
    }
    // The two are independent: a helper thread encodes the one with pixels
    // left out, told to stop through stop, while this thread asks whether
    // to go on until both are done.
    std::vector<std::uint8_t> leftOut;
    const auto encodeLeftOut = [&](const std::function<bool()>& goOn) {
        leftOut = Encode(shown, before, rect, true, goOn);
    };
    std::atomic<bool> stop{false};
    std::future<void> other;
    if (HelperThreadSlot slot = HelperThreadSlot::TryTake()) {
        try {
            other = std::async(std::launch::async, [&, held = std::move(slot)] {
                encodeLeftOut([&stop] { return !stop.load(); });
            });
        } catch (const std::system_error&) {
        }
    }
    if (!other.valid()) {
        data = Encode(shown, before, rect, false, keepGoing);
        encodeLeftOut(keepGoing);
    } else {
        // Declared after the future: set before its destructor waits for the thread.
        struct StopOnLeaving {
            std::atomic<bool>& stop;
            ~StopOnLeaving() { stop = true; }
        } stopOnLeaving{stop};
        data = Encode(shown, before, rect, false, keepGoing);
        WaitForHelper(other, keepGoing);
    }
    if (leftOut.size() < data.size()) {
        data = std::move(leftOut);
        over = true;
    }
}

bool ApngWriter::CanLeaveOut(const RectRows& shown, const FrameRect& rect,
                             const std::function<bool()>& keepGoing) const {
    // Pixels can be left out of a rectangle drawn over what is shown only
    // when every pixel of it is opaque (then each reader shows the same) and
    // the form has a fully transparent pixel.
    if (!leftOut_) return false;
    for (int y = 0; y < rect.height; ++y) {
        if (y % kRowsPerLook == 0 && !keepGoing()) throw ImagingError(Error(ErrorCode::Cancelled));
        const std::uint8_t* p = shown.Row(y);
        for (int x = 0; x < rect.width; ++x)
            if (p[x * 4 + 3] != 255) return false;
    }
    return true;
}

void ApngWriter::ToSamples(const std::uint8_t* rgba, int count, std::uint8_t* out) const {
    switch (layout_.colourType) {
        case 0:
            for (int x = 0; x < count; ++x, rgba += 4) *out++ = rgba[0];
            return;
        case 4:
            for (int x = 0; x < count; ++x, rgba += 4) {
                *out++ = rgba[0];
                *out++ = rgba[3];
            }
            return;
        case 2:
            for (int x = 0; x < count; ++x, rgba += 4) {
                *out++ = rgba[0];
                *out++ = rgba[1];
                *out++ = rgba[2];
            }
            return;
        case 6:
            std::memcpy(out, rgba, static_cast<std::size_t>(count) * 4);
            return;
        default: break;
    }
    for (int x = 0; x < count; ++x, rgba += 4) {
        const int entry = palette_.Find(LoadPixel(rgba));
        // The survey saw every colour; one it missed cannot be written exactly.
        if (entry < 0) throw ImagingError(Error(ErrorCode::InvalidSettings));
        *out++ = static_cast<std::uint8_t>(entry);
    }
}

std::uint64_t ApngWriter::LeftOutPixels(const RectRows& shown, const RectRows& before, const FrameRect& rect,
                                        const std::function<bool()>& keepGoing) const {
    std::uint64_t count = 0;
    for (int y = 0; y < rect.height; ++y) {
        if (y % kRowsPerLook == 0 && !keepGoing()) throw ImagingError(Error(ErrorCode::Cancelled));
        const std::uint8_t* p = shown.Row(y);
        const std::uint8_t* q = before.Row(y);
        // Without branches: changes fall where they will (dithering), which
        // no branch predictor follows.
        std::uint64_t run = 0;  // unchanged pixels up to x
        for (int x = 0; x < rect.width; ++x) {
            std::uint32_t a;
            std::uint32_t b;
            std::memcpy(&a, p + x * 4, 4);
            std::memcpy(&b, q + x * 4, 4);
            const std::uint64_t same = a == b ? 1 : 0;
            count += (1 - same) * (run >= kShortestLeftOutRun ? run : 0);
            run = same * (run + 1);
        }
        if (run >= kShortestLeftOutRun) count += run;
    }
    return count;
}

void ApngWriter::LeaveOutUnchanged(const std::uint8_t* p, const std::uint8_t* q, int width,
                                   std::uint8_t* out) const {
    // Only runs of unchanged pixels are left out: one here and there would
    // break the picture's own patterns, which compress better.
    const std::size_t pixelBytes = static_cast<std::size_t>(layout_.PixelBytes());
    std::uint8_t clear[4];
    StorePixel(clear, *leftOut_);
    std::uint8_t clearSample[4];
    ToSamples(clear, 1, clearSample);
    for (int x = 0; x < width;) {
        const int end = RunEnd(p, q, x, width);
        if (end - x >= kShortestLeftOutRun) {
            for (int k = x; k < end; ++k)
                std::memcpy(out + static_cast<std::size_t>(k) * pixelBytes, clearSample, pixelBytes);
        }
        x = end == x ? x + 1 : end;
    }
}

void ApngWriter::WriteControl(const FrameRect& rect, FrameDuration duration, bool over) {
    // A delay that does not fit 16 bits is brought to hundredths, then capped.
    std::uint32_t numerator = duration.numerator;
    std::uint32_t denominator = duration.denominator;
    if (numerator > 0xFFFF || denominator > 0xFFFF) {
        const std::uint64_t hundredths =
            denominator == 0 ? numerator : (std::uint64_t{numerator} * 100 + denominator / 2) / denominator;
        numerator = static_cast<std::uint32_t>(std::min<std::uint64_t>(hundredths, 0xFFFF));
        denominator = 100;
    }
    std::uint8_t control[26] = {};
    Put32(control, sequence_++);
    Put32(control + 4, static_cast<std::uint32_t>(rect.width));
    Put32(control + 8, static_cast<std::uint32_t>(rect.height));
    Put32(control + 12, static_cast<std::uint32_t>(rect.left));
    Put32(control + 16, static_cast<std::uint32_t>(rect.top));
    Put16(control + 20, numerator);
    Put16(control + 22, denominator);
    control[24] = 0;             // dispose: none
    control[25] = over ? 1 : 0;  // blend: over or source
    Chunk("fcTL", control, sizeof control);
}

std::vector<std::uint8_t> ApngWriter::Encode(const RectRows& shown, const RectRows& before, const FrameRect& rect,
                                             bool leaveOut, const std::function<bool()>& keepGoing) const {
    if (layout_.colourType == 6 && !leaveOut)
        return EncodePngImageData(shown.at, rect.width, rect.height, shown.stride, layout_, kCompressionLevel,
                                  keepGoing);
    // Each row as the form stores it, one byte a sample, made as asked.
    std::vector<std::uint8_t> row(static_cast<std::size_t>(rect.width) *
                                  static_cast<std::size_t>(layout_.PixelBytes()));
    const auto formRow = [&](int y) -> const std::uint8_t* {
        ToSamples(shown.Row(y), rect.width, row.data());
        if (leaveOut) LeaveOutUnchanged(shown.Row(y), before.Row(y), rect.width, row.data());
        return row.data();
    };
    return EncodePngImageData(formRow, rect.width, rect.height, layout_, kCompressionLevel, keepGoing);
}

void ApngWriter::WriteImageData(const std::vector<std::uint8_t>& data) {
    // The default image's data goes in IDAT, every later frame's in fdAT
    // with its sequence number.
    for (std::size_t at = 0; at < data.size() || at == 0; at += kMostChunkData) {
        const std::size_t size = std::min(kMostChunkData, data.size() - at);
        if (framesWritten_ == 0) {
            Chunk("IDAT", data.data() + at, size);
        } else {
            chunk_.resize(4 + size);
            Put32(chunk_.data(), sequence_++);
            std::memcpy(chunk_.data() + 4, data.data() + at, size);
            Chunk("fdAT", chunk_.data(), chunk_.size());
        }
        if (data.empty()) break;
    }
}

void ApngWriter::Finish() {
    if (added_ != frameCount_) throw ImagingError(Error(ErrorCode::SaveWithoutFrames));
    while (!pending_.empty()) WriteOldest();
    Chunk("IEND", nullptr, 0);
}

void ApngWriter::Chunk(const char* type, const std::uint8_t* data, std::size_t size) {
    std::uint8_t head[8];
    Put32(head, static_cast<std::uint32_t>(size));
    std::memcpy(head + 4, type, 4);
    uLong crc = crc32(0, head + 4, 4);
    if (size > 0) crc = crc32(crc, data, static_cast<uInt>(size));
    std::uint8_t tail[4];
    Put32(tail, static_cast<std::uint32_t>(crc));
    Write(head, 8);
    if (size > 0) Write(data, size);
    Write(tail, 4);
}

void ApngWriter::Write(const std::uint8_t* data, std::size_t size) {
    if (std::fwrite(data, 1, size, file_) != size)
        throw ImagingError(Error(ErrorCode::WriteFailed, name_).System(errno));
    written_ += size;
}

}  // namespace imaging
