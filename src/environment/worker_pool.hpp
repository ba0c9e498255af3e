#pragma once
// A fixed set of threads that run one task at a time, each thread its own share of it.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace vyx::detail {

// The CPUs this process may run on (its affinity mask), at least 1; the machine's hardware
// threads where the mask cannot be read.
int usableCpus();

// Starts a thread running body, or throws std::system_error as std::thread does.
using ThreadLauncher = std::function<std::thread(std::function<void()> body)>;

class WorkerPool {
public:
    // num_threads >= 1 counts the calling thread: num_threads - 1 threads are started here
    // and wait for work until the pool is destroyed. If the system refuses a thread, the
    // ones already started are stopped and joined and std::runtime_error says how many
    // could start. launch replaces std::thread's constructor (tests make it fail).
    explicit WorkerPool(int num_threads, const ThreadLauncher& launch = {});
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
    void stop();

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
