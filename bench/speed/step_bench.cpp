// One full game step with default settings (act, rewards, observations into kept
// containers, a new episode whenever one ends), its parts, the batch, and a save and restore
// of an environment, all in one program so that their ratios come from the same run.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "vyx/batch.hpp"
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

// 1024 environments stepped together (automatic reset on), on 1 and 2 threads; the rate is
// environment steps per second.
void BM_BatchStep(benchmark::State& state) {
    const int n = 1024;
    vyx::VYXSettings settings;
    vyx::DuelsphereBatch batch(settings, n, static_cast<int>(state.range(0)));
    std::vector<double> actions(n * 6);
    for (int i = 0; i < n; ++i) {
        const double a[6] = {0.002, 0.0, 0.0, 0.0, 0.005, 0.001};
        std::copy(a, a + 6, actions.begin() + 6 * i);
    }
    std::vector<double> obs(n * 2 * 12);
    std::vector<double> rewards(n * 2);
    std::unique_ptr<bool[]> terminated(new bool[n]);
    std::unique_ptr<bool[]> truncated(new bool[n]);
    for (auto _ : state) {
        batch.step(actions.data(), obs.data(), rewards.data(), terminated.get(), truncated.get());
        benchmark::DoNotOptimize(obs.data());
    }
    state.SetItemsProcessed(state.iterations() * n);
}
BENCHMARK(BM_BatchStep)->Arg(1)->Arg(2)->UseRealTime();

// Small batches, arguments threads and environments: where threads stop paying for their
// wake-up (below 128 environments the batch keeps to the calling thread).
void BM_SmallBatchStep(benchmark::State& state) {
    const int n = static_cast<int>(state.range(1));
    vyx::VYXSettings settings;
    vyx::DuelsphereBatch batch(settings, n, static_cast<int>(state.range(0)));
    const std::vector<double> actions(n * 6, 0.001);
    std::vector<double> obs(n * 2 * 12);
    std::vector<double> rewards(n * 2);
    std::unique_ptr<bool[]> terminated(new bool[n]);
    std::unique_ptr<bool[]> truncated(new bool[n]);
    for (auto _ : state) {
        batch.step(actions.data(), obs.data(), rewards.data(), terminated.get(), truncated.get());
        benchmark::DoNotOptimize(obs.data());
    }
    state.SetItemsProcessed(state.iterations() * n);
}
BENCHMARK(BM_SmallBatchStep)->ArgsProduct({{1, 2}, {4, 64, 128, 256}})->UseRealTime();

// Snapshots, against the full step above in the same program.
// A mid-episode state saved and restored into the same environment, writing its store as
// VYXInterface does.
void BM_SaveRestore(benchmark::State& state) {
    vyx::VYXSettings settings;
    vyx::Duelsphere env(settings);
    const std::vector<Vector3d> actions{Vector3d(0.002, 0.0, 0.0), Vector3d(0.0, 0.005, 0.001)};
    for (int k = 0; k < 10; ++k) env.act(actions);
    for (auto _ : state) {
        const std::string bytes = env.saveState();
        env.restoreState(bytes, &settings);
        benchmark::DoNotOptimize(bytes.data());
    }
}
BENCHMARK(BM_SaveRestore);

// The same with two games in turn, so that no generator conversion is remembered: what a
// save and restore cost across episodes or environments.
void BM_SaveRestoreColdGenerator(benchmark::State& state) {
    vyx::VYXSettings settings_a, settings_b;
    vyx::Duelsphere a(settings_a), b(settings_b);
    b.reset();  // the same parameters, another point of the generator's sequence
    for (auto _ : state) {
        const std::string bytes_a = a.saveState();
        const std::string bytes_b = b.saveState();
        a.restoreState(bytes_b, &settings_a);
        b.restoreState(bytes_a, &settings_b);
        benchmark::DoNotOptimize(bytes_a.data());
    }
    state.SetItemsProcessed(2 * state.iterations());
}
BENCHMARK(BM_SaveRestoreColdGenerator);

void BM_Save(benchmark::State& state) {
    vyx::VYXSettings settings;
    vyx::Duelsphere env(settings);
    for (auto _ : state) {
        const std::string bytes = env.saveState();
        benchmark::DoNotOptimize(bytes.data());
    }
}
BENCHMARK(BM_Save);

}  // namespace
