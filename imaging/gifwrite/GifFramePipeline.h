// Writes encoded frames on a second thread: while the caller decodes and
// prepares the next picture, the previous frame is LZW-compressed and stored.
#pragma once

#include <atomic>
#include <condition_variable>
#include <exception>
#include <functional>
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
    void Run();
    void Store(const FrameJob& job);
    // Waits, the lock held, until the thread is not busy, looking at
    // keepGoing_ meanwhile; abandons the frame in hand when it says stop.
    void WaitIdle(std::unique_lock<std::mutex>& lock);
    // On the second thread: whether to go on with its frame. Elsewhere: keepGoing_.
    bool KeepGoing() const;

    GifFrameStore& store_;
    std::mutex mutex_;
    std::condition_variable changed_;
    FrameJob job_;  // owned by the thread while busy_
    bool busy_ = false;
    HelperThreadSlot slot_;  // held while the thread writes job_
    bool stop_ = false;
    std::function<bool()> keepGoing_;
    std::atomic<bool> abandoned_{false};  // the thread drops its frame
    bool inline_ = false;  // no thread could be started: frames are written by the caller
    std::exception_ptr failure_;
    GifLzwEncoder lzw_;
    std::vector<std::uint8_t> record_;
    std::thread thread_;
};

}  // namespace imaging
