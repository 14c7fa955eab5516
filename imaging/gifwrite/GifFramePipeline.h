// Writes encoded frames on a second thread: while the caller decodes and
// prepares the next picture, the previous frame is LZW-compressed and stored.
#pragma once

#include <condition_variable>
#include <exception>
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
    explicit GifFramePipeline(GifFrameStore& store) : store_(store) {}
    ~GifFramePipeline();
    GifFramePipeline(const GifFramePipeline&) = delete;
    GifFramePipeline& operator=(const GifFramePipeline&) = delete;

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

    GifFrameStore& store_;
    std::mutex mutex_;
    std::condition_variable changed_;
    FrameJob job_;  // owned by the thread while busy_
    bool busy_ = false;
    HelperThreadSlot slot_;  // held while the thread writes job_
    bool stop_ = false;
    bool inline_ = false;  // no thread could be started: frames are written by the caller
    std::exception_ptr failure_;
    GifLzwEncoder lzw_;
    std::vector<std::uint8_t> record_;
    std::thread thread_;
};

}  // namespace imaging
