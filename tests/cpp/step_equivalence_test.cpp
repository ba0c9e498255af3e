// The environment's step is arranged for speed (interleaved propagation, cached frames and
// Sun, nothing computed that is not read). This test holds it to a plain game written
// straight from the rules with the public astrodynamics functions, over whole seeded
// episodes: every state, reward and observation must be the same double, bit for bit.

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <unordered_map>
#include <vector>

#include "vyx/astro.hpp"
#include "vyx/environment.hpp"
#include "vyx/settings.hpp"

namespace vyx {
namespace {

using Obs = std::array<std::array<double, 12>, 2>;

// ---------------------------------------------------------------------------------------
// The plain game: one function per rule, no caching, no rearrangement.

class PlainGame {
public:
    explicit PlainGame(const VYXSettings& s) : settings(s) {
        const auto get = [&](const char* key) { return static_cast<double>(s.getFloat(key)); };
        dv_init_red = get("dv_init_red");
        dv_init_blue = get("dv_init_blue");
        cap[0] = get("dv_max_per_step_blue");
        cap[1] = get("dv_max_per_step_red");
        capture_distance = get("capture_distance");
        timestep = get("timestep");
        terminal_time = get("terminal_time");
        sma_perturb_max = get("sma_perturb_max");
        offset_min = get("dist_init_offset_min");
        offset_max = get("dist_init_offset_max");
        w_time = get("reward_time_weight");
        w_fuel = get("reward_fuel_weight");
        w_capture = get("reward_capture_weight");
        w_phase_dist = get("reward_phase_dist_weight");
        rng.seed(static_cast<std::uint32_t>(s.getInt("random_seed")));
        reset();
    }

    // Real draw on [a, b): 53-bit canonical value from two outputs, low word first.
    double draw(double a, double b) {
        const double g1 = rng();
        const double g2 = rng();
        double u = (g2 * 4294967296.0 + g1) * 5.421010862427522e-20;
        if (u >= 1.0) u = 0.9999999999999999;
        return u * (b - a) + a;
    }

    void reset() {
        t = 0.0;
        const auto get = [&](const char* key) {
            return static_cast<double>(settings.getFloat(key, true));
        };
        const double ta = get("TA_base"), w = get("w_base"), ra = get("RA_base");
        const double incl = get("incl_base"), ecc = get("ecc_base"), sma = get("sma_base");
        Vector6d eb;
        eb << sma, ecc, incl, ra, w, ta;
        Vector6d er = eb;
        eb[0] = draw(-sma_perturb_max, sma_perturb_max) + sma;
        eb[5] = draw(0.0, 6.283185307179586);
        coe2rv(eb, sat[0].r_j2000, sat[0].v_j2000);
        const int side = static_cast<int>(rng() >> 31);
        const double d = draw(capture_distance + offset_min, capture_distance + offset_max);
        er[0] = draw(-sma_perturb_max, sma_perturb_max) + sma;
        er[5] = ((side == 1 ? 1.0 : -1.0) * d) / er[0] + eb[5];
        coe2rv(er, sat[1].r_j2000, sat[1].v_j2000);
        sat[0].dv_remain = dv_init_blue;
        sat[1].dv_remain = dv_init_red;
        sat[0].is_alive = sat[1].is_alive = true;
    }

    void resetWithStates(const SatState& blue, const SatState& red) {
        t = 0.0;
        sat[0] = blue;
        sat[1] = red;
    }

    static double norm3(const Vector3d& a) {
        return std::sqrt(a[0] * a[0] + a[1] * a[1] + a[2] * a[2]);
    }

