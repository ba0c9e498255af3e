// The batch's worker pool: every share runs once, a refused thread fails the pool without
// hanging, and the default size follows the CPUs the process may use.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#if defined(__linux__)
#include <sched.h>
#endif

#include "vyx/batch.hpp"
#include "vyx/settings.hpp"
#include "worker_pool.hpp"

namespace {

using vyx::detail::WorkerPool;

TEST(WorkerPool, RunsEveryShareOnceOnEveryRun) {
    for (int size : {1, 2, 3, 5}) {
        SCOPED_TRACE("size " + std::to_string(size));
        WorkerPool pool(size);
        ASSERT_EQ(pool.size(), size);
        std::vector<std::atomic<int>> calls(static_cast<std::size_t>(size));
        auto task = [&](int t) { calls[static_cast<std::size_t>(t)]++; };
        for (int run = 0; run < 50; ++run) pool.run(task);
        for (const auto& c : calls) EXPECT_EQ(c.load(), 50);
    }
}

// The system refuses the thread after `refuse_after` have started; those must be stopped
// and joined (a joinable std::thread left behind would terminate the test) and the error
// must say how many threads, the calling one included, could run.
TEST(WorkerPool, RefusedThreadJoinsTheStartedOnesAndSaysHowManyCouldStart) {
    struct Case {
        int num_threads;
        int refuse_after;
        const char* message;
    };
    const Case cases[] = {
        {2, 0, "could start only 1 of 2 threads"},
        {8, 3, "could start only 4 of 8 threads"},
        {64, 62, "could start only 63 of 64 threads"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        std::atomic<int> started{0};
        std::atomic<int> finished{0};
        const vyx::detail::ThreadLauncher launch = [&](std::function<void()> body) {
            if (started.load() == c.refuse_after) {
                throw std::system_error(
                    std::make_error_code(std::errc::resource_unavailable_try_again));
            }
            ++started;
            return std::thread([&finished, body] {
                body();
                ++finished;
            });
        };
        try {
            WorkerPool pool(c.num_threads, launch);
            FAIL() << "no error";
        } catch (const std::runtime_error& e) {
            EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
        }
        EXPECT_EQ(finished.load(), c.refuse_after);
    }
}

#if defined(__linux__)
// Restores the calling thread's CPU mask when the test ends.
class OneCpu {
public:
    OneCpu() {
        sched_getaffinity(0, sizeof(saved), &saved);
        cpu_set_t one;
        CPU_ZERO(&one);
        for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
            if (CPU_ISSET(cpu, &saved)) {
                CPU_SET(cpu, &one);
                break;
            }
        }
        sched_setaffinity(0, sizeof(one), &one);
    }
    ~OneCpu() { sched_setaffinity(0, sizeof(saved), &saved); }

private:
    cpu_set_t saved;
};

TEST(WorkerPool, DefaultThreadsAreTheCpusTheProcessMayUse) {
    const int all = vyx::detail::usableCpus();
    EXPECT_GE(all, 1);
    const vyx::VYXSettings settings;
    EXPECT_EQ(vyx::DuelsphereBatch(settings, 1000, 0).numThreads(), std::min(all, 1000));
    {
        OneCpu restrict_to_one;
        EXPECT_EQ(vyx::detail::usableCpus(), 1);
        EXPECT_EQ(vyx::DuelsphereBatch(settings, 1000, 0).numThreads(), 1);
    }
    EXPECT_EQ(vyx::detail::usableCpus(), all);
}
#endif

}  // namespace
