#include "imaging/gifwrite/GifFramePipeline.h"

#include <chrono>
#include <cstddef>
#include <system_error>
#include <utility>

#include "imaging/base/Error.h"
#include "imaging/base/ProgressClock.h"

namespace imaging {

namespace {

// Set on the pipeline's own thread, which looks only at abandoned_: the
// caller's check may handle a window's messages, which only its thread can.
thread_local bool tOnPipelineThread = false;

}  // namespace

GifFramePipeline::GifFramePipeline(GifFrameStore& store) : store_(store) {
    lzw_.SetKeepGoing([this] { return KeepGoing(); });
}

GifFramePipeline::~GifFramePipeline() {
    if (!thread_.joinable()) return;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stop_ = true;
    }
    // A frame still in hand is not wanted any more (the writer goes before
    // its file is saved): the thread drops it rather than finish it.
    abandoned_.store(true);
    changed_.notify_all();
    thread_.join();
}

bool GifFramePipeline::KeepGoing() const {
    if (tOnPipelineThread) return !abandoned_.load(std::memory_order_relaxed);
    return !keepGoing_ || keepGoing_();
}

void GifFramePipeline::WaitIdle(std::unique_lock<std::mutex>& lock) {
    while (!changed_.wait_for(lock, kProgressInterval, [this] { return !busy_; })) {
        if (!keepGoing_) continue;
        lock.unlock();
        const bool goOn = keepGoing_();
        lock.lock();
        if (goOn) continue;
        abandoned_.store(true);
        changed_.wait(lock, [this] { return !busy_; });
        failure_ = std::make_exception_ptr(ImagingError(Error(ErrorCode::Cancelled)));
    }
}

void GifFramePipeline::Store(const FrameJob& job) {
    record_.clear();
    WriteFrame(job, lzw_, record_);
    store_.Append(record_.data(), record_.size());
}

namespace {

// Below this many bytes of work (pixels to compress, or a finished record to
// store) a frame is written by the caller: waking the thread and waiting for
// it costs more than the work, and a file of thousands of tiny frames would
// spend most of its time handing frames over.
constexpr std::size_t kInlineWork = 16 * 1024;

}  // namespace

void GifFramePipeline::Submit(FrameJob& job) {
    std::unique_lock<std::mutex> lock(mutex_);
    WaitIdle(lock);
    if (failure_) std::rethrow_exception(failure_);
    if (job.indices.size() + job.record.size() < kInlineWork) {
        lock.unlock();
        Store(job);
        return;
    }
    // The thread takes the frame only while the process has a helper thread
    // to spare; otherwise it is written here. Either way frames are stored in
    // order by the same code, so the bytes are the same.
    HelperThreadSlot slot = inline_ ? HelperThreadSlot() : HelperThreadSlot::TryTake();
    if (slot && !thread_.joinable()) {
        try {
            thread_ = std::thread(&GifFramePipeline::Run, this);
        } catch (const std::system_error&) {
            inline_ = true;
            slot.Release();
        }
    }
    if (!slot) {
        lock.unlock();
        Store(job);
        return;
    }
    std::swap(job_, job);
    slot_ = std::move(slot);
    busy_ = true;
    lock.unlock();
    changed_.notify_all();
}

void GifFramePipeline::Finish() {
    std::unique_lock<std::mutex> lock(mutex_);
    WaitIdle(lock);
    if (failure_) std::rethrow_exception(failure_);
}

void GifFramePipeline::Wait() {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [this] { return !busy_; });
}

void GifFramePipeline::Run() {
    tOnPipelineThread = true;
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        changed_.wait(lock, [this] { return busy_ || stop_; });
        if (!busy_) return;
        lock.unlock();
        std::exception_ptr failure;
        try {
            Store(job_);
        } catch (...) {
            failure = std::current_exception();
        }
        lock.lock();
        if (failure) failure_ = failure;
        slot_.Release();
        busy_ = false;
        changed_.notify_all();
    }
}

}  // namespace imaging
