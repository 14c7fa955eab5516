// Writes encoded frames on other threads: while the caller decodes and
// prepares the next picture, the frames before are LZW-compressed (two at
// once) and stored in order.
#pragma once

#include <atomic>
#include <cstdint>
#include <condition_variable>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "imaging/gifwrite/GifFrameEncoder.h"
#include "imaging/gifwrite/GifFrameStore.h"
#include "imaging/gifwrite/GifLzwEncoder.h"
#include "imaging/base/HelperThreads.h"

namespace imaging {

class GifFramePipeline {
public:
    explicit GifFramePipeline(GifFrameStore& store);
    ~GifFramePipeline();
    GifFramePipeline(const GifFramePipeline&) = delete;
    GifFramePipeline& operator=(const GifFramePipeline&) = delete;

    // Looked at on the caller's thread while it waits for the second thread
    // (about every kProgressInterval) and while it compresses a frame itself;
    // returning false abandons the frames in hand: the call throws
    // ImagingError(Cancelled), the second thread drops its frame within a
    // few thousand codes, and every later call throws the same.
    void SetKeepGoing(std::function<bool()> keepGoing) { keepGoing_ = std::move(keepGoing); }

    // Hands the frame over; job comes back holding spare buffers to reuse.
    // Waits while the frame before is still being written. Rethrows the
    // failure of an earlier frame (a full disk while spilling).
    void Submit(FrameJob& job);

    // Waits until every frame handed over is in the store; rethrows a failure.
    void Finish();

    // Waits until the store is not in use, without reporting failures.
    void Wait();

private:
    // Frames are compressed on up to kLanes threads at once, each with a
    // lane of its own; they are stored in the order they were handed over.
    static constexpr int kLanes = 2;
    struct Lane {
        FrameJob job;  // owned by the lane's thread while busy
        bool busy = false;
        std::uint64_t order = 0;  // the frame's place among those handed over
        HelperThreadSlot slot;    // held while the lane writes its job
        std::unique_ptr<GifLzwEncoder> lzw;  // made with the thread: most files never need it
        std::vector<std::uint8_t> record;
        std::thread thread;
    };

    void Run(Lane& lane);
    void Store(const FrameJob& job);
    // Waits, the lock held, until ready() holds, looking at keepGoing_
    // meanwhile; abandons the frames in hand when it says stop.
    template <class Ready>
    void WaitFor(std::unique_lock<std::mutex>& lock, Ready ready);
    bool Idle() const;
    // On the lanes' threads: whether to go on with its frame. Elsewhere: keepGoing_.
    bool KeepGoing() const;

    GifFrameStore& store_;
    std::mutex mutex_;
    std::condition_variable changed_;
    Lane lanes_[kLanes];
    std::uint64_t handed_ = 0;  // frames handed to the lanes
    std::uint64_t stored_ = 0;  // of those, frames stored (or dropped after a failure)
    bool stop_ = false;
    std::function<bool()> keepGoing_;
    std::atomic<bool> abandoned_{false};  // the lanes drop their frames
    bool inline_ = false;  // no thread could be started: frames are written by the caller
    std::exception_ptr failure_;
    GifLzwEncoder lzw_;
    std::vector<std::uint8_t> record_;
};

}  // namespace imaging
