// ReverseGIF: one file decoded frame by frame from the last (or forwards and
// back for a boomerang), each frame passed through a PNG file in the temporary
// folder, written as a looping GIF. The GIF's source and sink for the driver.
#include <cstdint>
#include <functional>
#include <optional>
#include <system_error>
#include <utility>

#include "ReversalRoad.h"
#include "ReverseEngine.h"
#include "common/UnitCommon.h"
#include "imaging/base/Error.h"
#include "imaging/base/FramePicture.h"
#include "imaging/files/FrameFile.h"
#include "imaging/files/PrivateNames.h"
#include "imaging/files/TempFiles.h"
#include "imaging/gifread/GifDecoder.h"
#include "imaging/gifwrite/GifWriter.h"
#include "imaging/png/PngCodec.h"

namespace reverse {
namespace {

using imaging::Error;
using imaging::ErrorCode;
using imaging::ImagingError;
using imaging::PrivateNames;

// What the GIF road holds per screen pixel at its peak: the decoder's
// canvas and the frame cache's work, the frame's PNG on its way to the frame
// file and back, the working picture read back, and the writer's frame and
// its previous one (indices and colours). Measured on a three-frame
// 8192 x 8192 GIF: 802 MiB resident at the peak, 12.2 bytes a pixel beyond
// the program's own.
constexpr std::uint64_t kGifWorkingBytesPerPixel = 12;
// The same when the screen may show more than 256 colours, so the writer
// reduces each frame's colours: the reducer's picture, histogram and
// remapped frame come on top. Measured on an 8192 x 8192 GIF of two images
// with 512 colours between them: 3.99 GB resident at the peak, 59.5 bytes a
// pixel. Only such files are charged it.
constexpr std::uint64_t kGifManyColoursWorkingBytesPerPixel = 60;

// Ends one file's reversal with this error.
[[noreturn]] void Fail(Error error) { throw ImagingError(std::move(error)); }

// Moves the last frame handled to "temp.png" in the temporary folder.
void PublishTempPng(const std::filesystem::path& frameFile, const std::filesystem::path& tempPng) {
    std::error_code error;
    // Private even after it becomes temp.png in the shared folder.
    std::filesystem::permissions(frameFile,
                                 std::filesystem::perms::owner_read | std::filesystem::perms::owner_write,
                                 std::filesystem::perm_options::replace, error);
    // The old one is removed first: renaming over an existing file makes some
    // file systems (ext4) write the new file to disk at once. A link planted
    // there is removed or replaced, never followed. When temp.png cannot be
    // replaced (another user's file in a folder with the sticky bit) the run
    // still counts: only the private files matter to the result.
    std::filesystem::remove(tempPng, error);
    std::filesystem::rename(frameFile, tempPng, error);
    if (error) std::filesystem::remove(frameFile, error);
}

}  // namespace

// FrameSource's frames, each saved through the PNG encoder into a frame file
// and read back into the working bitmap.
class ReverseEngine::GifFrameSource final : public ReversalSource {
public:
    explicit GifFrameSource(ReverseEngine& engine) : engine_(engine) {}

    ~GifFrameSource() override {
        EndWalk();
        // FrameSource outlives the call, but its checkpoints, cached frames
        // and open file are given back on every way out, and it forgets the host.
        engine_.FrameSource->Release();
        engine_.FrameSource->SetProgressCallback({});
    }
    GifFrameSource(const GifFrameSource&) = delete;
    GifFrameSource& operator=(const GifFrameSource&) = delete;

    // Opens the source as FrameSource and counts its frames (FrameCount).
    std::uint32_t Open(const std::filesystem::path& sourcePath, const FilePacing& pacing) override {
        pacing_ = pacing;
        // The old decoder goes first, so two files are never held at once.
        *engine_.FrameSource = imaging::GifDecoder();
        // Indexing a long file takes a while; the window stays alive and a
        // cancel (or a limit) can stop it.
        *engine_.FrameSource = imaging::GifDecoder(sourcePath, pacing_.keepGoing);
        const std::uint32_t frames = engine_.CountFrames();
        if (!engine_.FrameSource->HasImage())
            Fail(engine_.FrameSource->OpenFailure().value_or(Error(ErrorCode::Other)));
        return frames;
    }
    std::uint64_t WorkingBytes() const override {
        const std::uint64_t perPixel = engine_.FrameSource->MayShowManyColours() ? kGifManyColoursWorkingBytesPerPixel
                                                                                 : kGifWorkingBytesPerPixel;
        return perPixel * static_cast<std::uint64_t>(engine_.FrameSource->Width()) *
               static_cast<std::uint64_t>(engine_.FrameSource->Height());
    }