    void act(const std::vector<Vector3d>& actions) {
        for (int i = 0; i < 2; ++i) {
            SatState& s = sat[i];
            Vector3d dv = Vector3d::Zero();
            if (s.dv_remain > 0) {
                const double n = norm3(actions[i]);
                if (!(n < 1e-12)) {
                    const double limit = std::min(s.dv_remain, cap[i]);
                    if (n > limit) {
                        for (int k = 0; k < 3; ++k) dv[k] = actions[i][k] / n * limit;
                    } else {
                        dv = actions[i];
                    }
                }
            }
            Vector3d r_burn, v_burn;
            RV_LVLH2J2000(s.r_j2000, s.v_j2000, Vector3d::Zero(), dv, r_burn, v_burn);
            s.v_j2000 = v_burn;
            s.dv_remain = s.dv_remain - norm3(dv);
            Vector3d r_next, v_next;
            rv_from_r0v0(s.r_j2000, s.v_j2000, timestep, r_next, v_next);
            s.r_j2000 = r_next;
            s.v_j2000 = v_next;
        }
        t = t + timestep;
        const double d = (sat[0].r_j2000 - sat[1].r_j2000).norm();
        if (capture_distance > d) sat[0].is_alive = false;
        if (std::abs(sat[1].dv_remain) < 1e-12) sat[1].is_alive = false;
    }

    std::vector<double> rewards(const std::vector<Vector3d>& actions) const {
        std::vector<double> r(2, 0.0);
        const double d = (sat[1].r_j2000 - sat[0].r_j2000).norm();
        r[1] += 0.0;
        r[1] += (d - capture_distance) * (-w_phase_dist) / capture_distance;
        r[1] += capture_distance > d ? w_capture : 0.0;
        r[1] += w_fuel * std::min(cap[1], std::min(sat[1].dv_remain, norm3(actions[1])));
        r[1] += w_time;
        return r;
    }

    Obs observe() const {
        // Episode epoch (1970-01-01) plus the whole seconds elapsed.
        const std::int64_t ms = static_cast<std::int64_t>(std::trunc(t)) * 1000;
        const TimePoint epoch{std::chrono::seconds(ms / 1000)};
        Vector3d sun;
        solar_position(JulianDay(epoch), sun);
        Obs obs{};
        for (int i = 0; i < 2; ++i) {
            const SatState& self = sat[i];
            const SatState& other = sat[1 - i];
            Vector3d rho, rho_dot;
            RV_J20002LVLH(self.r_j2000, self.v_j2000, other.r_j2000, other.v_j2000, rho, rho_dot);
            const Vector3d& r = self.r_j2000;
            const Vector3d u = sun - r;
            const double c = std::clamp(r.dot(u) / (r.norm() * u.norm()), -1.0, 1.0);
            const double row[12] = {r[0], r[1], r[2], self.v_j2000[0], self.v_j2000[1],
                                    self.v_j2000[2], rho[0], rho[1], rho[2], std::acos(c),
                                    0.0, 0.0};
            std::copy(row, row + 12, obs[i].begin());
        }
        return obs;
    }

    bool terminal() const { return !sat[0].is_alive || !sat[1].is_alive; }
    bool truncated() const { return t >= terminal_time; }

