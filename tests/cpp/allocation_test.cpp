// The step loop (act, getRewards and getObservations with kept containers) must not touch
// the heap. This program replaces the global allocation functions to count calls.

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdlib>
#include <new>
#include <vector>

#include "vyx/environment.hpp"
#include "vyx/settings.hpp"

namespace {
std::size_t allocations = 0;

void* countedAlloc(std::size_t size) {
    ++allocations;
    if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
    throw std::bad_alloc();
}
}  // namespace

void* operator new(std::size_t size) { return countedAlloc(size); }
void* operator new[](std::size_t size) { return countedAlloc(size); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }

namespace vyx {
namespace {

TEST(StepAllocations, StepLoopWithKeptContainersAllocatesNothing) {
    VYXSettings settings;
    Duelsphere env(settings);
    const std::vector<Vector3d> actions{Vector3d(0.001, -0.002, 0.0005),
                                        Vector3d(0.0, 0.002, -0.0003)};
    std::vector<double> rewards;
    std::vector<VectorXd> observations;
    env.getRewards(actions, rewards);  // the first calls size the containers
    env.getObservations(observations);

    const std::size_t before = allocations;
    bool ended = false;
    for (int step = 0; step < 50; ++step) {
        env.act(actions);
        env.getRewards(actions, rewards);
        env.getObservations(observations);
        ended = ended || env.isTerminal() || env.isTruncated() || env.isCaptured();
    }
    const std::size_t during = allocations - before;

    EXPECT_EQ(during, 0u);
    EXPECT_FALSE(ended);  // the loop really stepped a live episode
    // The counter is live: a fresh container does allocate.
    std::vector<VectorXd> fresh;
    env.getObservations(fresh);
    EXPECT_GT(allocations - before, 0u);
}

}  // namespace
}  // namespace vyx
