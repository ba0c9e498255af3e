// The batch's worker pool: every share runs once, a refused thread fails the pool without
// hanging, the default size follows the CPUs the process may use, and a child of fork()
// runs, and drops, a pool whose threads it does not have.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#if defined(__linux__)
#include <sched.h>
#endif

#if defined(__unix__)
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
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

#if defined(__unix__)
// Runs body in a child of fork() and returns its exit status: body's result, 100 if it
// threw, 128 + the signal if it was killed, -1 if it had not ended after `timeout` (it is
// killed then, so that a hang fails the test instead of stalling it).
int inChild(const std::function<int()>& body,
            std::chrono::seconds timeout = std::chrono::seconds(60)) {
    const pid_t pid = fork();
    if (pid < 0) return -2;
    if (pid == 0) {
        int code = 100;
        try {
            code = body();
        } catch (...) {
        }
        _exit(code);  // no atexit handlers, no destructors of the parent's objects
    }
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    int status = 0;
    while (waitpid(pid, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > deadline) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            return -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// 0 when every share of `pool` ran exactly once on each of `runs` runs.
int runsEveryShareOnce(WorkerPool& pool, int runs) {
    std::vector<std::atomic<int>> calls(static_cast<std::size_t>(pool.size()));
    auto task = [&](int t) { calls[static_cast<std::size_t>(t)]++; };
    for (int run = 0; run < runs; ++run) pool.run(task);
    for (const auto& c : calls) {
        if (c.load() != runs) return 1;
    }
    return 0;
}

// The pool's threads wait on its condition variable when the process forks, or spin, or are
// busy with a run that another thread started: in the child none of them exists. The child
// must run on threads of its own and destroy the pool without joining the parent's (or
// destroying what they wait on), which would hang for ever.
TEST(WorkerPool, ChildOfForkRunsAndDropsThePoolWithoutTheParentsThreads) {
    struct Case {
        const char* name;
        bool run_in_flight;  // another thread of the parent is inside run() at the fork
        bool run_in_child;
        bool fork_again;     // the child runs the pool, then forks a grandchild that does
    };
    const Case cases[] = {
        {"idle pool, child runs and drops it", false, true, false},
        {"idle pool, child only drops it", false, false, false},
        {"run in flight, child runs and drops it", true, true, false},
        {"run in flight, child only drops it", true, false, false},
        {"grandchild runs and drops it", false, true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto pool = std::make_unique<WorkerPool>(3);
        ASSERT_EQ(runsEveryShareOnce(*pool, 10), 0);
        std::atomic<bool> stop{false};
        std::atomic<int> runs{0};
        std::thread busy;
        if (c.run_in_flight) {
            busy = std::thread([&] {
                // Shares long enough that a fork very likely lands inside a run.
                auto slow = [](int) { std::this_thread::sleep_for(std::chrono::milliseconds(2)); };
                while (!stop.load()) {
                    pool->run(slow);
                    ++runs;
                }
            });
            while (runs.load() < 3) std::this_thread::yield();
        }
        const int status = inChild([&] {
            if (c.fork_again) {
                if (runsEveryShareOnce(*pool, 10) != 0) return 1;
                return inChild([&] { return runsEveryShareOnce(*pool, 10); });
            }
            const int code = c.run_in_child ? runsEveryShareOnce(*pool, 10) : 0;
            pool.reset();
            return code;
        });
        if (busy.joinable()) {
            stop = true;
            busy.join();
        }
        EXPECT_EQ(status, 0);
        EXPECT_EQ(runsEveryShareOnce(*pool, 10), 0) << "the parent's pool after the fork";
    }
}

// A forked child's batch steps on threads of its own and gives what the parent's gives.
TEST(DuelsphereBatch, ChildOfForkStepsAsTheParentDoes) {
    vyx::VYXSettings settings;
    settings.setFloat("terminal_time", 300.0f);  // 30 steps: autoreset happens
    const int n = 256;                            // enough to step on the pool
    constexpr int obs_size = vyx::DuelsphereBatch::obs_size;
    vyx::DuelsphereBatch batch(settings, n, 2);
    vyx::DuelsphereBatch reference(settings, n, 1);
    ASSERT_EQ(batch.numThreads(), 2);

    std::mt19937_64 gen(3);
    std::uniform_real_distribution<double> dv(-0.01, 0.01);
    std::vector<double> actions(static_cast<std::size_t>(n) * 6);
    std::vector<double> obs(static_cast<std::size_t>(n) * 2 * obs_size);
    std::vector<double> rewards(static_cast<std::size_t>(n) * 2);
    std::unique_ptr<bool[]> terminated(new bool[n]);
    std::unique_ptr<bool[]> truncated(new bool[n]);
    auto step = [&](vyx::DuelsphereBatch& b) {
        b.step(actions.data(), obs.data(), rewards.data(), terminated.get(), truncated.get());
    };
    for (int k = 0; k < 5; ++k) {
        for (double& a : actions) a = dv(gen);
        step(batch);
        step(reference);
    }
    // What the parent's batch gives for the next 40 steps, from the one-thread reference.
    std::vector<std::vector<double>> all_actions, expected;
    for (int k = 0; k < 40; ++k) {
        for (double& a : actions) a = dv(gen);
        all_actions.push_back(actions);
        step(reference);
        expected.push_back(obs);
        expected.back().insert(expected.back().end(), rewards.begin(), rewards.end());
    }
    auto matches = [&](vyx::DuelsphereBatch& b) {
        for (int k = 0; k < 40; ++k) {
            actions = all_actions[static_cast<std::size_t>(k)];
            step(b);
            std::vector<double> got = obs;
            got.insert(got.end(), rewards.begin(), rewards.end());
            const std::vector<double>& want = expected[static_cast<std::size_t>(k)];
            if (std::memcmp(got.data(), want.data(), got.size() * sizeof(double)) != 0) {
                return 1;
            }
        }
        return 0;
    };
    EXPECT_EQ(inChild([&] { return matches(batch); }), 0);
    EXPECT_EQ(matches(batch), 0) << "the parent's batch after the fork";
}
#endif

}  // namespace
