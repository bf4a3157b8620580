// Runs code as a fault report would: on a thread whose whole stack is the
// size of the report's, so that a parser that recurses too deep overflows
// here as it would there. One thread serves every call (the fuzz targets
// make millions). The unit tests and the fuzz targets share it.
#pragma once

#include <pthread.h>

#include <condition_variable>
#include <mutex>

#include "system/faults.hpp"

namespace kavro::testing {

class FaultReportStack {
public:
    FaultReportStack() {
        pthread_attr_t attributes;
        if (pthread_attr_init(&attributes) != 0) return;
        started_ = pthread_attr_setstacksize(&attributes, sys::kFaultReportStackBytes) == 0 &&
                   pthread_create(&thread_, &attributes, serve, this) == 0;
        pthread_attr_destroy(&attributes);
    }
    ~FaultReportStack() {
        if (!started_) return;
        run(nullptr, nullptr);  // no work: the thread ends
        pthread_join(thread_, nullptr);
    }
    FaultReportStack(const FaultReportStack&) = delete;
    FaultReportStack& operator=(const FaultReportStack&) = delete;

    // False when the thread could not be started; then `run` does nothing.
    bool started() const { return started_; }

    // Runs `work` on the thread and waits until it is done.
    template <typename Work>
    void run(Work work) {
        if (!started_) return;
        run([](void* w) { (*static_cast<Work*>(w))(); }, &work);
    }

private:
    void run(void (*call)(void*), void* work) {
        std::unique_lock lock(mutex_);
        call_ = call;
        work_ = work;
        pending_ = true;
        changed_.notify_all();
        changed_.wait(lock, [this] { return !pending_; });
    }

    static void* serve(void* self) {
        auto& stack = *static_cast<FaultReportStack*>(self);
        std::unique_lock lock(stack.mutex_);
        for (;;) {
            stack.changed_.wait(lock, [&] { return stack.pending_; });
            if (stack.call_ != nullptr) stack.call_(stack.work_);
            stack.pending_ = false;
            stack.changed_.notify_all();
            if (stack.call_ == nullptr) return nullptr;
        }
    }

    pthread_t thread_{};
    bool started_ = false;
    std::mutex mutex_;
    std::condition_variable changed_;
    void (*call_)(void*) = nullptr;
    void* work_ = nullptr;
    bool pending_ = false;
};

}  // namespace kavro::testing
