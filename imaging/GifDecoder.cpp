// The frame decoder. One pass indexes the file; frames are then composed on
// demand in blocks of B = ceil(sqrt(N)) frames:
//
//   checkpoint k  = the canvas before frame k*B (packed), made the first time
//                   the decoder passes there; checkpoint 0 is the empty canvas.
//   block k       = frames k*B .. k*B+B-1, decoded forward from checkpoint k
//                   and kept packed for handing out in any order.
//
// Walking from the last frame to the first costs one forward pass to reach
// the last block (making every checkpoint on the way) and then one decode per
// frame of each earlier block: under 2N frame decodes, with about 2*sqrt(N)
// packed canvases in memory. While that first pass goes on, the blocks just
// before the requested one are kept too as far as a memory budget allows, so
// a file whose packed frames fit is decoded only once.
#include "GifDecoder.h"

#include <algorithm>
#include <cmath>
#include <exception>
#include <new>

#include "EncoderRegistry.h"
#include "GifByteReader.h"
#include "GifCanvas.h"
#include "GifIndex.h"
#include "LzwDecoder.h"
#include "PackedCanvas.h"
#include "PngCodec.h"
#include "SpillFile.h"

namespace imaging {

namespace {

// Sub-blocks decoded between two looks at the progress clock.
constexpr unsigned kBlocksPerTick = 32;

// Images up to this many pixels are always decoded into a buffer of their own.
constexpr std::uint64_t kWholeImageFloor = std::uint64_t{1} << 22;

// Memory for packed canvases: two thirds for frames kept for handing out
// (the requested block is always kept; what of it does not fit goes to a
// temporary file), one third for checkpoints (later ones go to a file).
constexpr std::size_t kDefaultBudget = std::size_t{96} << 20;

std::uint32_t BlockSizeFor(std::size_t frames) {
    auto size = static_cast<std::uint32_t>(std::ceil(std::sqrt(static_cast<double>(frames))));
    return std::max<std::uint32_t>(size, 1);
}

}  // namespace

struct GifDecoder::Impl {
    std::string reason;
    bool hasImage = false;
    bool released = false;
    GifIndex index;
    GifByteReader reader;
    ProgressCallback progress;
    std::uint64_t decodes = 0;

    Bitmap active;
    bool activeTransparent = false;

    GifCanvas canvas;  // the canvas before frame liveNext, when liveValid
    std::uint32_t liveNext = 0;
    bool liveValid = false;
    LzwDecoder lzw;
    GifColourTable local;
    std::vector<std::uint8_t> frameBuffer;  // one image's pixels as decoded
    std::vector<std::uint8_t> scratch;

    std::uint32_t blockSize = 1;
    std::vector<PackedCanvas> checkpoints;  // [k]: the canvas before frame k*blockSize

    std::size_t keptBudget = kDefaultBudget / 3 * 2;
    std::size_t checkpointBudget = kDefaultBudget / 3;
    std::size_t checkpointBytes = 0;
    SpillFile checkpointSpill;

    struct KeptBlock {
        std::uint32_t block = 0;
        std::vector<PackedCanvas> frames;
        std::size_t bytes = 0;
        bool spilled = false;  // some frames live in blockSpill
    };
    std::vector<KeptBlock> kept;
    std::size_t keptBytes = 0;
    SpillFile blockSpill;
    std::uint64_t packedBytes = 0;  // all packing so far, for estimating what a block will take
    std::uint64_t packedCount = 0;

