// Worker threads that spin briefly for the next task before they sleep: a batch step from
// Python takes a few hundred microseconds and the next one follows within a few, so a
// sleeping thread's wake-up latency would be a noticeable share of every step.

#include "worker_pool.hpp"

#include <pthread.h>

#include <chrono>
#include <stdexcept>
#include <string>
#include <system_error>

#if defined(__linux__)
#include <sched.h>
#endif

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

std::atomic<std::uint64_t> forks{0};

// Runs in the child of every fork(), on its only thread.
void countFork() { forks.fetch_add(1, std::memory_order_relaxed); }

}  // namespace

std::uint64_t forkGeneration() {
    // Registered once, before the first pool exists, so that every fork after it counts.
    static const bool registered = [] {
        if (pthread_atfork(nullptr, nullptr, countFork) != 0) {
            throw std::runtime_error("could not register the worker pool's fork handler");
        }
        return true;
    }();
    (void)registered;
    return forks.load(std::memory_order_relaxed);
}

int usableCpus() {
#if defined(__linux__)
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof(set), &set) == 0) {
        const int count = CPU_COUNT(&set);
        if (count > 0) return count;
    }
#endif
    const unsigned hardware = std::thread::hardware_concurrency();
    return hardware > 0 ? static_cast<int>(hardware) : 1;
}

// What the threads share. It lives apart from the pool so that a child of fork() can leave
// it alone: there its threads do not exist, its mutex may be held and its condition
// variables may count waiters that will never leave (destroying one would wait for them).
struct WorkerPool::Shared {
    // Starts num_threads - 1 threads; see WorkerPool's constructor.
    Shared(int num_threads, const ThreadLauncher& launch);
    ~Shared() { stop(); }

    void run(void* task, void (*call)(void*, int));
    void work(int t);
    void stop();

    const std::uint64_t born = forkGeneration();  // the process the threads run in
    std::vector<std::thread> threads;
    std::mutex mutex;
    std::condition_variable wake;   // a new task (round moved on) or stopping
    std::condition_variable done;   // pending fell to zero
    std::atomic<std::uint64_t> round{0};
    std::atomic<int> pending{0};
    std::atomic<bool> stopping{false};
    void* task_ = nullptr;
    void (*call_)(void*, int) = nullptr;
};

// A refused thread fails the whole pool rather than leaving it smaller: the caller asked
// for a number of threads, and a pool that quietly runs on fewer hides the resource limit
// that will bite again elsewhere. Results would be the same either way.
WorkerPool::Shared::Shared(int num_threads, const ThreadLauncher& launch) {
    threads.reserve(num_threads > 1 ? num_threads - 1 : 0);
    try {
        for (int t = 1; t < num_threads; ++t) {
            auto body = [this, t] { work(t); };
            threads.push_back(launch ? launch(body) : std::thread(body));
        }
    } catch (const std::system_error& e) {
        // The started threads wait for a task; they must be stopped and joined before the
        // members they wait on go away, or the caller would wait for ever.
        stop();
        const std::string started = std::to_string(threads.size() + 1);
        throw std::runtime_error("could start only " + started + " of " +
                                 std::to_string(num_threads) + " threads (" + e.what() +
                                 "); ask for " + started + " or fewer");
    } catch (...) {
        stop();
        throw;
    }
}

void WorkerPool::Shared::stop() {
    {
        std::lock_guard<std::mutex> lock(mutex);
        stopping.store(true);
        round.fetch_add(1, std::memory_order_release);
    }
    wake.notify_all();
    for (std::thread& thread : threads) {
        if (thread.joinable()) thread.join();
    }
}

void WorkerPool::Shared::run(void* task, void (*call)(void*, int)) {
    task_ = task;
    call_ = call;
    pending.store(static_cast<int>(threads.size()), std::memory_order_relaxed);
    {
        // Under the lock, so that a worker between its test and its wait cannot miss it.
        std::lock_guard<std::mutex> lock(mutex);
        round.fetch_add(1, std::memory_order_release);
    }
    wake.notify_all();

    call(task, 0);

    const auto finished = [this] { return pending.load(std::memory_order_acquire) == 0; };
    if (!spinUntil(finished)) {
        std::unique_lock<std::mutex> lock(mutex);
        done.wait(lock, finished);
    }
}

void WorkerPool::Shared::work(int t) {
    std::uint64_t seen = 0;
    for (;;) {
        const auto moved_on = [&] { return round.load(std::memory_order_acquire) != seen; };
        if (!spinUntil(moved_on)) {
            std::unique_lock<std::mutex> lock(mutex);
            wake.wait(lock, moved_on);
        }
        seen = round.load(std::memory_order_acquire);
        if (stopping.load()) return;

        call_(task_, t);

        if (pending.fetch_sub(1, std::memory_order_acq_rel) == 1) {
            // The lock orders this notification after the caller's test in done.wait.
            std::lock_guard<std::mutex> lock(mutex);
            done.notify_one();
        }
    }
}

WorkerPool::WorkerPool(int num_threads, const ThreadLauncher& launch)
    : num_threads_(num_threads > 1 ? num_threads : 1),
      launch_(launch),
      shared_(std::make_unique<Shared>(num_threads, launch)) {}

WorkerPool::~WorkerPool() {
    if (shared_->born != forkGeneration()) (void)shared_.release();  // see Shared
}

void WorkerPool::runErased(void* task, void (*call)(void*, int)) {
    if (num_threads_ == 1) {
        call(task, 0);
        return;
    }
    if (shared_->born != forkGeneration()) {
        // A child of fork(): the parent's threads are not here, so this process starts its
        // own; the parent's shared state is left as it is (see Shared).
        std::unique_ptr<Shared> fresh;
        try {
            fresh = std::make_unique<Shared>(num_threads_, launch_);
        } catch (const std::runtime_error& e) {
            throw std::runtime_error(std::string("after fork(): ") + e.what());
        }
        (void)shared_.release();
        shared_ = std::move(fresh);
    }
    shared_->run(task, call);
}

}  // namespace vyx::detail