    void Prepare() override {
        const std::filesystem::path tempFolder = common::GetTempDirectory();
        const imaging::ScratchFolder& privateFolder = engine_.PrivateFolder(tempFolder, ownFolder_);
        folder_ = privateFolder.Path();
        frameFiles_[0].emplace(folder_ / PrivateNames::kFrameFiles[0]);
        frameFiles_[1].emplace(folder_ / PrivateNames::kFrameFiles[1]);
        tempPng_ = tempFolder / "temp.png";
        // Only the pieces of a large frame take long enough to be worth a
        // look at the clock between them; small frames are done well within the time.
        constexpr std::uint64_t kLargeFrame = 256 * 1024;
        largeFrames_ = static_cast<std::uint64_t>(engine_.FrameSource->Width()) *
                           static_cast<std::uint64_t>(engine_.FrameSource->Height()) >=
                       kLargeFrame;
    }

    void Present(std::uint32_t frame) override {
        engine_.FrameSource->SelectActiveFrame(imaging::FrameDimensionTime, frame);
        LookAtTheClock();
        FrameThroughPng(*frameFiles_[turn_ % 2]);
        last_ = &*frameFiles_[turn_ % 2];
        ++turn_;
        LookAtTheClock();
        // From a neighbour, the writer looks only where the decoder says the two can differ.
        changed_ = previous_ ? engine_.FrameSource->ChangedArea(*previous_, frame)
                             : imaging::FrameRect{0, 0, WorkBitmap.width, WorkBitmap.height};
        previous_ = frame;
    }

    void EndWalk() override {
        // "temp.png" is left holding the last frame handled, however the walk
        // ends. It is put in place once, at the end: moving a file there for
        // every frame would make and destroy a file per frame, most of the
        // cost of a small frame. The frame files are closed first.
        if (!frameFiles_[0]) return;
        const std::filesystem::path last = last_ ? last_->Path() : std::filesystem::path();
        frameFiles_[0].reset();
        frameFiles_[1].reset();
        if (!last.empty()) PublishTempPng(last, tempPng_);
    }

    std::optional<imaging::SourceDamage> Damage() const override { return engine_.FrameSource->Damage(); }

    // What the sink takes: the presented frame as read back, where it can
    // differ from the one before, and the private folder for the writer's spill.
    const imaging::FramePicture& Picture() const { return WorkBitmap; }
    const imaging::FrameRect& Changed() const { return changed_; }
    const std::filesystem::path& Folder() const { return folder_; }
    const FilePacing& Pacing() const { return pacing_; }

private:
    void LookAtTheClock() {
        if (largeFrames_ && !pacing_.keepGoingIfDue()) throw ImagingError(Error(ErrorCode::Cancelled));
    }

