// The frame decoder: one pass indexes the file; frames are then composed on
// demand by the frame cache (GifFrameCache.h), which asks this unit to draw
// each frame from the file onto its canvas.
#include "imaging/gifread/GifDecoder.h"

#include <algorithm>
#include <exception>
#include <new>
#include <utility>

#include "imaging/png/EncoderRegistry.h"
#include "imaging/png/FramePngWriter.h"
#include "imaging/gifread/GifByteReader.h"
#include "imaging/gifread/GifCanvas.h"
#include "imaging/gifread/GifFrameCache.h"
#include "imaging/gifread/GifIndex.h"
#include "imaging/gifread/GifLzwDecoder.h"
#include "imaging/png/PngCodec.h"
#include "imaging/base/FreeMemory.h"
#include "imaging/base/ProgressClock.h"

namespace imaging {

namespace {

// Sub-blocks decoded between two looks at the progress clock.
constexpr unsigned kBlocksPerTick = 32;

// Images up to this many pixels are always decoded into a buffer of their own.
constexpr std::uint64_t kWholeImageFloor = std::uint64_t{1} << 22;

}  // namespace

struct GifDecoder::Impl final : GifFrameCache::Drawer {
    // The object's life:
    //   NoImage   nothing was opened, or the file could not be decoded
    //             (failure says why); every query answers as for no image.
    //   Open      indexed, file open: frames can be selected.
    //   Released  Release() gave back the file and the cache; sizes, counts
    //             and delays still answer, selecting reports NoImage.
    // NoImage -> Open on a successful open; Open -> Released once. The
    // live canvas's own state lives in the cache (GifFrameCache.h).
    enum class State { NoImage, Open, Released };

    State state = State::NoImage;
    std::optional<Error> failure;
    // Set when a frame's bytes differ from what the index read: the file
    // changed, and every later select reports it.
    std::optional<Error> readFailure;
    std::optional<SourceDamage> damage;  // the first met (lowest frame)
    std::filesystem::path path;
    GifIndex fileIndex;  // the file's screen, tables and one record per frame
    GifByteReader reader;
    ProgressCallback progress;
    std::uint64_t decodes = 0;

    // The presented picture: indices when the composed frame has them, RGBA
    // otherwise; RGBA of an indexed frame is made only when asked for.
    FramePicture active;
    mutable Bitmap activeRgba;
    mutable bool activeRgbaValid = false;
    // Frame files follow each other: what changed since the last is all
    // that is summed again.
    mutable FramePngWriter pngWriter;
    bool activeTransparent = false;
    // The area of active that may differ from the picture presented at the
    // last Save (the whole screen before the first): what the frame file
    // needs to rewrite. Selecting unions in what it changed; Save resets it.
    mutable FrameRect changedSinceSave;
    // What changedSinceSave held at the last successful Save.
    mutable FrameRect savedChange;
    // The frame active holds; none before the first select and after a
    // failed one (active's content is then not known to be a frame).
    std::optional<std::uint32_t> presented;

    GifFrameCache cache;
    GifLzwDecoder lzw;
    GifColourTable local;
    std::vector<std::uint8_t> frameBuffer;  // one image's pixels as decoded

    // Where drawing an image left the reader: past all of the image's bytes,
    // before its code size, inside its data sub-blocks, or stopped by the
    // progress callback.
    enum class ImageEnd { Passed, BeforeData, InData, Stopped };

