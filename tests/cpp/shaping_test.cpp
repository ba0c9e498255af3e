// Potential-based shaping (GameOptions::shaping): the terms of an episode sum to the change
// of the potential, -Phi(s_0) as the potential after an end is 0, however the episode ends;
// shaping changes nothing but red's reward; the potential is the documented formula; a
// snapshot carries the option.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>
#include <unordered_map>
#include <vector>

#include "vyx/astro.hpp"
#include "vyx/batch.hpp"
#include "vyx/settings.hpp"

namespace vyx {
namespace {

constexpr int obs_size = DuelsphereBatch::obs_size;

bool sameBits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

VYXSettings shortEpisodes() {
    VYXSettings s;
    s.setInt("random_seed", 2024);
    s.setFloat("terminal_time", 300.0f);  // 30 steps
    s.setFloat("dv_init_red", 0.1f);
    return s;
}

// Orbits so eccentric and steps so long that the Kepler solve fails in some environments.
VYXSettings failingSteps() {
    VYXSettings s;
    s.setInt("random_seed", 16);
    s.setFloat("sma_base", 7000.0f);
    s.setFloat("ecc_base", 0.3f);
    s.setFloat("incl_base", 0.5f);
    s.setFloat("timestep", 1e9f);
    s.setFloat("terminal_time", 1e10f);
    return s;
}

// Blue on a circular orbit and red 6 km behind it, closing at 0.05 km/s: a capture within a
// few steps without a burn.
std::unordered_map<std::string, SatState> closingStates() {
    SatState blue, red;
    blue.r_j2000 = Vector3d(42164.0, 0.0, 0.0);
    blue.v_j2000 = Vector3d(0.0, std::sqrt(mu / 42164.0), 0.0);
    blue.dv_remain = 0.2;
    blue.is_alive = true;
    red = blue;
    red.r_j2000.y() -= 6.0;
    red.v_j2000.y() += 0.05;
    return {{"blue_sat", blue}, {"red_sat", red}};
}

enum class End { capture, fuel_out, time_limit, failed };

struct Case {
    const char* name;
    VYXSettings settings;
    int num_envs;
    bool fuel_out_ends;
    Vector3d blue, red;  // every step's impulses, km/s
    bool closing_start;
    End expected;  // how at least one environment's episode ends
};

class ShapingTelescopes : public ::testing::TestWithParam<int> {};

std::vector<Case> cases() {
    const Vector3d none = Vector3d::Zero(), full(0.0, 0.01, 0.0), blue_burn(0.005, 0.0, 0.0);
    return {
        {"capture", VYXSettings(), 2, true, none, none, true, End::capture},
        {"fuel-out", shortEpisodes(), 3, true, blue_burn, full, false, End::fuel_out},
        {"time limit", shortEpisodes(), 3, true, blue_burn, none, false, End::time_limit},
        {"red coasts to the time limit", shortEpisodes(), 3, false, blue_burn, full, false,
         End::time_limit},
        {"failed step", failingSteps(), 12, true, none, none, false, End::failed},
    };
}

// A shaped and a plain batch play the same episodes; the difference of red's rewards is
// the shaping term. Blue's reward stays the engine's 0.
TEST_P(ShapingTelescopes, TermsSumToMinusTheStartPotential) {
    const Case c = cases()[static_cast<std::size_t>(GetParam())];
    SCOPED_TRACE(c.name);
    const int n = c.num_envs;
    DuelsphereBatch plain(c.settings, n, 1), shaped(c.settings, n, 1);
    GameOptions options;
    options.fuel_out_ends = c.fuel_out_ends;
    plain.setOptions(options);
    options.shaping = true;
    shaped.setOptions(options);
    for (DuelsphereBatch* b : {&plain, &shaped}) {
        b->setAutoreset(false);
        if (c.closing_start) {
            for (int i = 0; i < n; ++i) b->resetWithStates(i, closingStates());
        }
    }
    std::vector<double> actions;
    for (int i = 0; i < n; ++i) {
        for (const Vector3d& a : {c.blue, c.red}) {
            actions.insert(actions.end(), {a.x(), a.y(), a.z()});
        }
    }
    std::vector<double> start(n), sum(n, 0.0);
    for (int i = 0; i < n; ++i) {
        start[i] = shaped.shapingPotential(i);
        EXPECT_LT(start[i], 0.0);
    }
    std::vector<bool> ended(n, false);
    int seen[4] = {};
    for (int step = 0; step < 400 && std::count(ended.begin(), ended.end(), true) < n; ++step) {
        std::vector<double> obs[2], rewards[2];
        std::vector<char> flags[2][4];  // terminated, truncated, captured, failed
        for (int k = 0; k < 2; ++k) {
            DuelsphereBatch& b = k == 0 ? plain : shaped;
            obs[k].assign(n * 2 * obs_size, 0.0);
            rewards[k].assign(n * 2, -1.0);
            for (auto& f : flags[k]) f.assign(n, 0);
            BatchStep io;
            for (int a = 0; a < 2; ++a) {
                io.actions[a] = actions.data() + 3 * a;
                io.observations[a] = obs[k].data() + obs_size * a;
                io.rewards[a] = rewards[k].data() + a;
            }
            io.actions_stride = 6;
            io.observations_stride = 2 * obs_size;
            io.rewards_stride = 2;
            io.terminated = reinterpret_cast<bool*>(flags[k][0].data());
            io.truncated = reinterpret_cast<bool*>(flags[k][1].data());
            io.info.captured = reinterpret_cast<bool*>(flags[k][2].data());
            io.info.failed = reinterpret_cast<bool*>(flags[k][3].data());
            b.step(io);
        }
        for (int i = 0; i < n; ++i) {
            if (ended[i]) continue;
            for (int k = 0; k < 2 * obs_size; ++k) {
                ASSERT_TRUE(sameBits(obs[0][2 * obs_size * i + k], obs[1][2 * obs_size * i + k]));
            }
            for (const auto& f : {0, 1, 2, 3}) ASSERT_EQ(flags[0][f][i], flags[1][f][i]);
            EXPECT_EQ(rewards[1][2 * i], 0.0);
            sum[i] += rewards[1][2 * i + 1] - rewards[0][2 * i + 1];
            if (!flags[0][0][i] && !flags[0][1][i]) continue;
            ended[i] = true;
            const End end = flags[0][3][i]   ? End::failed
                            : flags[0][2][i] ? End::capture
                            : flags[0][0][i] ? End::fuel_out
                                             : End::time_limit;
            ++seen[static_cast<int>(end)];
            SCOPED_TRACE("environment " + std::to_string(i));
            EXPECT_EQ(shaped.shapingPotential(i), 0.0);
            EXPECT_NEAR(sum[i], -start[i], 1e-10 * std::abs(start[i]));
        }
    }
    EXPECT_EQ(std::count(ended.begin(), ended.end(), true), n);
    EXPECT_GT(seen[static_cast<int>(c.expected)], 0);
}

INSTANTIATE_TEST_SUITE_P(EveryEnd, ShapingTelescopes, ::testing::Range(0, 5));

// -w_dist * steps left * ((d - D) / D + b / B): 10 km apart (D = 5 km), blue with a quarter
// of its 0.2 km/s, weight 2, 360 steps left, then 359 after a step.
TEST(Shaping, PotentialIsTheDistanceTermOverTheStepsLeftWithBluesBudget) {
    VYXSettings settings;
    settings.setFloat("reward_phase_dist_weight", 2.0f);
    DuelsphereBatch batch(settings, 1, 1);
    auto states = closingStates();
    states["red_sat"] = states["blue_sat"];
    states["red_sat"].r_j2000.x() += 10.0;
    states["blue_sat"].dv_remain = 0.05;
    batch.resetWithStates(0, states);
    const double blue_share = 0.05 / static_cast<double>(0.2f);
    EXPECT_NEAR(batch.shapingPotential(0), -2.0 * 360.0 * (1.0 + blue_share), 1e-9);
    const double none[6] = {};
    double obs[2 * obs_size], rewards[2];
    bool terminated, truncated;
    batch.step(none, obs, rewards, &terminated, &truncated);
    const auto after = batch.getSatStates(0);
    const double separation = (after.at("blue_sat").r_j2000 - after.at("red_sat").r_j2000).norm();
    EXPECT_NEAR(batch.shapingPotential(0),
                -2.0 * 359.0 * ((separation - 5.0) / 5.0 + blue_share), 1e-9);
}

// A snapshot of a shaped batch restored into a plain one brings the option with it, and
// both continue with the same rewards bit for bit; switched off, the option stays off.
TEST(Shaping, SnapshotCarriesTheOption) {
    const VYXSettings settings = shortEpisodes();
    const int n = 3;
    DuelsphereBatch shaped(settings, n, 1), restored(settings, n, 1);
    GameOptions on;
    on.shaping = true;
    shaped.setOptions(on);
    std::vector<double> actions(n * 6, 0.004), obs(n * 2 * obs_size), rewards[2];
    bool terminated[n], truncated[n];
    rewards[0].assign(n * 2, 0.0);
    rewards[1].assign(n * 2, 0.0);
    for (int s = 0; s < 5; ++s) {
        shaped.step(actions.data(), obs.data(), rewards[0].data(), terminated, truncated);
    }
    restored.restoreState(shaped.saveState());
    EXPECT_TRUE(restored.options().shaping);
    EXPECT_EQ(restored.options(), shaped.options());
    for (int s = 0; s < 40; ++s) {
        shaped.step(actions.data(), obs.data(), rewards[0].data(), terminated, truncated);
        restored.step(actions.data(), obs.data(), rewards[1].data(), terminated, truncated);
        for (int k = 0; k < n * 2; ++k) ASSERT_TRUE(sameBits(rewards[0][k], rewards[1][k]));
    }
    restored.setOptions(GameOptions{});
    DuelsphereBatch plain(settings, n, 1);
    plain.restoreState(restored.saveState());
    EXPECT_FALSE(plain.options().shaping);
}

}  // namespace
}  // namespace vyx
