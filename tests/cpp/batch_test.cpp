// DuelsphereBatch: every environment is the Duelsphere of its seed, bit for bit, whatever the
// number of threads; the next-step automatic reset; errors.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "vyx/batch.hpp"
#include "vyx/environment.hpp"
#include "vyx/settings.hpp"

namespace vyx {
namespace {

constexpr int obs_size = DuelsphereBatch::obs_size;

// A step over (N, 2, 3) actions, (N, 2, 12) observations and (N, 2) rewards, rows blue, red.
BatchStep interleaved(const double* actions, double* obs, double* rewards) {
    BatchStep io;
    for (int a = 0; a < 2; ++a) {
        io.actions[a] = actions + 3 * a;
        io.observations[a] = obs + obs_size * a;
        io.rewards[a] = rewards + a;
    }
    io.actions_stride = 6;
    io.observations_stride = 2 * obs_size;
    io.rewards_stride = 2;
    return io;
}

bool sameBits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

// What one environment of the batch returned at one step.
struct Row {
    const double* obs;     // 2 x 12
    const double* reward;  // 2
    bool terminated;
    bool truncated;
};

// The Duelsphere of each environment, driven the way the batch drives it.
struct Reference {
    Reference(const VYXSettings& settings, int n) {
        for (int i = 0; i < n; ++i) {
            stores.push_back(std::make_unique<VYXSettings>());
            settings.copyTo(*stores.back());
            stores.back()->setInt("random_seed", settings.getInt("random_seed") + i);
            envs.push_back(std::make_unique<Duelsphere>(*stores.back()));
        }
        ended.assign(static_cast<std::size_t>(n), false);
    }

    // One step of environment i, checked against the batch's row. With autoreset an
    // environment that ended at its previous step starts its next episode instead.
    ::testing::AssertionResult check(int i, const std::vector<Vector3d>& actions, const Row& row,
                                     bool autoreset) {
        Duelsphere& env = *envs[i];
        std::vector<double> rewards{0.0, 0.0};
        bool terminated = false;
        bool truncated = false;
        if (autoreset && ended[i]) {
            env.reset();
        } else {
            env.act(actions);
            env.getRewards(actions, rewards);
            terminated = env.isTerminal();
            truncated = env.isTruncated();
        }
        ended[i] = terminated || truncated;
        env.getObservations(obs);
        if (row.terminated != terminated || row.truncated != truncated)
            return ::testing::AssertionFailure() << "flags of environment " << i;
        for (int a = 0; a < 2; ++a) {
            if (!sameBits(row.reward[a], rewards[a]))
                return ::testing::AssertionFailure() << "reward " << a << " of environment " << i;
            for (int k = 0; k < obs_size; ++k) {
                if (!sameBits(row.obs[a * obs_size + k], obs[a][k]))
                    return ::testing::AssertionFailure()
                           << "observation " << a << "[" << k << "] of environment " << i;
            }
        }
        return ::testing::AssertionSuccess();
    }