    void Open(const std::filesystem::path& path);
    bool DrawFrame(std::uint32_t frame, DecodeProgress& clock);
    PackedCanvas Pack();
    bool Step(DecodeProgress& clock, KeptBlock* keep);
    const KeptBlock* FindKept(std::uint32_t block) const;
    bool WorthKeeping(std::uint32_t block, std::uint32_t target) const;
    bool EvictLowest(std::uint32_t target);
    bool FitKept(KeptBlock& fresh, std::uint32_t target);
    Status LoadBlock(std::uint32_t block);
    void DropFrames();
    void Drop();
};

void GifDecoder::Impl::Open(const std::filesystem::path& path) {
    if (!reader.Open(path, reason)) return;
    DecodeProgress clock(&progress);
    reason = IndexGif(reader, index, clock);
    if (!reason.empty()) {
        index = GifIndex{};
        reader.Close();
        return;
    }
    canvas.Init(index.width, index.height, index.global);
    liveNext = 0;
    liveValid = true;
    blockSize = BlockSizeFor(index.frames.size());
    checkpoints.resize((index.frames.size() + blockSize - 1) / blockSize);
    hasImage = true;
}

void GifDecoder::Impl::DropFrames() {
    canvas = GifCanvas{};
    liveValid = false;
    checkpoints.clear();
    checkpoints.shrink_to_fit();
    kept.clear();
    kept.shrink_to_fit();
    keptBytes = 0;
    checkpointBytes = 0;
    checkpointSpill.Close();
    blockSpill.Close();
    frameBuffer = {};
    scratch = {};
}

void GifDecoder::Impl::Drop() {
    DropFrames();
    hasImage = false;
    index = GifIndex{};
    reader.Close();
}

// Draws one frame onto the canvas (which holds the canvas before it). False
// only when the progress callback asked to stop.
bool GifDecoder::Impl::DrawFrame(std::uint32_t frame, DecodeProgress& clock) {
    ++decodes;
    const GifFrameRecord& record = index.frames[frame];
    GifImageHeader image;
    image.left = record.left;
    image.top = record.top;
    image.width = record.width;
    image.height = record.height;
    if (record.Blank()) {
        canvas.BeginFrame(record, image, nullptr);
        return clock.Tick();
    }
    // The index read this header already; failing now means the file changed
    // under us, and the frame is left empty.
    if (!reader.Seek(record.offset) || !ReadImageHeader(reader, image, local)) {
        canvas.BeginFrame(record, image, nullptr);
        return clock.Tick();
    }
    const GifColourTable* table = local.count > 0 ? &local : index.global.count > 0 ? &index.global : nullptr;
    if (!canvas.BeginFrame(record, image, table)) return clock.Tick();

    std::uint8_t codeSize = 0;
    // Browsers refuse code sizes above 11 (12-bit codes could not hold the
    // clear code's followers); the frame stays empty.
    if (!reader.ReadByte(codeSize) || codeSize > 11) return clock.Tick();
    // Nearly every image fits a buffer of its own size; one that is larger
    // than the screen and this floor goes through the chunked decoder.
    const std::uint64_t pixels = std::uint64_t{image.width} * image.height;
    const bool whole = pixels <= std::max<std::uint64_t>(canvas.PixelCount(), kWholeImageFloor);
    if (whole) {
        if (frameBuffer.size() < pixels + LzwDecoder::kSlack) frameBuffer.resize(pixels + LzwDecoder::kSlack);
        lzw.Reset(codeSize, frameBuffer.data(), static_cast<std::size_t>(pixels));
    } else {
        lzw.Reset(codeSize);
    }
    unsigned blocks = 0;
    while (!lzw.Done()) {
        std::uint8_t size = 0;
        if (!reader.ReadByte(size) || size == 0) break;
        std::size_t available = 0;
        const std::uint8_t* data = reader.Peek(size, available);
        if (whole)
            lzw.Feed(data, available);
        else
            lzw.Feed(data, available, canvas);
        reader.Consume(available);
        if (available < size) break;  // the file ends inside this sub-block
        if (++blocks % kBlocksPerTick == 0 && !clock.Tick()) return false;
    }
    if (whole)
        canvas(frameBuffer.data(), lzw.Produced());
    else
        lzw.Flush(canvas);
    return clock.Tick();
}

PackedCanvas GifDecoder::Impl::Pack() {
    PackedCanvas packed = PackedCanvas::Pack(canvas, scratch);
    packedBytes += packed.ByteSize();
    ++packedCount;
    return packed;
}

// Composes the frame after the live canvas, keeps it packed when asked, and
// moves on to the canvas the next frame is drawn on.
bool GifDecoder::Impl::Step(DecodeProgress& clock, KeptBlock* keep) {
    const std::uint32_t frame = liveNext;
    if (!DrawFrame(frame, clock)) return false;
    if (keep != nullptr) {
        keep->frames.push_back(Pack());
        keep->bytes += keep->frames.back().ByteSize();
    }
    canvas.EndFrame();
    liveNext = frame + 1;
    if (liveNext % blockSize == 0 && liveNext < index.frames.size()) {
        PackedCanvas& checkpoint = checkpoints[liveNext / blockSize];
        if (checkpoint.Empty()) {
            checkpoint = Pack();
            if (checkpointBytes + checkpoint.ByteSize() <= checkpointBudget ||
                !checkpoint.SpillTo(checkpointSpill))
                checkpointBytes += checkpoint.ByteSize();
        }
    }
    return true;
}

const GifDecoder::Impl::KeptBlock* GifDecoder::Impl::FindKept(std::uint32_t block) const {
    for (const KeptBlock& k : kept)
        if (k.block == block) return &k;
    return nullptr;
}

// Whether the frames from this block up to the end of the target block are
// likely to fit the budget, judged by the size of the canvases packed so far.
bool GifDecoder::Impl::WorthKeeping(std::uint32_t block, std::uint32_t target) const {
    const std::uint64_t frames =
        std::min<std::uint64_t>(index.frames.size(), std::uint64_t{target + 1} * blockSize) -
        std::uint64_t{block} * blockSize;
    const std::uint64_t perFrame =
        packedCount > 0 ? packedBytes / packedCount : std::uint64_t{2} * canvas.PixelCount();
    return frames * perFrame <= keptBudget;
}

// Gives up the lowest kept block other than the target: a backward walk
// needs it last, a forward walk has passed it.
bool GifDecoder::Impl::EvictLowest(std::uint32_t target) {
    auto lowest = kept.end();
    for (auto it = kept.begin(); it != kept.end(); ++it)
        if (it->block != target && (lowest == kept.end() || it->block < lowest->block)) lowest = it;
    if (lowest == kept.end()) return false;
    keptBytes -= lowest->bytes;
    kept.erase(lowest);
    return true;
}

// Keeps the block being filled within the budget after its latest frame:
// lower blocks go first; then the target block spills that frame to the
// temporary file, and any other block is no longer kept (false).
bool GifDecoder::Impl::FitKept(KeptBlock& fresh, std::uint32_t target) {
    while (keptBytes + fresh.bytes > keptBudget && EvictLowest(target)) {
    }
    if (keptBytes + fresh.bytes <= keptBudget) return true;
    if (fresh.block != target) return false;
    PackedCanvas& last = fresh.frames.back();
    const std::size_t before = last.ByteSize();
    if (last.SpillTo(blockSpill)) {
        fresh.bytes = fresh.bytes - before + last.ByteSize();
        fresh.spilled = true;
    }
    return true;
}

Status GifDecoder::Impl::LoadBlock(std::uint32_t block) {
    const std::uint32_t first = block * blockSize;
    const auto last = static_cast<std::uint32_t>(
        std::min<std::size_t>(index.frames.size(), static_cast<std::size_t>(first) + blockSize));
    // Start from the nearest known canvas at or before the block: the latest
    // checkpoint, or the live canvas when it is further on.
    std::uint32_t nearest = block;
    while (nearest > 0 && checkpoints[nearest].Empty()) --nearest;
    if (!liveValid || liveNext > first || liveNext < nearest * blockSize) {
        if (nearest == 0)
            canvas.Clear();
        else
            checkpoints[nearest].Unpack(canvas);
        liveNext = nearest * blockSize;
        liveValid = true;
    }

    // Frames of an earlier target that went to the temporary file are
    // dropped, so the file can start over.
    for (auto it = kept.begin(); it != kept.end();) {
        if (it->spilled) {
            keptBytes -= it->bytes;
            it = kept.erase(it);
        } else {
            ++it;
        }
    }
    blockSpill.Rewind(0);

    DecodeProgress clock(&progress);
    while (liveNext < last) {
        // The live canvas always stands at the start of a block here.
        const std::uint32_t current = liveNext / blockSize;
        const auto end = static_cast<std::uint32_t>(
            std::min<std::size_t>(index.frames.size(), static_cast<std::size_t>(liveNext) + blockSize));
        bool keep = current == block || (FindKept(current) == nullptr && WorthKeeping(current, block));
        KeptBlock fresh;
        fresh.block = current;
        if (keep) fresh.frames.reserve(end - liveNext);
        while (liveNext < end) {
            if (!Step(clock, keep ? &fresh : nullptr)) {
                liveValid = false;
                return Status::Aborted;
            }
            if (keep && !FitKept(fresh, block)) {
                keep = false;
                fresh = KeptBlock{};
            }
        }
        if (keep) {
            keptBytes += fresh.bytes;
            kept.push_back(std::move(fresh));
        }
    }
    return Status::Ok;
}

GifDecoder::GifDecoder() : impl_(std::make_unique<Impl>()) {}

GifDecoder::GifDecoder(const std::filesystem::path& path, ProgressCallback progress)
    : impl_(std::make_unique<Impl>()) {
    impl_->progress = std::move(progress);
    try {
        impl_->Open(path);
    } catch (const std::bad_alloc&) {
        impl_->Drop();
        impl_->reason = "out of memory";
    } catch (const std::exception& error) {
        impl_->Drop();
        impl_->reason = error.what();
    }
}

GifDecoder::~GifDecoder() = default;
GifDecoder::GifDecoder(GifDecoder&&) noexcept = default;
GifDecoder& GifDecoder::operator=(GifDecoder&&) noexcept = default;

bool GifDecoder::HasImage() const { return impl_ && impl_->hasImage; }

const std::string& GifDecoder::ErrorReason() const {
    static const std::string none;
    return impl_ ? impl_->reason : none;
}

int GifDecoder::Width() const { return HasImage() ? impl_->index.width : 0; }
int GifDecoder::Height() const { return HasImage() ? impl_->index.height : 0; }

unsigned GifDecoder::GetFrameDimensionsCount() const { return HasImage() ? 1 : 0; }

Status GifDecoder::GetFrameDimensionsList(Guid* list, unsigned count) const {
    if (!HasImage()) return Status::NoImage;
    if (list == nullptr || count != 1) return Status::InvalidParameter;
    list[0] = FrameDimensionTime;
    return Status::Ok;
}

std::uint32_t GifDecoder::GetFrameCount(const Guid& dimension) const {
    if (!HasImage() || dimension != FrameDimensionTime) return 0;
    return static_cast<std::uint32_t>(impl_->index.frames.size());
}

Status GifDecoder::SelectActiveFrame(const Guid& dimension, std::uint32_t index) {
    if (!HasImage() || impl_->released) return Status::NoImage;
    Impl& d = *impl_;
    if (dimension != FrameDimensionTime || index >= d.index.frames.size()) return Status::InvalidParameter;
    try {
        const std::uint32_t block = index / d.blockSize;
        const Impl::KeptBlock* kept = d.FindKept(block);
        if (kept == nullptr) {
            const Status status = d.LoadBlock(block);
            if (status != Status::Ok) return status;
            kept = d.FindKept(block);
        }
        if (d.active.Width() != d.index.width || d.active.Height() != d.index.height)
            d.active = Bitmap(d.index.width, d.index.height);
        const PackedCanvas& frame = kept->frames[index - block * d.blockSize];
        frame.Expand(d.active, d.scratch);
        d.activeTransparent = frame.HasTransparency();
        return Status::Ok;
    } catch (const std::exception&) {
        // Out of memory while composing: the kept frames go, the checkpoints
        // stay, and the next call starts again from one of them.
        d.liveValid = false;
        d.kept.clear();
        d.keptBytes = 0;
        return Status::Aborted;
    }
}

const Bitmap& GifDecoder::ActiveFrame() const {
    static const Bitmap empty;
    return impl_ ? impl_->active : empty;
}

Status GifDecoder::Save(const std::filesystem::path& path, const Guid& encoderClsid) const {
    if (!HasImage()) return Status::NoImage;
    if (encoderClsid != PngEncoderId) return Status::InvalidParameter;
    if (impl_->active.Empty()) return Status::NoImage;
    try {
        WritePng(path, impl_->active);
        return Status::Ok;
    } catch (...) {
        return Status::SaveFailed;
    }
}

int GifDecoder::FrameDelay(std::uint32_t index) const {
    if (!HasImage() || index >= impl_->index.frames.size()) return 0;
    return impl_->index.frames[index].delay;
}

std::optional<std::uint16_t> GifDecoder::LoopCount() const {
    return HasImage() ? impl_->index.loopCount : std::nullopt;
}

bool GifDecoder::ActiveFrameHasTransparency() const {
    return impl_ && !impl_->active.Empty() && impl_->activeTransparent;
}

void GifDecoder::Release() {
    if (!HasImage()) return;
    impl_->released = true;
    impl_->reader.Close();
    impl_->DropFrames();
}

void GifDecoder::SetProgressCallback(ProgressCallback progress) {
    if (impl_) impl_->progress = std::move(progress);
}

std::uint64_t GifDecoder::DecodeCount() const { return impl_ ? impl_->decodes : 0; }

void GifDecoder::SetMemoryBudget(std::size_t bytes) {
    if (!impl_) return;
    impl_->keptBudget = bytes / 3 * 2;
    impl_->checkpointBudget = bytes / 3;
}

}  // namespace imaging