    // Reads the presented frame back through the private frame file into
    // WorkBitmap. When it holds the frame saved before this one, as the file
    // it was read from held it when it was saved, only what changed since is read.
    void FrameThroughPng(imaging::FrameFile& frameFile) {
        const FrameFileHooks& hooks = engine_.frameFileHooks_;
        // A hook meddles with the file by its name: the open file is let go
        // first, so what the hook leaves under the name is what is used next.
        const auto meddle = [&frameFile](const std::function<void(const std::filesystem::path&)>& hook) {
            if (!hook) return;
            frameFile.Close();
            hook(frameFile.Path());
        };
        // The frame file is written over in place; a save that fails is never
        // followed by a read, so an older picture in it is never taken for this one.
        meddle(hooks.beforeSave);
        std::error_code error;
        if (const std::optional<Error> saveFailure =
                engine_.FrameSource->Save(frameFile, engine_.PngEncoderClsid)) {
            frameFile.Close();
            std::filesystem::remove(frameFile.Path(), error);
            // A large frame's save looks at the pacing too.
            if (saveFailure->code == ErrorCode::Cancelled) Fail(*saveFailure);
            // The frame file's own name means nothing to the user; the system's reason does.
            Fail(Error(ErrorCode::FrameWrite, frameFile.Path().parent_path())
                     .System(imaging::SystemCause(*saveFailure)));
        }
        // The file is as the save left it unless something let go of it since
        // (a hook); only then can the rows that did not change be trusted to
        // hold what WorkBitmap holds.
        const std::uint64_t saved = frameFile.Generation();
        const bool readsPart = workHoldsSaved_;
        workHoldsSaved_ = false;
        meddle(hooks.beforeReadBack);
        const bool untouched = frameFile.Generation() == saved;
        try {
            if (readsPart && untouched)
                imaging::ReadFramePng(frameFile, WorkBitmap, engine_.FrameSource->SavedChange());
            else
                imaging::ReadFramePng(frameFile, WorkBitmap);
            workHoldsSaved_ = untouched;
            if (hooks.afterReadBack) hooks.afterReadBack(frameFile);
        } catch (const ImagingError& e) {
            frameFile.Close();
            std::filesystem::remove(frameFile.Path(), error);
            Fail(Error(ErrorCode::FrameReadBack, frameFile.Path().parent_path()).Because(e.error()));
        }
    }

    ReverseEngine& engine_;
    FilePacing pacing_;
    std::unique_ptr<imaging::ScratchFolder> ownFolder_;  // this file's own, unless a FolderScope shares one
    std::filesystem::path folder_;
    std::filesystem::path tempPng_;
    // The two frame files take turns, so the one not being written always
    // holds the last frame handled; they stay open from the first frame to
    // the last.
    std::optional<imaging::FrameFile> frameFiles_[2];
    const imaging::FrameFile* last_ = nullptr;
    std::uint32_t turn_ = 0;
    bool largeFrames_ = false;
    // One working picture carries every frame: reading into buffers of the
    // right size needs no allocation and no clearing of megabytes per frame.
    imaging::FramePicture WorkBitmap;  // the frame's picture as read back, just before it is appended
    bool workHoldsSaved_ = false;
    std::optional<std::uint32_t> previous_;  // the source frame presented before
    imaging::FrameRect changed_;
};

// The GIF writer: frames compressed as they come, the file written at the end.
class ReverseEngine::GifFrameSink final : public ReversalSink {
public:
    GifFrameSink(ReverseEngine& engine, const GifFrameSource& source) : engine_(engine), source_(source) {}

    void Begin(OutputFile&, std::uint32_t) override {
        OutputGif = std::make_unique<imaging::GifWriter>(source_.Folder());
        // Compressing a large frame, or waiting for one, takes a while: a
        // cancel or a limit is seen meanwhile.
        OutputGif->SetKeepGoing(source_.Pacing().keepGoingIfDue);
        // A frame is written while the next one is decoded.
        OutputGif->SetFramesAhead(true);
        OutputGif->PreferColourOrder(engine_.FrameSource->GlobalColours());
    }
    void Add(std::uint32_t frame) override {
        OutputGif->Add(source_.Picture(), engine_.FrameSource->FrameDelay(frame), source_.Changed());
    }
    std::uint64_t EncodedBytes() const override { return OutputGif ? OutputGif->EncodedBytes() : 0; }
    void Finish(OutputFile& output) override {
        // Looping forever is what makes the result an animation and not a single pass.
        OutputGif->AddLoopExtension(0);
        OutputGif->SaveToStream(output.Stream(), output.Path());
    }

private:
    ReverseEngine& engine_;
    const GifFrameSource& source_;
    std::unique_ptr<imaging::GifWriter> OutputGif;  // the output GIF, frames appended in output order
};

ReverseResult ReverseEngine::ReverseGIF(ReverseHost& host, const std::filesystem::path& sourcePath,
                                        const std::filesystem::path& outputFolder, FrameOrder order,
                                        const std::filesystem::path& namedAfter) {
    // Given back however the file ends, once the source and sink are gone.
    imaging::MemoryReservation working(*memory_);
    GifFrameSource source(*this);
    GifFrameSink sink(*this, source);
    return Reverse(host, source, sink, FileRequest{sourcePath, outputFolder, order, namedAfter}, working);
}

}  // namespace reverse
