// Worker threads that spin briefly for the next task before they sleep: a batch step from
// Python takes a few hundred microseconds and the next one follows within a few, so a
// sleeping thread's wake-up latency would be a noticeable share of every step.

#include "worker_pool.hpp"

#include <chrono>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

namespace vyx::detail {

namespace {

// How long a waiting thread polls before it blocks on the condition variable.
constexpr std::chrono::microseconds spin_time{100};

inline void cpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
    _mm_pause();
#else
    std::this_thread::yield();
#endif
}

// Polls ready() for up to spin_time; true once it holds.
template <class Ready>
bool spinUntil(Ready ready) {
    const auto deadline = std::chrono::steady_clock::now() + spin_time;
    for (;;) {
        for (int i = 0; i < 64; ++i) {
            if (ready()) return true;
            cpuRelax();
        }
        if (std::chrono::steady_clock::now() > deadline) return false;
    }
}

}  // namespace

WorkerPool::WorkerPool(int num_threads) {
    threads.reserve(num_threads > 1 ? num_threads - 1 : 0);
    for (int t = 1; t < num_threads; ++t) threads.emplace_back([this, t] { work(t); });
}

WorkerPool::~WorkerPool() {
    {
        std::lock_guard<std::mutex> lock(mutex);
        stopping.store(true);
        generation.fetch_add(1, std::memory_order_release);
    }
    wake.notify_all();
    for (std::thread& thread : threads) thread.join();
}

void WorkerPool::runErased(void* task, void (*call)(void*, int)) {
    if (threads.empty()) {
        call(task, 0);
        return;
    }
    task_ = task;
    call_ = call;
    pending.store(static_cast<int>(threads.size()), std::memory_order_relaxed);
    {
        // Under the lock, so that a worker between its test and its wait cannot miss it.
        std::lock_guard<std::mutex> lock(mutex);
        generation.fetch_add(1, std::memory_order_release);
    }
    wake.notify_all();

    call(task, 0);

    const auto finished = [this] { return pending.load(std::memory_order_acquire) == 0; };
    if (!spinUntil(finished)) {
        std::unique_lock<std::mutex> lock(mutex);
        done.wait(lock, finished);
    }
}

void WorkerPool::work(int t) {
    std::uint64_t seen = 0;
    for (;;) {
        const auto moved_on = [&] {
            return generation.load(std::memory_order_acquire) != seen;
        };
        if (!spinUntil(moved_on)) {
            std::unique_lock<std::mutex> lock(mutex);
            wake.wait(lock, moved_on);
        }
        seen = generation.load(std::memory_order_acquire);
        if (stopping.load()) return;

        call_(task_, t);

        if (pending.fetch_sub(1, std::memory_order_acq_rel) == 1) {
            // The lock orders this notification after the caller's test in done.wait.
            std::lock_guard<std::mutex> lock(mutex);
            done.notify_one();
        }
    }
}

}  // namespace vyx::detail
