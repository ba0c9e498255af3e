#pragma once
// A fixed set of threads that run one task at a time, each thread its own share of it.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace vyx::detail {

// The CPUs this process may run on (its affinity mask), at least 1; the machine's hardware
// threads where the mask cannot be read.
int usableCpus();

// How many times fork() has made a child on the way to this process: 0 in the process that
// first called it, one more in each child (a pthread_atfork handler counts). A pool compares
// it with its own to know whether its threads exist here.
std::uint64_t forkGeneration();

// Starts a thread running body, or throws std::system_error as std::thread does.
using ThreadLauncher = std::function<std::thread(std::function<void()> body)>;

class WorkerPool {
public:
    // num_threads >= 1 counts the calling thread: num_threads - 1 threads are started here
    // and wait for work until the pool is destroyed. If the system refuses a thread, the
    // ones already started are stopped and joined and std::runtime_error says how many
    // could start. launch replaces std::thread's constructor (tests make it fail).
    //
    // In a child of fork() the threads are not there: the first run starts num_threads - 1
    // new ones (throwing as above if it cannot), and the parent's, with the locks and
    // condition variables they may have held or waited on, are left untouched (leaked),
    // never joined or destroyed.
    explicit WorkerPool(int num_threads, const ThreadLauncher& launch = {});
    ~WorkerPool();
    WorkerPool(const WorkerPool&) = delete;
    WorkerPool& operator=(const WorkerPool&) = delete;

    int size() const { return num_threads_; }

    // Calls task(t) once for every t in [0, size()), t = 0 on the calling thread, and
    // returns when all calls have returned. task must not throw. One run at a time. Throws
    // std::runtime_error, before any call, only in a child of fork() that cannot start its
    // threads.
    template <class Task>
    void run(Task& task) {
        runErased(&task, [](void* f, int t) { (*static_cast<Task*>(f))(t); });
    }

private:
    struct Shared;  // the threads and what they wait on

    void runErased(void* task, void (*call)(void*, int));

    int num_threads_;
    ThreadLauncher launch_;
    std::unique_ptr<Shared> shared_;
};

}  // namespace vyx::detail