    std::vector<std::unique_ptr<VYXSettings>> stores;
    std::vector<std::unique_ptr<Duelsphere>> envs;
    std::vector<bool> ended;
    std::vector<VectorXd> obs;
};

// Random requests per agent, some far beyond the cap, so that red runs out of fuel in some
// environments while others reach the time limit.
std::vector<double> randomActions(std::mt19937_64& gen, int n) {
    std::uniform_real_distribution<double> c(-0.012, 0.012);
    std::vector<double> a(static_cast<std::size_t>(n) * 6);
    for (double& x : a) x = c(gen);
    return a;
}

std::vector<Vector3d> actionsOf(const std::vector<double>& a, int i) {
    const double* p = a.data() + 6 * i;
    return {Vector3d(p[0], p[1], p[2]), Vector3d(p[3], p[4], p[5])};
}

VYXSettings shortEpisodes() {
    VYXSettings s;
    s.setInt("random_seed", 2024);
    s.setFloat("terminal_time", 300.0f);  // 30 steps
    s.setFloat("dv_init_red", 0.1f);
    return s;
}

TEST(DuelsphereBatch, EveryEnvironmentIsTheDuelsphereOfItsSeedWhateverTheThreads) {
    const VYXSettings settings = shortEpisodes();
    const int n = 7;  // shares of unequal size on 2 and 3 threads
    for (int threads : {1, 2, 3}) {
        for (bool autoreset : {true, false}) {
            SCOPED_TRACE("threads " + std::to_string(threads) +
                         (autoreset ? ", autoreset" : ", no autoreset"));
            DuelsphereBatch batch(settings, n, threads);
            batch.setAutoreset(autoreset);
            ASSERT_EQ(batch.numThreads(), threads);
            Reference ref(settings, n);

            std::vector<double> obs(n * 2 * obs_size);
            std::vector<double> rewards(n * 2);
            std::unique_ptr<bool[]> terminated(new bool[n]);
            std::unique_ptr<bool[]> truncated(new bool[n]);
            std::mt19937_64 gen(threads);
            int resets = 0;
            for (int step = 0; step < 100; ++step) {
                const std::vector<double> actions = randomActions(gen, n);
                batch.step(actions.data(), obs.data(), rewards.data(), terminated.get(),
                           truncated.get());
                for (int i = 0; i < n; ++i) {
                    resets += autoreset && ref.ended[i];
                    const Row row{&obs[i * 2 * obs_size], &rewards[i * 2], terminated[i],
                                  truncated[i]};
                    ASSERT_TRUE(ref.check(i, actionsOf(actions, i), row, autoreset))
                        << "step " << step;
                    EXPECT_TRUE(sameBits(batch.getCurrentTime(i), ref.envs[i]->getCurrentTime()));
                }
            }
            if (autoreset) {
                EXPECT_GT(resets, 2 * n);  // several episodes per environment
            }
        }
    }
}

// Callers size action spaces and observation scales from these; they must be what the
// engine runs with, whichever way it got them.
TEST(DuelsphereBatch, ParametersAreTheSettingsInForce) {
    VYXSettings settings;
    settings.setFloat("dv_max_per_step_red", 0.02f);
    settings.setFloat("sma_base", 7000.0f);
    settings.setInt("random_seed", 9);
    DuelsphereBatch batch(settings, 2, 1);
    const auto params = batch.parameters();
    std::vector<std::string> keys;
    for (const auto& [key, value] : params) {
        keys.push_back(key);
        SCOPED_TRACE(key);
        if (key == "random_seed") {
            EXPECT_EQ(value, 9.0);
        } else {
            EXPECT_EQ(value, static_cast<double>(settings.getFloat(key)));
        }
    }
    for (const char* key : {"timestep", "terminal_time", "capture_distance", "dv_init_red",
                            "dv_max_per_step_blue", "reward_timeout_weight", "TA_base"}) {
        EXPECT_NE(std::find(keys.begin(), keys.end(), key), keys.end()) << key;
    }

    // A snapshot of another game brings its parameters along.
    DuelsphereBatch other(VYXSettings(), 2, 1);
    other.restoreState(batch.saveState());
    EXPECT_EQ(other.parameters(), params);
}

TEST(DuelsphereBatch, ResetStartsEachEnvironmentsNextEpisode) {
    const VYXSettings settings = shortEpisodes();
    const int n = 5;
    DuelsphereBatch batch(settings, n, 2);
    Reference ref(settings, n);
    std::vector<double> first(n * 2 * obs_size), next(n * 2 * obs_size);
    batch.getObservations(first.data());
    batch.reset(next.data());
    for (int i = 0; i < n; ++i) {
        SCOPED_TRACE(i);
        ref.envs[i]->getObservations(ref.obs);
        EXPECT_EQ(0, std::memcmp(&first[i * 2 * obs_size], ref.obs[0].data(), 12 * 8));
        ref.envs[i]->reset();
        ref.envs[i]->getObservations(ref.obs);
        EXPECT_EQ(0, std::memcmp(&next[i * 2 * obs_size], ref.obs[0].data(), 12 * 8));
        EXPECT_EQ(0, std::memcmp(&next[i * 2 * obs_size + 12], ref.obs[1].data(), 12 * 8));
        EXPECT_EQ(batch.getCurrentTime(i), 0.0);
    }
}

// Over 1e9 s the Kepler solver cannot meet its tolerance on some of these eccentric orbits
// (it depends on where the episode starts them): those environments keep their state, the
// others step, and the lowest-numbered failure is reported, on any number of threads. With
// seed 16 environments 4, 7 and 11 fail, in more than one thread's share.
TEST(DuelsphereBatch, PropagationFailureEndsOnlyThatEnvironmentsEpisode) {
    VYXSettings settings;
    settings.setInt("random_seed", 16);
    settings.setFloat("sma_base", 7000.0f);
    settings.setFloat("ecc_base", 0.3f);
    settings.setFloat("incl_base", 0.5f);
    settings.setFloat("timestep", 1e9f);
    settings.setFloat("terminal_time", 1e10f);
    const int n = 12;
    const std::vector<double> zero(n * 6, 0.0);

    Reference probe(settings, n);
    std::vector<std::string> messages(n);
    for (int i = 0; i < n; ++i) {
        try {
            Duelsphere copy = *probe.envs[i];
            copy.act(actionsOf(zero, i));
        } catch (const std::runtime_error& e) {
            messages[i] = e.what();
        }
    }
    const auto fails = std::count_if(messages.begin(), messages.end(),
                                     [](const std::string& m) { return !m.empty(); });
    ASSERT_GT(fails, 1) << "the test needs failing environments";
    ASSERT_LT(fails, n) << "the test needs environments that step";

    for (int threads : {1, 2, 3}) {
        SCOPED_TRACE(threads);
        DuelsphereBatch batch(settings, n, threads);
        std::vector<double> obs(n * 2 * obs_size), rewards(n * 2, -1.0);
        std::unique_ptr<bool[]> terminated(new bool[n]), truncated(new bool[n]);
        std::unique_ptr<bool[]> failed(new bool[n]);
        BatchStep io = interleaved(zero.data(), obs.data(), rewards.data());
        io.terminated = terminated.get();
        io.truncated = truncated.get();
        io.info.failed = failed.get();
        batch.step(io);  // does not throw
        for (int i = 0; i < n; ++i) {
            SCOPED_TRACE("environment " + std::to_string(i));
            const bool fails_here = !messages[i].empty();
            Duelsphere expected = *probe.envs[i];
            if (!fails_here) expected.act(actionsOf(zero, i));
            const auto a = batch.getSatStates(i);
            const auto b = expected.getSatStates();
            for (const char* name : {"blue_sat", "red_sat"}) {
                EXPECT_EQ(0, std::memcmp(a.at(name).r_j2000.data(), b.at(name).r_j2000.data(), 24));
            }
            EXPECT_EQ(batch.getCurrentTime(i), expected.getCurrentTime());
            EXPECT_EQ(failed[i], fails_here);
            EXPECT_EQ(batch.lastError(i), messages[i]);
            if (fails_here) {
                EXPECT_TRUE(truncated[i]);
                EXPECT_FALSE(terminated[i]);
                EXPECT_EQ(rewards[2 * i + 1], 0.0);
            }
        }
        // The next step restarts the failed environments like any ended episode.
        batch.step(io);
        for (int i = 0; i < n; ++i) {
            if (!messages[i].empty()) {
                EXPECT_EQ(batch.getCurrentTime(i), 0.0);
                EXPECT_FALSE(failed[i]);
                EXPECT_EQ(batch.lastError(i), "");
            }
        }
    }
}

TEST(DuelsphereBatch, SameStepAutoresetGivesTheEndedEpisodesLastValuesAndTheNextStart) {
    const VYXSettings settings = shortEpisodes();
    const int n = 5;
    DuelsphereBatch batch(settings, n, 2);
    batch.setAutoresetMode(Autoreset::same_step);
    Reference ref(settings, n);

    // Red's rows only, in arrays of their own; blue never burns.
    std::vector<double> red_actions(n * 3), obs(n * obs_size), final_obs(n * obs_size);
    std::vector<double> reward(n), separation(n), final_separation(n), fuel(n), time(n);
    std::unique_ptr<bool[]> terminated(new bool[n]), truncated(new bool[n]);
    BatchStep io;
    io.actions[1] = red_actions.data();
    io.observations[1] = obs.data();
    io.observations_stride = obs_size;
    io.rewards[1] = reward.data();
    io.terminated = terminated.get();
    io.truncated = truncated.get();
    io.info.separation = separation.data();
    io.info.fuel[1] = fuel.data();
    io.info.time = time.data();
    io.final_observations[1] = final_obs.data();
    io.final_info.separation = final_separation.data();

    std::mt19937_64 gen(5);
    std::vector<std::vector<VectorXd>> expected_obs(n);
    int ended = 0;
    for (int step = 0; step < 120; ++step) {
        const std::vector<double> both = randomActions(gen, n);
        std::vector<double> actions(both);
        for (int i = 0; i < n; ++i) {
            for (int k = 0; k < 3; ++k) {
                actions[i * 6 + k] = 0.0;
                red_actions[i * 3 + k] = both[i * 6 + 3 + k];
            }
        }
        batch.step(io);
        for (int i = 0; i < n; ++i) {
            SCOPED_TRACE("step " + std::to_string(step) + ", environment " + std::to_string(i));
            Duelsphere& env = *ref.envs[i];
            const auto act = actionsOf(actions, i);
            env.act(act);
            std::vector<double> rewards;
            env.getRewards(act, rewards);
            ASSERT_TRUE(sameBits(reward[i], rewards[1]));
            ASSERT_EQ(terminated[i], env.isTerminal());
            ASSERT_EQ(truncated[i], env.isTruncated());
            std::vector<VectorXd> o;
            if (terminated[i] || truncated[i]) {
                ++ended;
                env.getObservations(o);
                for (int k = 0; k < obs_size; ++k) {
                    ASSERT_TRUE(sameBits(final_obs[i * obs_size + k], o[1][k]));
                }
                const auto s = env.getSatStates();
                ASSERT_TRUE(sameBits(final_separation[i],
                                     (s.at("blue_sat").r_j2000 - s.at("red_sat").r_j2000).norm()));
                env.reset();
            }
            env.getObservations(o);
            for (int k = 0; k < obs_size; ++k) {
                ASSERT_TRUE(sameBits(obs[i * obs_size + k], o[1][k]));
            }
            ASSERT_TRUE(sameBits(time[i], env.getCurrentTime()));
            ASSERT_TRUE(sameBits(fuel[i], env.getSatStates().at("red_sat").dv_remain));
        }
    }
    EXPECT_GT(ended, n);
}

// Red burns full thrust along-track until its budget is gone. Under the engine's rule the
// fuel-out ends the episode; with fuel_out_ends off red coasts on to the time limit, every
// step the same as under the engine's rule except the flag. observe_fuel_time fills
// elements 10 and 11. A snapshot carries the options, and refuses none of these states.
TEST(DuelsphereBatch, OptionsLetRedCoastAfterItsFuelOutAndObserveFuelAndClock) {
    const VYXSettings settings = shortEpisodes();  // 0.1 km/s of budget, 30 steps of time
    DuelsphereBatch engine_rule(settings, 1, 1), coasting(settings, 1, 1);
    engine_rule.setAutoreset(false);
    coasting.setAutoreset(false);
    coasting.setOptions(GameOptions{false, true});
    const double actions[6] = {0, 0, 0, 0, 0.01, 0};
    double obs[2][24], rewards[2][2];
    bool terminated[2], truncated[2];
    int fuel_out_step = -1, steps = 0;
    for (; steps < 40; ++steps) {
        engine_rule.step(actions, obs[0], rewards[0], &terminated[0], &truncated[0]);
        coasting.step(actions, obs[1], rewards[1], &terminated[1], &truncated[1]);
        for (int k = 0; k < 10; ++k) EXPECT_TRUE(sameBits(obs[0][k], obs[1][k]));
        EXPECT_TRUE(sameBits(rewards[0][1], rewards[1][1]));
        EXPECT_EQ(obs[0][obs_size + 10], 0.0);
        const double red_fuel = coasting.getSatStates(0).at("red_sat").dv_remain;
        EXPECT_TRUE(sameBits(obs[1][obs_size + 10], red_fuel));
        EXPECT_TRUE(sameBits(obs[1][obs_size + 11], coasting.getCurrentTime(0)));
        if (terminated[0] && fuel_out_step < 0) fuel_out_step = steps;
        EXPECT_FALSE(terminated[1]);
        const std::string bytes = coasting.saveState();
        DuelsphereBatch copy(settings, 1, 1);
        copy.restoreState(bytes);
        EXPECT_EQ(copy.options(), coasting.options());
        if (truncated[1]) break;
    }
    EXPECT_EQ(fuel_out_step, 10);  // 0.1f is a little over 0.1: an 11th burn takes the rest
    EXPECT_EQ(steps, 29);  // the time limit
}

TEST(DuelsphereBatch, NonFiniteActionsAreRefusedBeforeAnythingSteps) {
    const VYXSettings settings = shortEpisodes();
    const int n = 4;
    DuelsphereBatch batch(settings, n, 2);
    std::vector<double> obs(n * 2 * obs_size), rewards(n * 2);
    std::unique_ptr<bool[]> terminated(new bool[n]), truncated(new bool[n]);
    for (double bad : {std::nan(""), HUGE_VAL, -HUGE_VAL}) {
        std::vector<double> actions(n * 6, 0.001);
        actions[2 * 6 + 3 + 1] = bad;  // red, environment 2
        try {
            batch.step(actions.data(), obs.data(), rewards.data(), terminated.get(),
                       truncated.get());
            ADD_FAILURE() << "accepted " << bad;
        } catch (const std::invalid_argument& e) {
            EXPECT_STREQ(e.what(),
                         "DuelsphereBatch: the action of red_sat in environment 2 is not finite");
        }
        for (int i = 0; i < n; ++i) EXPECT_EQ(batch.getCurrentTime(i), 0.0);
    }
}

TEST(DuelsphereBatch, NonFiniteResultFailsTheStepWhereDuelsphereKeepsIt) {
    // A cap of 1000 km/s and the budget for it: one full burn puts red on an orbit whose
    // Kepler solve stops on a NaN update, which the solver takes as converged.
    VYXSettings settings;
    settings.setFloat("dv_max_per_step_red", 1000.0f);
    settings.setFloat("dv_init_red", 1e6f);
    const Vector3d full_burn(0.0, 1000.0, 0.0);

    // Duelsphere keeps what the solver gives: degenerate input yields non-finite numbers.
    Duelsphere raw(settings);
    raw.act({Vector3d::Zero(), full_burn});
    ASSERT_FALSE(std::isfinite(raw.getSatStates().at("red_sat").r_j2000.norm()));

    const int n = 2;  // environment 1 burns, environment 0 coasts
    DuelsphereBatch batch(settings, n, 1);
    batch.setAutoresetMode(Autoreset::disabled);
    const auto before = batch.getSatStates(1);
    std::vector<double> actions(n * 6, 0.0), obs(n * 2 * obs_size), rewards(n * 2, -1.0);
    actions[6 + 3 + 1] = full_burn[1];
    bool terminated[n], truncated[n], failed[n];
    BatchStep io = interleaved(actions.data(), obs.data(), rewards.data());
    io.terminated = terminated;
    io.truncated = truncated;
    io.info.failed = failed;
    batch.step(io);

    EXPECT_EQ(batch.lastError(1), "propagation gave a non-finite state of red_sat");
    EXPECT_TRUE(failed[1] && truncated[1] && !terminated[1]);
    EXPECT_EQ(rewards[3], 0.0);
    EXPECT_EQ(batch.getCurrentTime(1), 0.0);  // all or nothing: the state as before the step
    const auto after = batch.getSatStates(1);
    for (const char* name : {"blue_sat", "red_sat"}) {
        const SatState& a = after.at(name);
        const SatState& b = before.at(name);
        EXPECT_EQ(0, std::memcmp(a.r_j2000.data(), b.r_j2000.data(), 24));
        EXPECT_EQ(0, std::memcmp(a.v_j2000.data(), b.v_j2000.data(), 24));
        EXPECT_EQ(a.dv_remain, b.dv_remain);
    }
    for (double x : obs) EXPECT_TRUE(std::isfinite(x));
    EXPECT_FALSE(failed[0]);
    EXPECT_EQ(batch.lastError(0), "");
    EXPECT_EQ(batch.getCurrentTime(0), 10.0);
}

TEST(DuelsphereBatch, RefusesBadSizesSettingsAndIndices) {
    VYXSettings settings;
    EXPECT_THROW(DuelsphereBatch(settings, 0), std::invalid_argument);
    EXPECT_THROW(DuelsphereBatch(settings, 4, -1), std::invalid_argument);
    VYXSettings invalid;
    invalid.setFloat("timestep", -1.0f);
    try {
        DuelsphereBatch batch(invalid, 4);
        ADD_FAILURE() << "built from an invalid store";
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), "VYXSettings: timestep must be > 0");
    }
    DuelsphereBatch batch(settings, 3, 1);
    EXPECT_THROW(batch.getSatStates(3), std::out_of_range);
    EXPECT_THROW(batch.getCurrentTime(-1), std::out_of_range);
    EXPECT_GE(DuelsphereBatch(settings, 2).numThreads(), 1);  // 0: one per hardware thread
}

}  // namespace
}  // namespace vyx
