// One full game step with default settings (act, rewards, observations into kept
// containers, a new episode whenever one ends), and an episode reset.

#include <benchmark/benchmark.h>

#include <vector>

#include "vyx/environment.hpp"
#include "vyx/settings.hpp"

namespace {

using vyx::Vector3d;

void BM_FullStep(benchmark::State& state) {
    vyx::VYXSettings settings;
    vyx::Duelsphere env(settings);
    // Red pushes along-track at half its cap; blue dodges radially. Episodes run to the
    // time limit or until red's budget is spent.
    const std::vector<Vector3d> actions{Vector3d(0.002, 0.0, 0.0), Vector3d(0.0, 0.005, 0.001)};
    std::vector<double> rewards;
    std::vector<vyx::VectorXd> observations;
    for (auto _ : state) {
        env.act(actions);
        env.getRewards(actions, rewards);
        env.getObservations(observations);
        if (env.isTerminal() || env.isTruncated()) env.reset();
        benchmark::DoNotOptimize(rewards.data());
        benchmark::DoNotOptimize(observations.data());
    }
}
BENCHMARK(BM_FullStep);

// The parts of a step, to see which dominates.
void BM_Act(benchmark::State& state) {
    vyx::VYXSettings settings;
    vyx::Duelsphere env(settings);
    const std::vector<Vector3d> actions{Vector3d(0.002, 0.0, 0.0), Vector3d(0.0, 0.005, 0.001)};
    for (auto _ : state) {
        env.act(actions);
        if (env.isTerminal() || env.isTruncated()) env.reset();
    }
}
BENCHMARK(BM_Act);

void BM_Observations(benchmark::State& state) {
    vyx::VYXSettings settings;
    const vyx::Duelsphere env(settings);
    std::vector<vyx::VectorXd> observations;
    for (auto _ : state) {
        env.getObservations(observations);
        benchmark::DoNotOptimize(observations.data());
    }
}
BENCHMARK(BM_Observations);

void BM_Rewards(benchmark::State& state) {
    vyx::VYXSettings settings;
    const vyx::Duelsphere env(settings);
    const std::vector<Vector3d> actions{Vector3d::Zero(), Vector3d(0.0, 0.005, 0.001)};
    std::vector<double> rewards;
    for (auto _ : state) {
        env.getRewards(actions, rewards);
        benchmark::DoNotOptimize(rewards.data());
    }
}
BENCHMARK(BM_Rewards);

void BM_Reset(benchmark::State& state) {
    vyx::VYXSettings settings;
    vyx::Duelsphere env(settings);
    for (auto _ : state) {
        env.reset();
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_Reset);

}  // namespace
