#pragma once
// A fixed set of threads that run one task at a time, each thread its own share of it.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

namespace vyx::detail {

class WorkerPool {
public:
    // num_threads >= 1 counts the calling thread: num_threads - 1 threads are started here
    // and wait for work until the pool is destroyed.
    explicit WorkerPool(int num_threads);
    ~WorkerPool();
    WorkerPool(const WorkerPool&) = delete;
    WorkerPool& operator=(const WorkerPool&) = delete;

    int size() const { return static_cast<int>(threads.size()) + 1; }

    // Calls task(t) once for every t in [0, size()), t = 0 on the calling thread, and
    // returns when all calls have returned. task must not throw. One run at a time.
    template <class Task>
    void run(Task& task) {
        runErased(&task, [](void* f, int t) { (*static_cast<Task*>(f))(t); });
    }

private:
    void runErased(void* task, void (*call)(void*, int));
    void work(int t);

    std::vector<std::thread> threads;
    std::mutex mutex;
    std::condition_variable wake;   // a new task (generation moved on) or stopping
    std::condition_variable done;   // pending fell to zero
    std::atomic<std::uint64_t> generation{0};
    std::atomic<int> pending{0};
    std::atomic<bool> stopping{false};
    void* task_ = nullptr;
    void (*call_)(void*, int) = nullptr;
};

}  // namespace vyx::detail