    const VYXSettings& settings;
    std::mt19937 rng;
    std::array<SatState, 2> sat;
    double t = 0.0;
    double dv_init_red, dv_init_blue, cap[2], capture_distance, timestep, terminal_time;
    double sma_perturb_max, offset_min, offset_max, w_time, w_fuel, w_capture, w_phase_dist;
};

// ---------------------------------------------------------------------------------------
// Comparison

bool sameBits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

// Stops at the first difference with a message naming it.
::testing::AssertionResult sameStep(const Duelsphere& env, const PlainGame& ref,
                                    const std::vector<double>& rewards,
                                    const std::vector<VectorXd>& obs,
                                    const std::vector<double>& ref_rewards, const Obs& ref_obs) {
    const auto states = env.getSatStates();
    const char* names[2] = {"blue_sat", "red_sat"};
    for (int i = 0; i < 2; ++i) {
        const SatState& a = states.at(names[i]);
        const SatState& b = ref.sat[i];
        for (int k = 0; k < 3; ++k) {
            if (!sameBits(a.r_j2000[k], b.r_j2000[k]) || !sameBits(a.v_j2000[k], b.v_j2000[k]))
                return ::testing::AssertionFailure() << names[i] << " state component " << k;
        }
        if (!sameBits(a.dv_remain, b.dv_remain) || a.is_alive != b.is_alive)
            return ::testing::AssertionFailure() << names[i] << " budget or alive flag";
    }
    if (!sameBits(env.getCurrentTime(), ref.t)) return ::testing::AssertionFailure() << "clock";
    if (env.isTerminal() != ref.terminal() || env.isTruncated() != ref.truncated())
        return ::testing::AssertionFailure() << "end-of-episode flags";
    for (int i = 0; i < 2; ++i) {
        if (!sameBits(rewards[i], ref_rewards[i]))
            return ::testing::AssertionFailure() << "reward " << i;
        for (int k = 0; k < 12; ++k) {
            if (!sameBits(obs[i][k], ref_obs[i][k]))
                return ::testing::AssertionFailure()
                       << "observation " << i << "[" << k << "]: " << obs[i][k] << " vs "
                       << ref_obs[i][k];
        }
    }
    return ::testing::AssertionSuccess();
}

// Actions: a mix of no request, requests below the 1e-12 threshold, ordinary ones and ones
// far above the cap; red also chases blue through its own observation part of the time.
struct Policy {
    bool planar = false;  // no orbit-normal component, so equatorial zeros stay zero
    std::mt19937_64 gen{12345};
    std::vector<Vector3d> next(const Obs& obs) {
        std::vector<Vector3d> a(2);
        for (int i = 0; i < 2; ++i) {
            const double kind = std::uniform_real_distribution<double>(0, 1)(gen);
            std::uniform_real_distribution<double> c(-1, 1);
            const Vector3d dir(c(gen), c(gen), c(gen));
            if (kind < 0.15) {
                a[i] = Vector3d::Zero();
            } else if (kind < 0.25) {
                a[i] = dir * 1e-13;
            } else if (kind < 0.6 && i == 1) {
                a[i] = Vector3d(obs[1][6], obs[1][7], obs[1][8]).normalized() * 0.008;
            } else if (kind < 0.9) {
                a[i] = dir * 0.006;
            } else {
                a[i] = dir * 0.05;
            }
            if (planar) a[i][2] = 0.0;
        }
        return a;
    }
};

struct Scenario {
    const char* name;
    std::vector<std::pair<const char*, float>> floats;
    int seed;
    int steps;
    bool planar = false;
};

// Plays sc.steps steps against the plain game, from seeded episodes (resetting both at each
// end) or from given states (playing on past the end), with the policy's actions or fixed ones.
void runEpisodes(const Scenario& sc, const SatState* given = nullptr,
                 const std::vector<Vector3d>* fixed_actions = nullptr) {
    VYXSettings settings;
    settings.setInt("random_seed", sc.seed);
    for (const auto& [key, value] : sc.floats) settings.setFloat(key, value);
    Duelsphere env(settings);
    PlainGame ref(settings);
    if (given) {
        env.resetWithStates({{"blue_sat", given[0]}, {"red_sat", given[1]}});
        ref.resetWithStates(given[0], given[1]);
    }
    Policy policy;
    policy.planar = sc.planar;
    std::vector<double> rewards;
    std::vector<VectorXd> obs;
    int episodes = 1;
    for (int step = 0; step < sc.steps; ++step) {
        const std::vector<Vector3d> actions =
            fixed_actions ? *fixed_actions : policy.next(ref.observe());
        env.act(actions);
        ref.act(actions);
        env.getRewards(actions, rewards);
        env.getObservations(obs);
        ASSERT_TRUE(sameStep(env, ref, rewards, obs, ref.rewards(actions), ref.observe()))
            << "step " << step << " of episode " << episodes;
        // Given states play on past the end of their episode: a finished game keeps moving.
        if (!given && (env.isTerminal() || env.isTruncated())) {
            env.reset();
            ref.reset();
            ++episodes;
            env.getObservations(obs);
            ASSERT_TRUE(sameStep(env, ref, rewards, obs, rewards, ref.observe()))
                << "start of episode " << episodes;
        }
    }
}

TEST(StepEquivalence, SeededEpisodesMatchThePlainGameBitForBit) {
    const Scenario scenarios[] = {
        {"default settings", {}, 42, 3000},
        {"another seed", {}, -7, 1500},
        {"eccentric inclined low orbit, 60 s steps",
         {{"sma_base", 8000.0f}, {"ecc_base", 0.3f}, {"incl_base", 1.2f}, {"RA_base", 0.4f},
          {"w_base", 2.0f}, {"timestep", 60.0f}, {"terminal_time", 6000.0f}},
         3, 1500},
        {"sub-second steps share the Sun's second",
         {{"timestep", 0.3f}, {"terminal_time", 30.0f}}, 5, 1500},
        {"long coasts", {{"timestep", 5000.0f}, {"terminal_time", 1e5f}}, 11, 300},
        {"episode longer than the Sun table (16384 steps)",
         {{"timestep", 0.01f}, {"terminal_time", 200.0f}, {"dv_init_red", 1e3f},
          {"capture_distance", 1e-4f}},
         13, 17000},
        {"close start with captures",
         {{"capture_distance", 20.0f}, {"dist_init_offset_min", 0.01f},
          {"dist_init_offset_max", 0.3f}, {"dv_init_red", 5.0f}}, 9, 3000},
    };
    for (const Scenario& sc : scenarios) {
        SCOPED_TRACE(sc.name);
        runEpisodes(sc);
    }
}

SatState state(const Vector3d& r, const Vector3d& v, double dv) {
    SatState s;
    s.r_j2000 = r;
    s.v_j2000 = v;
    s.dv_remain = dv;
    s.is_alive = true;
    return s;
}

// Given states reach the branches random episodes do not: hyperbolic and nearly radial
// orbits (negative Stumpff arguments), and exact signed zeros in an equatorial plane.
TEST(StepEquivalence, GivenStatesMatchThePlainGameBitForBit) {
    struct Case {
        const char* name;
        SatState blue;
        SatState red;
    };
    const double vc = std::sqrt(mu / 7000.0);
    const Case cases[] = {
        {"hyperbolic and elliptic", state({7000, 0, 0}, {0, 1.6 * vc, 0.1}, 0.2),
         state({7000, 30, 0}, {0, vc, 0}, 0.2)},
        {"nearly radial", state({7000, 100, -50}, {3.0, 0.01, 0.0}, 0.2),
         state({-6000, 2000, 700}, {-0.3, -6.5, 2.0}, 0.2)},
        {"equatorial with negative zeros", state({7000, 0, -0.0}, {-0.0, vc, -0.0}, 0.2),
         state({7000, 30, 0.0}, {0.0, vc, -0.0}, 1e-3)},
        {"blue without budget, red spending its last", state({42164, 0, 0}, {0, 3.07, 0}, 0.0),
         state({42160, 10, 0}, {0, 3.07, 0}, 0.03)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const SatState given[2] = {c.blue, c.red};
        runEpisodes({c.name, {{"terminal_time", 2000.0f}}, 1, 200, true}, given);
    }
}

// Regression: dropping the burn's frame-rate term (omega x dr, with dr = 0 it looks like
// nothing) turned this +0 velocity component into -0 on a retrograde equatorial orbit.
TEST(StepEquivalence, BurnKeepsTheSignedZeroOfTheFrameRateTerm) {
    const double v = std::sqrt(mu / 7000.0) / std::sqrt(2.0);
    const SatState given[2] = {state({4950, 4950, 0.0}, {v, -v, -0.0}, 0.2),
                               state({4960, 4940, 0.0}, {v, -v, -0.0}, 0.2)};
    const std::vector<Vector3d> backward_and_inward{Vector3d(-0.001, -0.001, 0.0),
                                                    Vector3d(-0.0, -0.002, 0.0)};
    runEpisodes({"retrograde", {}, 1, 20, true}, given, &backward_and_inward);
}

}  // namespace
}  // namespace vyx
