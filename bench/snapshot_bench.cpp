// Save plus restore of one environment (rolling it back to a saved step), against one full
// step of the same environment in the same run.

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "vyx/environment.hpp"
#include "vyx/settings.hpp"

namespace {

using vyx::Vector3d;

// As in step_bench: red pushes along-track at half its cap, blue dodges radially.
const std::vector<Vector3d> actions{Vector3d(0.002, 0.0, 0.0), Vector3d(0.0, 0.005, 0.001)};

void BM_FullStep(benchmark::State& state) {
    vyx::VYXSettings settings;
    vyx::Duelsphere env(settings);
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

// A mid-episode state saved and restored into the same environment, writing its store as
// VYXInterface does.
void BM_SaveRestore(benchmark::State& state) {
    vyx::VYXSettings settings;
    vyx::Duelsphere env(settings);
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