    void Open(const std::filesystem::path& file);
    bool DrawFrame(std::uint32_t frame, GifCanvas& canvas, ProgressClock& clock) override;
    FrameRect FrameArea(std::uint32_t frame) const override;
    bool TakenAway(std::uint32_t frame) const override;
    FrameRect ChangedArea(std::uint32_t from, std::uint32_t to) const;
    // short: set when the image's data gave fewer pixels than it has.
    ImageEnd DrawImage(const GifFrameRecord& record, GifImageHeader& image, GifCanvas& canvas,
                       ProgressClock& clock, bool& shortImage);
    // Keeps the damage of the lowest frame; of one frame, its own image's
    // data ending early says more than how the file ends after it.
    void NoteDamage(SourceDamage found) {
        const auto rank = [](const SourceDamage& d) {
            return std::make_pair(d.image, d.kind == SourceDamage::Kind::ImageEndsEarly ? 0 : 1);
        };
        if (!damage || rank(found) < rank(*damage)) damage = found;
    }
    void DropFrames();
    void Drop();
};

void GifDecoder::Impl::Open(const std::filesystem::path& file) {
    path = file;
    failure = reader.Open(path);
    if (failure) return;
    ProgressClock clock(progress, kGifTicksPerLook);
    // A file without an image throws; the constructor records why.
    IndexGif(reader, fileIndex, clock);
    GifCanvas start;
    start.Init(fileIndex.width, fileIndex.height, fileIndex.global);
    cache.Reset(fileIndex.frames.size(), std::move(start));
    state = State::Open;
    // How the file ends is known now; what each image's data holds, as it is decoded.
    if (const std::optional<SourceDamage> found = IndexDamage(fileIndex)) NoteDamage(*found);
}

void GifDecoder::Impl::DropFrames() {
    cache.Clear();
    FreeMemory(frameBuffer);
}

void GifDecoder::Impl::Drop() {
    DropFrames();
    state = State::NoImage;
    fileIndex = GifIndex{};
    reader.Close();
}

bool GifDecoder::Impl::DrawFrame(std::uint32_t frame, GifCanvas& canvas, ProgressClock& clock) {
    ++decodes;
    const GifFrameRecord& record = fileIndex.frames[frame];
    GifImageHeader image;
    image.left = record.left;
    image.top = record.top;
    image.width = record.width;
    image.height = record.height;
    if (record.Blank()) {
        canvas.BeginFrame(record, image, nullptr);
        return clock.Tick();
    }
    // The image's bytes are summed as they are read again and compared with
    // the index's sum once the whole image is passed: a file truncated or
    // overwritten since it was indexed fails the frame, so no picture ever
    // mixes two versions of the file.
    if (!reader.Seek(record.offset)) throw ImagingError(Error(ErrorCode::SourceChanged, path));
    reader.StartSum();
    bool shortImage = false;
    ImageEnd end = DrawImage(record, image, canvas, clock, shortImage);
    if (end == ImageEnd::Stopped) return false;
    std::uint8_t codeSize = 0;
    if (end == ImageEnd::BeforeData && reader.ReadByte(codeSize)) end = ImageEnd::InData;
    if (end == ImageEnd::InData) SkipSubBlocks(reader);
    if (reader.EndSum() != record.sum) throw ImagingError(Error(ErrorCode::SourceChanged, path));
    if (shortImage) NoteDamage({SourceDamage::Kind::ImageEndsEarly, frame});
    return clock.Tick();
}

FrameRect GifDecoder::Impl::FrameArea(std::uint32_t frame) const {
    const GifFrameRecord& r = fileIndex.frames[frame];
    return Clip(FrameRect{r.left, r.top, r.width, r.height}, fileIndex.width, fileIndex.height);
}

bool GifDecoder::Impl::TakenAway(std::uint32_t frame) const {
    return fileIndex.frames[frame].Disposal() != GifDisposal::Keep;
}

FrameRect GifDecoder::Impl::ChangedArea(std::uint32_t from, std::uint32_t to) const {
    const FrameRect screen{0, 0, fileIndex.width, fileIndex.height};
    if (from > to) std::swap(from, to);
    if (to >= fileIndex.frames.size() || to - from != 1) return screen;
    // Frame to is drawn on frame from as it is left by its disposal: only
    // to's rectangle and, unless from is kept, from's own rectangle differ.
    FrameRect changed = FrameArea(to);
    if (TakenAway(from)) changed = Union(changed, FrameArea(from));
    return changed;
}

GifDecoder::Impl::ImageEnd GifDecoder::Impl::DrawImage(const GifFrameRecord& record, GifImageHeader& image,
                                                       GifCanvas& canvas, ProgressClock& clock,
                                                       bool& shortImage) {
    // The file ends inside the descriptor's colour table (or changed under
    // us since it was indexed: the sum tells): the frame is left empty.
    if (!ReadImageHeader(reader, image, local)) {
        canvas.BeginFrame(record, image, nullptr);
        shortImage = std::uint64_t{image.width} * image.height > 0;
        return ImageEnd::Passed;
    }
    const GifColourTable* table = local.count > 0              ? &local
                                  : fileIndex.global.count > 0 ? &fileIndex.global
                                                               : nullptr;
    if (!canvas.BeginFrame(record, image, table)) return ImageEnd::BeforeData;

    const std::uint64_t pixels = std::uint64_t{image.width} * image.height;
    shortImage = pixels > 0;  // until its pixels are all there
    std::uint8_t codeSize = 0;
    if (!reader.ReadByte(codeSize)) return ImageEnd::Passed;
    // Browsers refuse code sizes above 11 (12-bit codes could not hold the
    // clear code's followers); the frame stays empty.
    if (codeSize > 11) return ImageEnd::InData;
    // Nearly every image fits a buffer of its own size; one that is larger
    // than the screen and this floor goes through the chunked decoder.
    const bool whole = pixels <= std::max<std::uint64_t>(canvas.PixelCount(), kWholeImageFloor);
    if (whole) {
        if (frameBuffer.size() < pixels + GifLzwDecoder::kSlack)
            frameBuffer.resize(pixels + GifLzwDecoder::kSlack);
        lzw.Reset(codeSize, frameBuffer.data(), static_cast<std::size_t>(pixels));
    } else {
        lzw.Reset(codeSize);
    }
    ImageEnd end = ImageEnd::InData;  // left when the picture is complete before its data ends
    unsigned blocks = 0;
    // Pixels the chunked decoder handed on, to tell an image cut short.
    std::uint64_t handed = 0;
    const auto counted = [&canvas, &handed](const std::uint8_t* chunk, std::size_t count) {
        handed += count;
        return canvas(chunk, count);
    };
    while (!lzw.Done()) {
        std::uint8_t size = 0;
        if (!reader.ReadByte(size) || size == 0) {
            end = ImageEnd::Passed;
            break;
        }
        std::size_t available = 0;
        const std::uint8_t* data = reader.Peek(size, available);
        if (whole)
            lzw.Feed(data, available);
        else
            lzw.Feed(data, available, counted);
        reader.Consume(available);
        if (available < size) {  // the file ends inside this sub-block
            end = ImageEnd::Passed;
            break;
        }
        if (++blocks % kBlocksPerTick == 0 && !clock.Tick()) return ImageEnd::Stopped;
    }
    if (whole) {
        canvas(frameBuffer.data(), lzw.Produced());
        handed = lzw.Produced();
    } else {
        lzw.Flush(counted);
    }
    shortImage = handed < pixels;
    return end;
}

GifDecoder::GifDecoder() : impl_(std::make_unique<Impl>()) {}

GifDecoder::GifDecoder(const std::filesystem::path& path, ProgressCallback progress)
    : impl_(std::make_unique<Impl>()) {
    impl_->progress = std::move(progress);
    try {
        impl_->Open(path);
    } catch (...) {
        impl_->Drop();
        impl_->failure = ErrorFromCurrentException();
    }
}

GifDecoder::~GifDecoder() = default;
GifDecoder::GifDecoder(GifDecoder&&) noexcept = default;
GifDecoder& GifDecoder::operator=(GifDecoder&&) noexcept = default;

bool GifDecoder::HasImage() const { return impl_ && impl_->state != Impl::State::NoImage; }

bool GifDecoder::WithoutImage() const {
    return HasImage() && impl_->fileIndex.frames.size() == 1 && impl_->fileIndex.frames.front().Blank();
}

const std::optional<Error>& GifDecoder::OpenFailure() const {
    static const std::optional<Error> none;
    return impl_ ? impl_->failure : none;
}

std::string GifDecoder::ErrorReason() const {
    const std::optional<Error>& failure = OpenFailure();
    return failure ? Describe(*failure) : std::string();
}

std::optional<SourceDamage> GifDecoder::Damage() const { return impl_ ? impl_->damage : std::nullopt; }

int GifDecoder::Width() const { return HasImage() ? impl_->fileIndex.width : 0; }
int GifDecoder::Height() const { return HasImage() ? impl_->fileIndex.height : 0; }

unsigned GifDecoder::GetFrameDimensionsCount() const { return HasImage() ? 1 : 0; }

unsigned GifDecoder::GetFrameDimensionsList(Guid* list, unsigned count) const {
    if (!HasImage() || list == nullptr || count == 0) return 0;
    list[0] = FrameDimensionTime;
    return 1;
}

std::uint32_t GifDecoder::GetFrameCount(const Guid& dimension) const {
    if (!HasImage() || dimension != FrameDimensionTime) return 0;
    return static_cast<std::uint32_t>(impl_->fileIndex.frames.size());
}

void GifDecoder::SelectActiveFrame(const Guid& dimension, std::uint32_t frame) {
    if (!impl_ || impl_->state != Impl::State::Open) return;
    Impl& d = *impl_;
    const GifIndex& file = d.fileIndex;
    if (dimension != FrameDimensionTime || frame >= file.frames.size())
        throw ImagingError(Error(ErrorCode::NoSuchFrame).Values(frame));
    if (d.readFailure) throw ImagingError(*d.readFailure);
    // The picture may have been written in part when a select fails.
    const auto forgetPicture = [&d, &file] {
        d.cache.DropKept();
        d.activeRgbaValid = false;
        d.changedSinceSave = FrameRect{0, 0, file.width, file.height};
    };
    const std::optional<std::uint32_t> before = d.presented;
    const bool wasIndexed = d.active.indexed && !d.active.Empty();
    const int wasWidth = d.active.width;
    const int wasHeight = d.active.height;
    GifFrameCache::Presented presented;
    bool shown = false;
    try {
        d.presented.reset();
        // The picture is patched where it differs from the one it held.
        shown = d.cache.Present(frame, d, d.progress, d.active, presented);
    } catch (const ImagingError& e) {
        forgetPicture();
        // What the cache holds came from the file as it was; nothing more will.
        if (e.error().code == ErrorCode::SourceChanged) d.readFailure = e.error();
        throw;
    } catch (const std::bad_alloc&) {
        // Out of memory while composing: the cache starts again from a checkpoint.
        forgetPicture();
        throw ImagingError(Error(ErrorCode::NoMemory));
    } catch (...) {
        forgetPicture();
        throw;
    }
    if (!shown) {
        // Stopped before the picture was touched.
        d.presented = before;
        throw ImagingError(Error(ErrorCode::Cancelled));
    }
    d.presented = frame;
    if (!presented.changed.Empty()) d.activeRgbaValid = false;
    // What was written, exactly where the picture was patched; expanded
    // whole over a neighbour of the same form and size, it is known to
    // differ from it only in their changed area.
    const FrameRect screen{0, 0, file.width, file.height};
    const bool sameForm =
        before && wasIndexed && d.active.indexed && wasWidth == d.active.width && wasHeight == d.active.height;
    FrameRect changed = presented.changed;
    if (changed == screen && sameForm) changed = ChangedArea(*before, frame);
    d.changedSinceSave = Union(d.changedSinceSave, changed);
    d.activeTransparent = presented.transparent;
}

const Bitmap& GifDecoder::ActiveFrame() const {
    static const Bitmap empty;
    if (!impl_ || impl_->active.Empty()) return empty;
    const FramePicture& active = impl_->active;
    if (!active.indexed) return active.rgba;
    Bitmap& rgba = impl_->activeRgba;
    if (!impl_->activeRgbaValid) {
        if (rgba.Width() != active.width || rgba.Height() != active.height)
            rgba = Bitmap(active.width, active.height);
        std::uint8_t* out = rgba.Data();
        for (std::size_t i = 0; i < active.PixelCount(); ++i)
            StorePixel(out + 4 * i, active.colours[active.indices[i]]);
        impl_->activeRgbaValid = true;
    }
    return rgba;
}

FrameRect GifDecoder::SavedChange() const { return impl_ ? impl_->savedChange : FrameRect{}; }

FrameRect GifDecoder::ChangedArea(std::uint32_t from, std::uint32_t to) const {
    return HasImage() ? impl_->ChangedArea(from, to) : FrameRect{};
}

std::vector<Pixel> GifDecoder::GlobalColours() const {
    std::vector<Pixel> colours;
    if (!HasImage()) return colours;
    const GifColourTable& table = impl_->fileIndex.global;
    colours.reserve(static_cast<std::size_t>(table.count));
    for (int i = 0; i < table.count; ++i) {
        const std::uint8_t* rgb = table.rgb.data() + static_cast<std::size_t>(i) * 3;
        colours.push_back(MakePixel(rgb[0], rgb[1], rgb[2], 255));
    }
    return colours;
}

bool GifDecoder::MayShowManyColours() const { return HasImage() && imaging::MayShowManyColours(impl_->fileIndex); }

std::optional<Error> GifDecoder::Save(const std::filesystem::path& path, const Guid& encoderClsid) const {
    FrameFile file(path);
    return Save(file, encoderClsid);
}

std::optional<Error> GifDecoder::Save(FrameFile& file, const Guid& encoderClsid) const {
    if (!HasImage() || impl_->active.Empty()) return Error(ErrorCode::EmptyPicture);
    if (encoderClsid != PngEncoderId) return Error(ErrorCode::NoSuchEncoder);
    try {
        if (impl_->active.indexed) {
            impl_->pngWriter.Write(file, impl_->active, impl_->changedSinceSave);
        } else {
            // The compression of a large picture of many colours takes a
            // while: the progress callback is asked meanwhile.
            const Bitmap& rgba = impl_->active.rgba;
            ProgressClock clock(impl_->progress);
            const bool large = std::uint64_t(rgba.Width()) * std::uint64_t(rgba.Height()) >= kWholeImageFloor;
            WritePng(file, rgba, large ? std::function<bool()>([&clock] { return clock.Tick(); }) : nullptr);
        }
        impl_->savedChange = impl_->changedSinceSave;
        impl_->changedSinceSave = FrameRect{};
        return std::nullopt;
    } catch (...) {
        return ErrorFromCurrentException();
    }
}

int GifDecoder::FrameDelay(std::uint32_t frame) const {
    if (!HasImage() || frame >= impl_->fileIndex.frames.size()) return 0;
    return impl_->fileIndex.frames[frame].delay;
}

std::optional<std::uint16_t> GifDecoder::LoopCount() const {
    return HasImage() ? impl_->fileIndex.loopCount : std::nullopt;
}

bool GifDecoder::ActiveFrameHasTransparency() const {
    return impl_ && !impl_->active.Empty() && impl_->activeTransparent;
}

void GifDecoder::Release() {
    if (!HasImage()) return;
    impl_->state = Impl::State::Released;
    impl_->reader.Close();
    impl_->DropFrames();
    impl_->pngWriter.Clear();
    impl_->presented.reset();
    impl_->changedSinceSave = FrameRect{0, 0, impl_->fileIndex.width, impl_->fileIndex.height};
}

void GifDecoder::SetProgressCallback(ProgressCallback progress) {
    if (impl_) impl_->progress = std::move(progress);
}

std::uint64_t GifDecoder::DecodeCount() const { return impl_ ? impl_->decodes : 0; }

std::uint64_t GifDecoder::PackedBytes() const { return impl_ ? impl_->cache.WorkDone().packedBytes : 0; }

std::uint64_t GifDecoder::PresentedBytes() const {
    return impl_ ? impl_->cache.WorkDone().presentedBytes : 0;
}

void GifDecoder::SetMemoryBudget(std::size_t bytes) {
    if (impl_) impl_->cache.SetBudget(bytes);
}

}  // namespace imaging
