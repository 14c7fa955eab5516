// What differs between the formats a file can be reversed in: a source that
// presents its frames one at a time in any order, and a sink that takes
// them in output order and writes the output. The engine's one driver
// (ReverseEngine::Reverse) walks every format through these.
#pragma once

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>

#include "imaging/base/SourceDamage.h"

namespace imaging {
class PendingFile;
}

namespace reverse {

// What a source may ask of the run while it works on long steps. Each hands
// the host its pending messages (the second only when the last time is a
// while ago) and says whether to go on: false once a cancel or a limit came,
// and the source then stops with ImagingError(Cancelled). The driver works
// out which it was.
struct FilePacing {
    std::function<bool()> keepGoing;
    std::function<bool()> keepGoingIfDue;
};

class ReversalSource {
public:
    virtual ~ReversalSource() = default;
    // Opens the file and counts its frames. Throws ImagingError for a file
    // that cannot be read (Cancelled when pacing said stop).
    virtual std::uint32_t Open(const std::filesystem::path& path, const FilePacing& pacing) = 0;
    // After Open: the memory the road's canvas-sized buffers (source,
    // composition, writer, encoder) take while the file is worked on, which
    // the driver reserves from the process's budget as a whole before the
    // work starts. The frame stores reserve their own share as they go.
    virtual std::uint64_t WorkingBytes() const { return 0; }
    // The work before the first frame can be presented, once the output's
    // name is known to be good. Throws as Open does.
    virtual void Prepare() = 0;
    // Makes a source frame the presented one, for the sink. Throws as Open does.
    virtual void Present(std::uint32_t frame) = 0;
    // The walk is over, however it ended (called once, before the output is finished).
    virtual void EndWalk() {}
    // Damage read past as a viewer does; complete once every frame was presented.
    virtual std::optional<imaging::SourceDamage> Damage() const { return std::nullopt; }
};

// The output file as the driver hands it to a sink: made, under a hidden
// name in the output folder, the first time the sink asks for its stream
// (a sink that writes only at the end makes nothing before it).
class OutputFile {
public:
    OutputFile(std::filesystem::path folder, std::filesystem::path path, unsigned permissions);
    ~OutputFile();
    OutputFile(const OutputFile&) = delete;
    OutputFile& operator=(const OutputFile&) = delete;

    // The open hidden file. Throws ImagingError(OutputFolderWrite).
    std::FILE* Stream();
    // The name it gets once complete (what write failures name).
    const std::filesystem::path& Path() const { return path_; }
    // Gives the complete file its name in one step. Throws ImagingError.
    void Name();

private:
    std::filesystem::path folder_;
    std::filesystem::path path_;
    unsigned permissions_;
    std::unique_ptr<imaging::PendingFile> pending_;
};

class ReversalSink {
public:
    virtual ~ReversalSink() = default;
    // Before the first frame, with the number of frames the output will have.
    virtual void Begin(OutputFile& output, std::uint32_t frames) = 0;
    // Appends the frame the source presents (source frame frame), shown as
    // long as the source showed it.
    virtual void Add(std::uint32_t frame) = 0;
    // Bytes of the output so far, for its limit.
    virtual std::uint64_t EncodedBytes() const = 0;
    // Writes what is left; the output is complete once this returns.
    virtual void Finish(OutputFile& output) = 0;
};

}  // namespace reverse
