#include "imaging/gifwrite/GifFramePipeline.h"

#include <chrono>
#include <cstddef>
#include <memory>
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
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stop_ = true;
    }
    // Frames still in hand are not wanted any more (the writer goes before
    // its file is saved): the lanes drop them rather than finish them.
    abandoned_.store(true);
    changed_.notify_all();
    for (Lane& lane : lanes_)
        if (lane.thread.joinable()) lane.thread.join();
}

bool GifFramePipeline::KeepGoing() const {
    if (tOnPipelineThread) return !abandoned_.load(std::memory_order_relaxed);
    return !keepGoing_ || keepGoing_();
}

bool GifFramePipeline::Idle() const { return stored_ == handed_; }

template <class Ready>
void GifFramePipeline::WaitFor(std::unique_lock<std::mutex>& lock, Ready ready) {
    while (!changed_.wait_for(lock, kProgressInterval, ready)) {
        if (!keepGoing_) continue;
        lock.unlock();
        const bool goOn = keepGoing_();
        lock.lock();
        if (goOn) continue;
        abandoned_.store(true);
        changed_.wait(lock, [this] { return Idle(); });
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
// store) a frame is written by the caller: waking a thread and waiting for
// it costs more than the work, and a file of thousands of tiny frames would
// spend most of its time handing frames over.
constexpr std::size_t kInlineWork = 16 * 1024;
// A frame of more pixels waits until no other is in hand: two frames in hand
// at once cost a frame's indices more, which must stay small beside the
// screen.
constexpr std::size_t kBesideAnother = std::size_t{4} << 20;

}  // namespace

void GifFramePipeline::Submit(FrameJob& job) {
    std::unique_lock<std::mutex> lock(mutex_);
    if (failure_) std::rethrow_exception(failure_);
    if (job.indices.size() + job.record.size() < kInlineWork) {
        // After the frames in hand, which go first.
        WaitFor(lock, [this] { return Idle(); });
        if (failure_) std::rethrow_exception(failure_);
        lock.unlock();
        Store(job);
        return;
    }
    // A lane free for the frame.
    const auto freeLane = [this]() -> Lane* {
        for (Lane& lane : lanes_)
            if (!lane.busy) return &lane;
        return nullptr;
    };
    if (job.indices.size() > kBesideAnother)
        WaitFor(lock, [this] { return Idle(); });
    else
        WaitFor(lock, [&freeLane] { return freeLane() != nullptr; });
    if (failure_) std::rethrow_exception(failure_);
    Lane& lane = *freeLane();
    // A lane takes the frame only while the process has a helper thread to
    // spare; otherwise it is written here, after the frames in hand. Either
    // way frames are stored in order by the same code, so the bytes are the
    // same.
    HelperThreadSlot slot = inline_ ? HelperThreadSlot() : HelperThreadSlot::TryTake();
    if (slot && !lane.thread.joinable()) {
        try {
            if (!lane.lzw) {
                lane.lzw = std::make_unique<GifLzwEncoder>();
                lane.lzw->SetKeepGoing([this] { return KeepGoing(); });
            }
            lane.thread = std::thread(&GifFramePipeline::Run, this, std::ref(lane));
        } catch (const std::system_error&) {
            inline_ = true;
            slot.Release();
        }
    }
    if (!slot) {
        WaitFor(lock, [this] { return Idle(); });
        if (failure_) std::rethrow_exception(failure_);
        lock.unlock();
        Store(job);
        return;
    }
    std::swap(lane.job, job);
    lane.slot = std::move(slot);
    lane.order = handed_++;
    lane.busy = true;
    lock.unlock();
    changed_.notify_all();
}

void GifFramePipeline::Finish() {
    std::unique_lock<std::mutex> lock(mutex_);
    WaitFor(lock, [this] { return Idle(); });
    if (failure_) std::rethrow_exception(failure_);
}

void GifFramePipeline::Wait() {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [this] { return Idle(); });
}

void GifFramePipeline::Run(Lane& lane) {
    tOnPipelineThread = true;
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        changed_.wait(lock, [this, &lane] { return lane.busy || stop_; });
        if (!lane.busy) return;
        lock.unlock();
        std::exception_ptr failure;
        try {
            lane.record.clear();
            WriteFrame(lane.job, *lane.lzw, lane.record);
        } catch (...) {
            failure = std::current_exception();
        }
        lock.lock();
        // Stored in the order handed over: after the frame before.
        changed_.wait(lock, [this, &lane] { return stored_ == lane.order; });
        if (!failure && !failure_ && !abandoned_.load()) {
            lock.unlock();
            try {
                store_.Append(lane.record.data(), lane.record.size());
            } catch (...) {
                failure = std::current_exception();
            }
            lock.lock();
        }
        if (failure && !failure_) failure_ = failure;
        ++stored_;
        lane.slot.Release();
        lane.busy = false;
        changed_.notify_all();
    }
}

}  // namespace imaging
