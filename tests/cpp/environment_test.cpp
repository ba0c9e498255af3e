// Duelsphere: seeded episode starts, step dynamics, end-of-episode rules, observations and
// rewards. Geometry is kept simple (circular equatorial orbits) so that expected values can
// be written down by hand rather than recomputed the way the environment does.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <vector>

#include <Eigen/Geometry>

#include "vyx/astro.hpp"
#include "vyx/batch.hpp"
#include "vyx/environment.hpp"
#include "vyx/settings.hpp"

namespace vyx {
namespace {

using States = std::unordered_map<std::string, SatState>;

constexpr double pi = 3.141592653589793;
constexpr double two_pi = 6.283185307179586;
// Entry 0 is blue's request and entry 1 red's. Both must be present even when nobody burns,
// because act refuses a list that does not hold exactly two actions.
const std::vector<Vector3d> no_burn{Vector3d::Zero(), Vector3d::Zero()};

// Stores the arguments as they are, with no checks, so the tests can also build states with NaN,
// infinity or a negative budget and see them refused. The alive flag is true unless a test passes
// false.
SatState sat(const Vector3d& r, const Vector3d& v, double dv, bool alive = true) {
    SatState s;
    s.r_j2000 = r;
    s.v_j2000 = v;
    s.dv_remain = dv;
    s.is_alive = alive;
    return s;
}

// Circular equatorial orbit of radius R at longitude theta (rad), prograde.
SatState circular(double R, double theta, double dv = 0.2) {
    // Gravity supplies exactly the centripetal pull at v = sqrt(mu / R), about 7.5 km/s at R =
    // 7000 km. The velocity below is perpendicular to the position and points towards growing
    // theta, so a larger theta means further ahead on the orbit.
    const double v = std::sqrt(mu / R);
    return sat(Vector3d(R * std::cos(theta), R * std::sin(theta), 0.0),
               Vector3d(-v * std::sin(theta), v * std::cos(theta), 0.0), dv);
}

// Compares representations, not values: 0.0 and -0.0 differ here although == calls them equal, and
// a NaN matches a NaN with the same bits.
bool sameBits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

// Uses EXPECT rather than ASSERT, so one call reports every component that differs, labelled with
// its index.
void expectBitEqual(const SatState& a, const SatState& b) {
    for (int k = 0; k < 3; ++k) {
        EXPECT_TRUE(sameBits(a.r_j2000[k], b.r_j2000[k])) << "r[" << k << "]";
        EXPECT_TRUE(sameBits(a.v_j2000[k], b.v_j2000[k])) << "v[" << k << "]";
    }
    EXPECT_TRUE(sameBits(a.dv_remain, b.dv_remain));
    EXPECT_EQ(a.is_alive, b.is_alive);
}

// Covers what a step or a reset changes in view of the caller: both satellites and the clock. The
// generator's position is not compared; tests that care about it compare the following episode
// instead.
void expectBitEqual(const Duelsphere& a, const Duelsphere& b) {
    const States sa = a.getSatStates();
    const States sb = b.getSatStates();
    expectBitEqual(sa.at("blue_sat"), sb.at("blue_sat"));
    expectBitEqual(sa.at("red_sat"), sb.at("red_sat"));
    EXPECT_TRUE(sameBits(a.getCurrentTime(), b.getCurrentTime()));
}

// The tolerance is absolute and applies to each component separately, in the unit of the vector
// (km or km/s), not to the length of the difference.
void expectNear(const Vector3d& a, const Vector3d& b, double tol) {
    for (int k = 0; k < 3; ++k) EXPECT_NEAR(a[k], b[k], tol) << "component " << k;
}

// ---------------------------------------------------------------------------------------
// Episode start and randomness

TEST(DuelsphereEpisodeStart, SeedFortyTwoFirstEpisodeFollowsTheListedDraws) {
    // Seed 42: the nine generator outputs of the first episode and their canonical values.
    const std::uint32_t g[9] = {1608637542u, 3421126067u, 4083286876u, 787846414u, 3143890026u,
                                3348747335u, 2571218620u, 2563451924u, 670094950u};
    // The C++ standard fixes the output sequence of mt19937 for a given seed, so this list holds
    // on every platform. A mismatch stops the test before any value derived from the list is used.
    std::mt19937 rng(42);
    for (std::uint32_t out : g) ASSERT_EQ(rng(), out);

    // Joins two 32-bit outputs into one 64-bit number, the first as its low half, and scales by
    // 2^-64 into the unit interval. The second output therefore dominates: g[1] / 2^32 =
    // 3421126067 / 4294967296 is already about 0.79654, the value of u_sma_blue.
    const auto canonical = [](std::uint32_t lo, std::uint32_t hi) {
        return (hi * 4294967296.0 + lo) * 5.421010862427522e-20;
    };
    const double u_sma_blue = 0.796542984287846;
    const double u_ta_blue = 0.18343478789336848;
    const double u_offset = 0.5986584864509504;
    const double u_sma_red = 0.1560186386566726;
    // The outputs are spent in a fixed order: two on blue's semi-major axis, two on its true
    // anomaly, one on the side red starts on, two on the offset and two on red's semi-major axis,
    // nine in total. Any extra or reordered draw shifts every later value.
    EXPECT_EQ(canonical(g[0], g[1]), u_sma_blue);
    EXPECT_EQ(canonical(g[2], g[3]), u_ta_blue);
    EXPECT_EQ(canonical(g[5], g[6]), u_offset);
    EXPECT_EQ(canonical(g[7], g[8]), u_sma_red);
    // The top bit of a single output chooses the side. 3143890026 is above 2^31 = 2147483648, so
    // the bit is 1 and the offset below enters with factor +1.0.
    ASSERT_EQ(g[4] >> 31, 1u);  // red leads

    // Defaults: base orbit a = 42164 km, circular equatorial; perturbation +-10 km;
    // offsets 1..20 km beyond the 5 km capture distance.
    Vector6d eb;
    // Gives a = 0.79654 * 20 - 10 + 42164, about 42169.93 km, and a true anomaly of about 1.1526
    // rad. The grouping of the sums matters: the result is compared bit for bit, and adding in
    // another order may round differently.
    eb << (u_sma_blue * 20.0 + -10.0) + 42164.0, 0, 0, 0, 0, u_ta_blue * two_pi + 0.0;
    Vector6d er = eb;
    // The arc between the two satellites: 0.59866 * 19 + 6 is about 17.37 km, within the range 6
    // to 25 km.
    const double d = u_offset * 19.0 + 6.0;
    er[0] = (u_sma_red * 20.0 + -10.0) + 42164.0;
    // Turns the arc into an angle by dividing by red's own semi-major axis, so er[0] must be set
    // first. Here 17.37 / 42157.12 is about 4.12e-4 rad ahead of blue.
    er[5] = (1.0 * d) / er[0] + eb[5];
    SatState blue;
    SatState red;
    coe2rv(eb, blue.r_j2000, blue.v_j2000);
    coe2rv(er, red.r_j2000, red.v_j2000);
    // The setting is a float, and 0.2f widened to double is not the double 0.2. Writing 0.2 here
    // would fail the bitwise comparison.
    blue.dv_remain = red.dv_remain = static_cast<double>(0.2f);
    blue.is_alive = red.is_alive = true;

    VYXSettings settings;
    const Duelsphere env(settings);
    const States s = env.getSatStates();
    ASSERT_EQ(s.size(), 2u);
    expectBitEqual(s.at("blue_sat"), blue);
    expectBitEqual(s.at("red_sat"), red);
    EXPECT_EQ(env.getCurrentTime(), 0.0);
    EXPECT_FALSE(env.isTerminal());
    EXPECT_FALSE(env.isTruncated());
}

// A reset must go on with the generator where the previous episode left it. Reseeding would replay
// the first episode, and a different number of draws per episode would shift all later ones.
TEST(DuelsphereEpisodeStart, ResetContinuesTheSequenceAfterNineOutputs) {
    VYXSettings settings;
    Duelsphere env(settings);
    env.reset();  // the second episode: the constructor already used the first nine outputs

    std::mt19937 rng(42);
    // Skips the first episode's nine outputs, so the draws below start at the tenth.
    rng.discard(9);
    const UniformRealDraw perturb{-10.0, 10.0};
    Vector6d eb = Vector6d::Zero();
    // The draws must keep this order, semi-major axis before true anomaly, since each takes the
    // next outputs of the same generator. The other four elements stay zero as the default base
    // orbit is circular and equatorial.
    eb[0] = perturb(rng) + 42164.0;
    eb[5] = UniformRealDraw{0.0, two_pi}(rng);
    SatState blue;
    coe2rv(eb, blue.r_j2000, blue.v_j2000);
    blue.dv_remain = static_cast<double>(0.2f);
    blue.is_alive = true;
    expectBitEqual(env.getSatStates().at("blue_sat"), blue);
}

TEST(DuelsphereEpisodeStart, RedLeadsOrTrailsBlueByTheDrawnArc) {
    // Over many episodes red's phase offset from blue is d / a_red with d within the offset
    // bounds, and both signs occur.
    VYXSettings settings;
    Duelsphere env(settings);
    int leads = 0;
    int trails = 0;
    // The seed is fixed, so the mix of leading and trailing starts is the same at each run and the
    // two counts at the end cannot fail by chance.
    for (int episode = 0; episode < 40; ++episode) {
        const States s = env.getSatStates();
        const Vector3d rb = s.at("blue_sat").r_j2000;
        const Vector3d rr = s.at("red_sat").r_j2000;
        // Folds the difference into [-pi, pi]. Without it a pair on either side of the atan2 cut
        // would seem almost a full turn apart: longitudes 3.1 and -3.1 differ by 6.2 raw, but by
        // only about 0.083 rad after folding.
        const double dphi = std::remainder(std::atan2(rr.y(), rr.x()) - std::atan2(rb.y(), rb.x()),
                                           two_pi);
        // On a circular orbit the radius equals the semi-major axis, so this undoes the division
        // by a_red and recovers the drawn distance. The bounds are 5 + 1 and 5 + 20 km, with a
        // little slack for rounding.
        const double arc = std::abs(dphi) * rr.norm();
        EXPECT_GT(arc, 6.0 - 1e-6);
        EXPECT_LT(arc, 25.0 + 1e-6);
        (dphi > 0 ? leads : trails)++;
        env.reset();
    }
    EXPECT_GT(leads, 0);
    EXPECT_GT(trails, 0);
}

TEST(DuelsphereEpisodeStart, EqualSettingsGiveBitIdenticalEpisodes) {
    VYXSettings settings;
    Duelsphere a(settings);
    Duelsphere b(settings);
    std::vector<double> ra;
    std::vector<double> rb;
    std::vector<VectorXd> oa;
    std::vector<VectorXd> ob;
    for (int episode = 0; episode < 3; ++episode) {
        expectBitEqual(a, b);
        for (int step = 0; step < 30; ++step) {
            const double t = step + 10.0 * episode;
            // Red's request has length 0.02 * sqrt(1.25), about 0.022, over twice its default cap
            // of 0.01, so its burns are clipped. At that rate the 0.2 budget is gone after about
            // 20 steps, and the 30 steps also compare the two environments once red is out of
            // fuel.
            const std::vector<Vector3d> actions{
                Vector3d(std::sin(t), std::cos(t), 0.3) * 0.004,
                Vector3d(std::cos(t), 0.5, std::sin(t)) * 0.02};
            a.act(actions);
            b.act(actions);
            a.getRewards(actions, ra);
            b.getRewards(actions, rb);
            a.getObservations(oa);
            b.getObservations(ob);
            ASSERT_EQ(ra, rb);
            ASSERT_EQ(oa, ob);
        }
        // Checked after the steps as well as at the start of an episode, so a divergence is pinned
        // either to the dynamics or to the reset.
        expectBitEqual(a, b);
        a.reset();
        b.reset();
    }

    VYXSettings other_seed;
    other_seed.setInt("random_seed", 43);
    const Duelsphere c(other_seed);
    EXPECT_NE(c.getSatStates().at("blue_sat").r_j2000, a.getSatStates().at("blue_sat").r_j2000);
}

TEST(DuelsphereEpisodeStart, BaseOrbitIsReadAtEveryResetOtherSettingsOnlyAtConstruction) {
    VYXSettings settings;
    Duelsphere env(settings);
    // The store is changed after construction and without telling the environment. That the next
    // reset follows sma_base means the environment still reads the caller's store, so the store
    // has to outlive it.
    settings.setFloat("sma_base", 7000.0f);
    settings.setFloat("capture_distance", 1e6f);
    env.reset();
    const double r = env.getSatStates().at("blue_sat").r_j2000.norm();
    // The perturbation of +-10 km around the new 7000 km base; the orbit is circular, so the
    // radius is the semi-major axis.
    EXPECT_GT(r, 6990.0 - 1e-6);
    EXPECT_LT(r, 7010.0 + 1e-6);

    // The capture distance stays the 5 km the environment was built with.
    env.resetWithStates({{"blue_sat", circular(7000.0, 0.0)}, {"red_sat", circular(7000.0, 0.01)}});
    // The satellites are about 7000 * 0.01 = 70 km apart: outside the 5 km in force since
    // construction, but far inside the 1e6 km now in the store. A capture here would mean the new
    // value had been picked up.
    env.checkAlive();
    EXPECT_FALSE(env.isCaptured());
}

TEST(DuelsphereEpisodeStart, ResetRefusesABaseOrbitValidateRefusesAndKeepsTheEpisode) {
    struct Case {
        const char* key;
        float value;
        const char* message;
    };
    const float inf = std::numeric_limits<float>::infinity();
    // Each row breaks one rule. The 5 km base is positive and finite, yet smaller than the default
    // perturbation of 10 km, which could otherwise draw a negative semi-major axis.
    const Case cases[] = {
        {"sma_base", -7000.0f, "VYXSettings: sma_base must be > 0"},
        {"sma_base", 5.0f, "VYXSettings: sma_perturb_max must be < sma_base"},
        {"sma_base", inf, "VYXSettings: sma_base must be finite"},
        {"ecc_base", 1.0f, "VYXSettings: ecc_base must be in [0, 1)"},
        {"incl_base", 4.0f, "VYXSettings: incl_base must be in [0, pi] rad"},
        {"TA_base", std::nanf(""), "VYXSettings: TA_base must be finite"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.key) + " = " + std::to_string(c.value));
        VYXSettings settings;
        Duelsphere env(settings);
        // Takes the episode past its start, with red's budget and the clock changed, so that a
        // reset which was partly carried out before the refusal would show.
        env.act({Vector3d::Zero(), Vector3d(0.0, 0.001, 0.0)});
        const auto before = env.getSatStates();
        settings.setFloat(c.key, c.value);
        try {
            env.reset();
            ADD_FAILURE() << "accepted";
        } catch (const std::invalid_argument& e) {
            EXPECT_STREQ(e.what(), c.message);
        }
        for (const char* name : {"blue_sat", "red_sat"}) {
            expectBitEqual(env.getSatStates().at(name), before.at(name));
        }
        EXPECT_EQ(env.getCurrentTime(), 10.0);
        // The generator did not move: a valid value again gives the episode it would have.
        settings.setFloat(c.key, VYXSettings().getFloat(c.key));
        // The twin has a store of its own and was never refused anything, so it shows what the
        // second episode should be.
        VYXSettings fresh;
        Duelsphere twin(fresh);
        twin.reset();
        env.reset();
        // Red's state depends on all the draws of an episode, including the last, so its equality
        // shows that the refused reset consumed no output.
        expectBitEqual(env.getSatStates().at("red_sat"), twin.getSatStates().at("red_sat"));
    }
}

TEST(DuelsphereEpisodeStart, ResetWithStatesTakesOnlyTheNamedSatellites) {
    VYXSettings settings;
    Duelsphere env(settings);
    env.act(no_burn);
    const States before = env.getSatStates();

    // An empty map names no satellite: the clock goes back to zero while both satellites stay
    // where the step left them, with no new draw of positions.
    env.resetWithStates({});
    EXPECT_EQ(env.getCurrentTime(), 0.0);
    expectBitEqual(env.getSatStates().at("blue_sat"), before.at("blue_sat"));
    expectBitEqual(env.getSatStates().at("red_sat"), before.at("red_sat"));

    // Given flags are taken as they are: a dead red stays so.
    const SatState dead_red = sat(Vector3d(1, 2, 3), Vector3d(4, 5, 6), 0.0, false);
    // An unknown name is ignored rather than refused or added, so the environment still holds two
    // satellites, and blue, which is not named, keeps its state.
    env.resetWithStates({{"red_sat", dead_red}, {"green_sat", circular(7000.0, 0.0)}});
    const States after = env.getSatStates();
    ASSERT_EQ(after.size(), 2u);
    expectBitEqual(after.at("blue_sat"), before.at("blue_sat"));
    expectBitEqual(after.at("red_sat"), dead_red);
    // The given flag alone ends the episode, with no step or checkAlive in between. It is not a
    // capture, because isCaptured looks at blue's flag and blue is alive.
    EXPECT_TRUE(env.isTerminal());
    EXPECT_FALSE(env.isCaptured());
}

// States no step could continue from are refused by name, and nothing changes: a batch
// environment refuses them as Duelsphere does.
TEST(DuelsphereEpisodeStart, ResetWithStatesRefusesStatesNoStepCanContinue) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    // The starting point for every case. The references r and v point into it, so each row can
    // replace a single field and the message must name that field.
    const SatState good = circular(7000.0, 0.0);
    const Vector3d& r = good.r_j2000;
    const Vector3d& v = good.v_j2000;
    struct Case {
        const char* agent;
        SatState state;
        const char* message;
    };
    const Case cases[] = {
        {"blue_sat", sat(Vector3d(nan, 0, 0), v, 0.2), "blue_sat: r_j2000 must be finite"},
        {"red_sat", sat(Vector3d(0, -inf, 0), v, 0.2), "red_sat: r_j2000 must be finite"},
        {"red_sat", sat(Vector3d::Zero(), v, 0.2),
         "red_sat: r_j2000 must not be zero (the Earth's centre)"},
        {"blue_sat", sat(r, Vector3d(0, 0, inf), 0.2), "blue_sat: v_j2000 must be finite"},
        {"red_sat", sat(r, v, -1.0), "red_sat: dv_remain must be finite and >= 0"},
        {"red_sat", sat(r, v, nan), "red_sat: dv_remain must be finite and >= 0"},
        {"blue_sat", sat(r, v, inf), "blue_sat: dv_remain must be finite and >= 0"},
    };
    VYXSettings settings;
    Duelsphere env(settings);
    env.act(no_burn);
    DuelsphereBatch batch(settings, 2, 1);
    // Sizes for two environments: 2 * 6 actions, 2 * 2 * 12 observations and 2 * 2 rewards.
    std::vector<double> zero(12, 0.0), obs(48), rewards(4);
    bool terminated[2], truncated[2];
    // Moves both environments to 10 s. A refused reset that had already zeroed the clock would
    // then be caught by the checks in the loop.
    batch.step(zero.data(), obs.data(), rewards.data(), terminated, truncated);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        // The other satellite is valid: a refusal must not half-apply the pair.
        const States states{{c.agent, c.state},
                            {std::string(c.agent) == "red_sat" ? "blue_sat" : "red_sat", good}};
        // A copy is an independent snapshot of the environment and serves as the reference after
        // the refusal.
        const Duelsphere before = env;
        try {
            env.resetWithStates(states);
            ADD_FAILURE() << "accepted";
        } catch (const std::invalid_argument& e) {
            EXPECT_STREQ(e.what(), c.message);
        }
        expectBitEqual(env, before);
        EXPECT_EQ(env.getCurrentTime(), before.getCurrentTime());

        const States batch_before = batch.getSatStates(1);
        try {
            // The batch must give the very same message, without an environment number or another
            // prefix.
            batch.resetWithStates(1, states);
            ADD_FAILURE() << "accepted by the batch";
        } catch (const std::invalid_argument& e) {
            EXPECT_STREQ(e.what(), c.message);
        }
        for (const char* name : {"blue_sat", "red_sat"}) {
            expectBitEqual(batch.getSatStates(1).at(name), batch_before.at(name));
        }
        EXPECT_EQ(batch.getCurrentTime(1), 10.0);
    }
}

TEST(DuelsphereEpisodeStart, ObsSizeIsTwelveForAnyArgument) {
    VYXSettings settings;
    const Duelsphere env(settings);
    // The size does not depend on the agent, and an index outside 0 and 1 is accepted here, unlike
    // in the component rewards, which throw.
    for (int agent : {0, 1, -1, 7}) EXPECT_EQ(env.getObsSize(agent), 12) << agent;
}

// ---------------------------------------------------------------------------------------
// Capture and fuel-out rules

TEST(DuelsphereRules, CaptureAndFuelOutBoundaries) {
    struct Case {
        const char* name;
        double separation;  // km, blue to red along x
        double red_dv;
        double blue_dv;
        bool blue_alive;
        bool red_alive;
    };
    const double at_capture = 5.0;
    // Steps one double down from red's position at 7005 km, where neighbours lie 2^-40, about
    // 9.1e-13, apart. Adding the result to 7000 gives that position back exactly. The double just
    // below 5.0 would not do: 7000 plus it rounds to 7005, and the separation would be 5 again.
    const double just_inside = std::nextafter(7005.0, 0.0) - 7000.0;  // exact difference
    const Case cases[] = {
        {"separation equal to capture distance does not capture", at_capture, 0.2, 0.2, true, true},
        {"any smaller separation captures", just_inside, 0.2, 0.2, false, true},
        {"red budget 1e-13 is out of fuel", 100.0, 1e-13, 0.2, true, false},
        {"red budget -1e-13 is out of fuel", 100.0, -1e-13, 0.2, true, false},
        {"red budget 1e-12 still flies", 100.0, 1e-12, 0.2, true, true},
        {"blue budget is never tested", 100.0, 0.2, 0.0, true, true},
    };
    VYXSettings settings;
    Duelsphere env(settings);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A budget of -1e-13 is accepted here although -1.0 is refused: a residue of rounding left
        // by a burn passes. Both satellites go in alive, so a flag that is false afterwards was
        // cleared by checkAlive.
        env.resetWithStates(
            {{"blue_sat", sat(Vector3d(7000.0, 0, 0), Vector3d(0, 7.5, 0), c.blue_dv)},
             {"red_sat", sat(Vector3d(7000.0 + c.separation, 0, 0), Vector3d(0, 7.5, 0), c.red_dv)}});
        env.checkAlive();
        EXPECT_EQ(!env.isCaptured(), c.blue_alive);
        // Either satellite being dead ends the episode. The expected flags of the table are read
        // through isCaptured for blue and through this combination for red.
        EXPECT_EQ(env.isTerminal(), !c.blue_alive || !c.red_alive);
    }
}

TEST(DuelsphereRules, CapturedBlueStaysDeadAndTheGameGoesOn) {
    VYXSettings settings;
    Duelsphere env(settings);
    // 1e-4 rad on a 7000 km orbit is 0.7 km, well inside the 5 km capture distance, so the first
    // step captures blue.
    env.resetWithStates({{"blue_sat", circular(7000.0, 0.0)}, {"red_sat", circular(7000.0, 1e-4)}});
    env.act(no_burn);
    ASSERT_TRUE(env.isCaptured());

    // Red pulls away; blue is not revived, and both keep moving while the clock runs.
    const std::vector<Vector3d> away{Vector3d::Zero(), Vector3d(0.01, 0, 0)};
    // Twenty radial burns near the cap, which the 0.2 budget can just pay for.
    for (int i = 0; i < 20; ++i) env.act(away);
    const States s = env.getSatStates();
    // Without this the next check would prove nothing: blue must still be dead at a distance where
    // a fresh test would find it alive.
    EXPECT_GT((s.at("blue_sat").r_j2000 - s.at("red_sat").r_j2000).norm(), 5.0);
    EXPECT_TRUE(env.isCaptured());
    // One step to capture and twenty to pull away, 21 * 10 s: the clock runs on after the terminal
    // state.
    EXPECT_EQ(env.getCurrentTime(), 210.0);
}

TEST(DuelsphereRules, ClockIsARunningSumOfTheWidenedTimestep) {
    struct Case {
        const char* name;
        float timestep;
        float terminal_time;
        int truncating_step;
    };
    // 3 x 0.1f falls just short of 0.3f once both are widened to double.
    const Case cases[] = {{"limit reached exactly", 10.0f, 30.0f, 3},
                          {"widened steps fall short of the widened limit", 0.1f, 0.3f, 4}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        VYXSettings settings;
        settings.setFloat("timestep", c.timestep);
        settings.setFloat("terminal_time", c.terminal_time);
        Duelsphere env(settings);
        // Built by repeated addition, since step * timestep can round differently and the
        // comparison is bitwise. Three steps of 0.1f give about 0.3000000045 against a limit of
        // 0.3000000119, hence the fourth step.
        double clock = 0.0;
        for (int step = 1; step <= c.truncating_step; ++step) {
            // Together with the check after the loop this pins truncation to exactly the listed
            // step, neither earlier nor later. The first case also shows that reaching the limit
            // counts: 30.0 is not above 30.0.
            EXPECT_FALSE(env.isTruncated()) << "before step " << step;
            env.act(no_burn);
            clock += static_cast<double>(c.timestep);
            EXPECT_TRUE(sameBits(env.getCurrentTime(), clock));
        }
        EXPECT_TRUE(env.isTruncated());
        env.reset();
        EXPECT_FALSE(env.isTruncated());
    }
}

// ---------------------------------------------------------------------------------------
// Step dynamics

// The acting satellite sits at (R, 0, 0) moving along +y, where its LVLH axes coincide with
// the inertial ones, so an applied impulse (radial, along-track, normal) is simply added to
// the inertial velocity. The other satellite flies opposite, far away, with no request.
TEST(DuelsphereDynamics, ImpulseIsClippedByCapAndBudgetAndCharged) {
    // The settings are floats; widening them the same way gives the exact cap and budget the
    // environment works with.
    const double cap_red = static_cast<double>(0.01f);
    const double cap_blue = static_cast<double>(0.02f);
    const double init = static_cast<double>(0.2f);
    struct Case {
        const char* name;
        int agent;
        double budget;
        Vector3d request;
        Vector3d applied;
        double budget_after;  // or NaN: |budget| below the fuel-out threshold
        bool alive_after;
    };
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // A burn's length is the smallest of the request, the cap and the budget, and its direction is
    // kept. The request (0.03, 0, 0.04) has length 0.05 and shrinks to (0.6, 0, 0.8) times the
    // cap. The square of 1e300 is beyond the range of double, so a plain sum of squares would give
    // infinity and lose both length and direction.
    const Case cases[] = {
        {"request below 1e-12 is no burn", 1, init, Vector3d(0, 0.9e-12, 0), Vector3d::Zero(),
         init, true},
        {"request of 1e-12 is applied", 1, init, Vector3d(0, 1e-12, 0), Vector3d(0, 1e-12, 0),
         init - 1e-12, true},
        {"request equal to the cap is applied unchanged", 1, init, Vector3d(cap_red, 0, 0),
         Vector3d(cap_red, 0, 0), init - cap_red, true},
        {"larger request is scaled back to the cap", 1, init, Vector3d(0.03, 0, 0.04),
         Vector3d(0.6 * cap_red, 0, 0.8 * cap_red), init - cap_red, true},
        {"blue is clipped by its own cap", 0, init, Vector3d(0, -0.5, 0),
         Vector3d(0, -cap_blue, 0), init - cap_blue, true},
        {"budget below the cap limits the burn and red runs dry", 1, 0.004, Vector3d(0, 1, 0),
         Vector3d(0, 0.004, 0), nan, false},
        {"zero budget ignores the request", 1, 0.0, Vector3d(0.005, 0, 0), Vector3d::Zero(), 0.0,
         false},
        {"a burn's negative residue ignores the request", 0, -1e-13, Vector3d(0, 0, 0.005),
         Vector3d::Zero(), -1e-13, true},
        {"request whose length overflows is burned at the cap", 1, init,
         Vector3d(0, 1e300, 0), Vector3d(0, cap_red, 0), init - cap_red, true},
        {"overflowing request keeps its direction", 1, init, Vector3d(-3e200, 0, 4e200),
         Vector3d(-0.6 * cap_red, 0, 0.8 * cap_red), init - cap_red, true},
    };

    VYXSettings settings;
    // Twice red's cap, so that clipping blue with red's limit would be noticed.
    settings.setFloat("dv_max_per_step_blue", 0.02f);
    Duelsphere env(settings);
    const double R = 7000.0;
    const double V = std::sqrt(mu / R);
    const double dt = 10.0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const int other = 1 - c.agent;
        const SatState mover = sat(Vector3d(R, 0, 0), Vector3d(0, V, 0), c.budget);
        // On the far side of the Earth, 14000 km away, so no capture can disturb the flags being
        // checked.
        const SatState idle = sat(Vector3d(-R, 0, 0), Vector3d(0, -V, 0), init);
        States start;
        start[c.agent == 0 ? "blue_sat" : "red_sat"] = mover;
        start[other == 0 ? "blue_sat" : "red_sat"] = idle;
        env.resetWithStates(start);
        std::vector<Vector3d> actions(2, Vector3d::Zero());
        actions[c.agent] = c.request;
        env.act(actions);

        const States s = env.getSatStates();
        const SatState& moved = s.at(c.agent == 0 ? "blue_sat" : "red_sat");
        const SatState& coasted = s.at(other == 0 ? "blue_sat" : "red_sat");

        Vector3d r_expect;
        Vector3d v_expect;
        // The impulse changes the velocity first and the whole timestep is then coasted. Burning
        // after the coast would leave the position as if there had been no burn.
        rv_from_r0v0(mover.r_j2000, mover.v_j2000 + c.applied, dt, r_expect, v_expect);
        expectNear(moved.r_j2000, r_expect, 1e-9);
        expectNear(moved.v_j2000, v_expect, 1e-13);
        // NaN in the table marks a budget spent in full, where rounding may leave a residue of
        // either sign; it is only required to lie below the fuel-out threshold.
        if (std::isnan(c.budget_after)) {
            EXPECT_LT(std::abs(moved.dv_remain), 1e-12);
        } else {
            // Near 0.19 neighbouring doubles are about 2.8e-17 apart, so for the full-budget cases
            // this tolerance demands the exact value.
            EXPECT_NEAR(moved.dv_remain, c.budget_after, 1e-17);
        }
        EXPECT_EQ(moved.is_alive, c.alive_after);

        rv_from_r0v0(idle.r_j2000, idle.v_j2000, dt, r_expect, v_expect);
        // Without a request the satellite must be propagated from its stored velocity untouched,
        // so even the last bit has to agree.
        expectBitEqual(coasted, sat(r_expect, v_expect, init));
        EXPECT_EQ(env.getCurrentTime(), dt);
    }
}

TEST(DuelsphereDynamics, WrongActionCountChangesNothing) {
    VYXSettings settings;
    Duelsphere env(settings);
    // One valid step first, so that the snapshot differs from an episode start and a stray reset
    // would show.
    env.act(no_burn);
    const Duelsphere before = env;
    // Too many actions are refused like too few; the surplus is not silently dropped.
    for (std::size_t n : {0u, 1u, 3u}) {
        SCOPED_TRACE(n);
        const std::vector<Vector3d> actions(n, Vector3d(0.001, 0, 0));
        try {
            env.act(actions);
            ADD_FAILURE() << "act accepted " << n << " actions";
        } catch (const std::invalid_argument& e) {
            EXPECT_STREQ(e.what(), "agents_actions.size() != num_agents");
        }
        try {
            env.processDynamics(actions);
            ADD_FAILURE() << "processDynamics accepted " << n << " actions";
        } catch (const std::invalid_argument& e) {
            // processDynamics does its own check with its own wording, so it can be called
            // directly without act in front of it.
            EXPECT_STREQ(e.what(), "actions.size() != num_agents");
        }
        expectBitEqual(env, before);
    }
}

// Regression: a propagator failure used to leave blue burned but not moved and red
// untouched. The step is now all-or-nothing, whichever satellite's coast fails.
TEST(DuelsphereDynamics, PropagatorFailureLeavesTheEnvironmentUnchanged) {
    // Over 1e10 s the Kepler solver cannot resolve this eccentric orbit (after its normal
    // burn) to its tolerance; the circular one still converges. At these positions the LVLH
    // axes are exactly (-x, -y, z) and (x, y, z), so the burn is an exact inertial +z.
    const double R = 7000.0;
    const double V = std::sqrt(mu / R);
    const double dt = 1e10;
    const Vector3d burn(0, 0, 0.005);
    const SatState circular_sat = sat(Vector3d(R, 0, 0), Vector3d(0, V, 0), 0.2);
    // Moving across the radius at 0.3 of circular speed puts the satellite at the far point of an
    // ellipse with e = 1 - 0.3^2 = 0.91.
    const SatState eccentric_sat = sat(Vector3d(-R, 0, 0), Vector3d(0, -0.3 * V, 0), 0.2);
    Vector3d r;
    Vector3d v;
    // Confirms the premise of the cases against the propagator itself: one orbit converges and the
    // other throws. If the solver ever changes, the test stops here instead of passing or failing
    // for the wrong reason.
    ASSERT_NO_THROW(rv_from_r0v0(circular_sat.r_j2000, circular_sat.v_j2000, dt, r, v));
    ASSERT_THROW(rv_from_r0v0(eccentric_sat.r_j2000, eccentric_sat.v_j2000 + burn, dt, r, v),
                 std::runtime_error);

    struct Case {
        const char* name;
        SatState blue;
        SatState red;
        std::vector<Vector3d> actions;
    };
    // The second row is the harder one: blue's coast succeeds before red's throws, so blue's new
    // state must not have been stored by then.
    const Case cases[] = {
        {"blue fails after its burn", eccentric_sat, circular_sat, {burn, Vector3d::Zero()}},
        {"red fails after its burn, blue has moved", circular_sat, eccentric_sat,
         {Vector3d::Zero(), burn}},
    };
    VYXSettings settings;
    // A float holds 1e10 exactly, so the environment coasts for the same dt as the direct calls
    // above.
    settings.setFloat("timestep", 1e10f);
    settings.setFloat("terminal_time", 1e10f);
    Duelsphere env(settings);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        env.resetWithStates({{"blue_sat", c.blue}, {"red_sat", c.red}});
        const Duelsphere before = env;
        EXPECT_THROW(env.act(c.actions), std::runtime_error);
        expectBitEqual(env, before);
        // Repeated on the lower-level call, which must give the same guarantee by itself; the
        // first failure left the state as it was, so the same snapshot still applies.
        EXPECT_THROW(env.processDynamics(c.actions), std::runtime_error);
        expectBitEqual(env, before);
    }
}

// ---------------------------------------------------------------------------------------
// Observations

TEST(DuelsphereObservations, ContainerComesBackWithTwoEntriesOfTwelve) {
    VYXSettings settings;
    const Duelsphere env(settings);
    // An empty list, one that is too short with an entry of the wrong size, and one that is too
    // long with a mix of sizes: getObservations has to correct both the count and each length.
    const std::vector<std::vector<VectorXd>> inputs{
        {}, {VectorXd::Constant(3, 7.0)}, {VectorXd(), VectorXd::Constant(12, 7.0), VectorXd(5)}};
    for (std::vector<VectorXd> obs : inputs) {
        SCOPED_TRACE(obs.size());
        env.getObservations(obs);
        ASSERT_EQ(obs.size(), 2u);
        for (const VectorXd& o : obs) {
            ASSERT_EQ(o.size(), 12);
            EXPECT_EQ(o[10], 0.0);
            EXPECT_EQ(o[11], 0.0);
        }
    }

    // Entries already of size 12 keep their storage, and their old contents are overwritten.
    std::vector<VectorXd> kept(2, VectorXd::Constant(12, 7.0));
    // The addresses are noted before the call; if they are unchanged afterwards, a caller that
    // reuses its container causes no new allocation for the entries.
    const double* storage[2] = {kept[0].data(), kept[1].data()};
    env.getObservations(kept);
    for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(kept[i].data(), storage[i]);
        EXPECT_EQ(kept[i][10], 0.0);
        EXPECT_EQ(kept[i][11], 0.0);
    }
}

TEST(DuelsphereObservations, OwnStateAndOpponentInOwnFrame) {
    // Red on blue's circular orbit, an angle delta ahead.
    const double R = 7000.0;
    const double delta = 0.001;
    VYXSettings settings;
    Duelsphere env(settings);
    const SatState blue = circular(R, 0.3);
    const SatState red = circular(R, 0.3 + delta, 0.0);
    env.resetWithStates({{"blue_sat", blue}, {"red_sat", sat(red.r_j2000, red.v_j2000, 0.0, false)}});
    std::vector<VectorXd> obs;
    env.getObservations(obs);

    // Own position and velocity are compared exactly because they are passed through unchanged, in
    // inertial axes. The opponent's position is rotated into the observer's frame and gets a
    // tolerance.
    EXPECT_EQ(obs[0].segment<3>(0), blue.r_j2000);
    EXPECT_EQ(obs[0].segment<3>(3), blue.v_j2000);
    EXPECT_EQ(obs[1].segment<3>(0), red.r_j2000);  // a dead red is observed as usual
    EXPECT_EQ(obs[1].segment<3>(3), red.v_j2000);
    // Each sees the other along-track (ahead / behind) and slightly below its horizontal.
    const Vector3d ahead(R * (std::cos(delta) - 1.0), R * std::sin(delta), 0.0);
    // In blue's axes red lies at (R cos(delta), R sin(delta)) minus blue's own (R, 0): about 7 km
    // ahead and 0.0035 km below. From red the picture is mirrored along-track only, so the radial
    // part keeps its sign.
    const Vector3d behind(ahead.x(), -ahead.y(), 0.0);
    expectNear(obs[0].segment<3>(6), ahead, 1e-9);
    expectNear(obs[1].segment<3>(6), behind, 1e-9);
}

TEST(DuelsphereObservations, SunAngleGeometryAtEpisodeStart) {
    // An episode starts at 1970-01-01 00:00:00 UTC.
    Vector3d sun;
    solar_position(TimePoint{}, sun);
    const Vector3d s_hat = sun.normalized();
    // A unit vector at right angles to the Sun's direction. The Sun is never near the pole of the
    // equatorial frame, so the cross product cannot vanish.
    const Vector3d h_hat = s_hat.cross(Vector3d::UnitZ()).normalized();
    const double R = 7000.0;
    const double V = std::sqrt(mu / R);
    // On the horizontal plane: r . (S - r) = 0, i.e. r . S = |r|^2.
    const double a = R * R / sun.norm();
    // The parts along s_hat and h_hat are perpendicular, so the length is sqrt(a^2 + R^2 - a^2) =
    // R. The Sun is so far away that a is only about a third of a kilometre.
    const Vector3d r_horizontal = a * s_hat + std::sqrt(R * R - a * a) * h_hat;

    struct Case {
        const char* name;
        Vector3d r;
        double angle;
        double tol;
    };
    // The tolerances differ because acos is steep at its ends: a rounding error of 1e-16 in a
    // cosine near 1 or -1 moves the angle by about 1e-8 rad, while near pi/2 the error passes
    // through unmagnified.
    const Case cases[] = {
        {"Sun straight above", R * s_hat, 0.0, 1e-7},
        {"Earth between satellite and Sun", -R * s_hat, pi, 1e-7},
        {"Sun on the local horizontal", r_horizontal, pi / 2, 1e-12},
    };
    VYXSettings settings;
    Duelsphere env(settings);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Perpendicular to the position and not zero, so the orbital frame is well defined. Red
        // goes to the opposite point, out of capture range.
        const Vector3d v = V * Vector3d::UnitZ().cross(c.r.normalized());
        env.resetWithStates({{"blue_sat", sat(c.r, v, 0.2)}, {"red_sat", sat(-c.r, -v, 0.2)}});
        std::vector<VectorXd> obs;
        env.getObservations(obs);
        EXPECT_NEAR(obs[0][9], c.angle, c.tol);
        EXPECT_GE(obs[0][9], 0.0);
        EXPECT_LE(obs[0][9], pi);
    }
}

TEST(DuelsphereObservations, SunIsTakenAtTheWholeSecondsElapsed) {
    VYXSettings settings;
    settings.setFloat("timestep", 59.9f);
    Duelsphere env(settings);
    env.act(no_burn);
    // Checks that the clock really lies in the last tenth of the second, where cutting off gives
    // 59 and rounding would give 60.
    ASSERT_GT(env.getCurrentTime(), 59.9);

    // Recomputes the angle between the satellite's upward direction and the line to the Sun from
    // their definition. The position is the one after the step in each call, so two results differ
    // only through the Sun's time.
    const auto angle_at = [&](long long seconds) {
        Vector3d sun;
        solar_position(TimePoint{std::chrono::seconds(seconds)}, sun);
        const Vector3d r = env.getSatStates().at("blue_sat").r_j2000;
        const Vector3d u = sun - r;
        return std::acos(r.dot(u) / (r.norm() * u.norm()));
    };
    std::vector<VectorXd> obs;
    env.getObservations(obs);
    EXPECT_NEAR(obs[0][9], angle_at(59), 1e-12);
    // One second of the Sun's motion is well above that tolerance.
    EXPECT_GT(std::abs(angle_at(60) - angle_at(59)), 1e-9);
}

// ---------------------------------------------------------------------------------------
// Rewards

class DuelsphereRewards : public ::testing::Test {
protected:
    // Blue at (R, 0, 0); red `separation` km further out along x, with the given budget.
    void place(double separation, double red_dv = 0.2) {
        // Sets the states without running checkAlive, so both satellites stay flagged alive even
        // inside the capture distance. The reward tests thus see values that follow from
        // separation, budget and action, not from an earlier step.
        env.resetWithStates(
            {{"blue_sat", sat(Vector3d(7000.0, 0, 0), Vector3d(0, 7.5, 0), 0.2)},
             {"red_sat", sat(Vector3d(7000.0 + separation, 0, 0), Vector3d(0, 7.5, 0), red_dv)}});
    }

    // Members are initialised in the order of declaration, so settings must stay above env, which
    // is built from it.
    VYXSettings settings;
    Duelsphere env{settings};
    const double capture_weight = 10.0;
    // Negative weights make time and fuel penalties. They are widened from float like the
    // settings, which lets the tests compare with exact equality.
    const double time_weight = static_cast<double>(-0.01f);
    const double fuel_weight = static_cast<double>(-0.05f);
    const double cap_red = static_cast<double>(0.01f);
};

TEST_F(DuelsphereRewards, RedTotalAndComponentsAtTheirBoundaries) {
    const double just_inside = std::nextafter(7005.0, 0.0) - 7000.0;
    struct Case {
        const char* name;
        double separation;
        double red_dv;
        Vector3d red_action;
        double capture;
        double fuel;
    };
    // The fuel term charges the smallest of the request's length, the cap and the budget, which is
    // the burn that would be applied: 0.3 is charged as 0.01, (0.003, 0, 0.004) as 0.005, and with
    // 0.004 left as 0.004.
    const Case cases[] = {
        {"at the capture distance: no distance, no capture", 5.0, 0.2, Vector3d::Zero(), 0.0, 0.0},
        {"just inside: capture bonus", just_inside, 0.2, Vector3d::Zero(), capture_weight, 0.0},
        {"request above the cap costs the cap", 100.0, 0.2, Vector3d(0, 0.3, 0), 0.0,
         fuel_weight * cap_red},
        {"request below the cap costs its norm", 100.0, 0.2, Vector3d(0.003, 0, 0.004), 0.0,
         fuel_weight * 0.005},
        {"budget below both costs the budget", 100.0, 0.004, Vector3d(0, 0.3, 0), 0.0,
         fuel_weight * 0.004},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        place(c.separation, c.red_dv);
        // Zero at the capture distance and falling by 1 for each further 5 km: at 100 km it is
        // -(100 - 5) / 5 = -19.
        const double distance = -(c.separation - 5.0) / 5.0;
        EXPECT_NEAR(env.getDistanceRewardNew(1), distance, 1e-15);
        EXPECT_EQ(env.getCaptureReward(1), c.capture);
        EXPECT_NEAR(env.getFuelReward(1, c.red_action), c.fuel, 1e-17);

        // Blue's action never matters; the vector comes back with two entries.
        for (const Vector3d& blue_action : {Vector3d(0, 0, 0), Vector3d(1, 2, 3)}) {
            // Starts with the wrong size and stale values, so the result must be resized and
            // overwritten, not added to.
            std::vector<double> rewards(5, 9.0);
            env.getRewards({blue_action, c.red_action}, rewards);
            ASSERT_EQ(rewards.size(), 2u);
            EXPECT_EQ(rewards[0], 0.0);
            // The total is the plain sum of the four terms. At 100 km with a request of 0.005 it
            // is -19 - 0.00025 - 0.01 = -19.01025.
            EXPECT_NEAR(rewards[1], distance + c.capture + c.fuel + time_weight, 1e-12);
        }
    }
    // Exactly at the capture distance with no burn, only the time penalty remains.
    place(5.0);
    std::vector<double> rewards;
    env.getRewards(no_burn, rewards);
    EXPECT_EQ(rewards[1], time_weight);
    EXPECT_EQ(env.getFormationReward(), 0.0);
    EXPECT_EQ(env.getTimeReward(), time_weight);
}

TEST_F(DuelsphereRewards, BlueComparedWithItselfIsAtContact) {
    place(100.0);
    // For agent 0 the separation is blue's distance to itself, zero wherever red is. Zero is
    // inside the capture distance, and the distance term becomes -(0 - 5) / 5 = 1.
    EXPECT_EQ(env.getCaptureReward(0), capture_weight);
    EXPECT_EQ(env.getDistanceRewardNew(0), 1.0);
}

// Regression: component rewards indexed the satellites with an unchecked agent argument.
TEST_F(DuelsphereRewards, AgentOutsideZeroOrOneIsRejected) {
    // The negative index matters as much as the large one: both ends of the range have to be
    // checked before a satellite is looked up.
    for (int agent : {-1, 2, 100}) {
        SCOPED_TRACE(agent);
        EXPECT_THROW(env.getFuelReward(agent, Vector3d::Zero()), std::out_of_range);
        EXPECT_THROW(env.getCaptureReward(agent), std::out_of_range);
        EXPECT_THROW(env.getDistanceRewardNew(agent), std::out_of_range);
        EXPECT_THROW(env.getDistanceReward(agent), std::out_of_range);
    }
}

// Regression: getRewards read actions[1] without looking at the list's size.
TEST_F(DuelsphereRewards, ShortActionListIsRejectedAndRewardsKept) {
    for (std::size_t n : {0u, 1u}) {
        SCOPED_TRACE(n);
        // Three distinct values, since both a resize to two entries and a write to any entry must
        // be noticed: the refusal has to come before the output is touched.
        std::vector<double> rewards{1.5, 2.5, 3.5};
        try {
            env.getRewards(std::vector<Vector3d>(n, Vector3d::Zero()), rewards);
            ADD_FAILURE() << "getRewards accepted " << n << " actions";
        } catch (const std::invalid_argument& e) {
            EXPECT_STREQ(e.what(), "agents_actions.size() != num_agents");
        }
        EXPECT_EQ(rewards, (std::vector<double>{1.5, 2.5, 3.5}));
    }
}

TEST_F(DuelsphereRewards, ElementDistanceRewardNearTermOnEqualOrbits) {
    // Both on one circular orbit: delta = 0 up to rounding, so only the near term counts.
    struct Case {
        const char* name;
        double rho;  // separation in capture distances
        float dist_min;
        double expected;
    };
    // With rho as the separation in capture distances, the term is 1 + (1 - rho) * 0.1 inside
    // capture, so 1.06 at 0.4, and 2 - rho outside, so 0.5 at 1.5. Beyond two it is held at the
    // floor, as in 4.0 giving -1 instead of -2. With a floor above zero it is 0 there.
    const Case cases[] = {
        {"inside capture: bonus slope", 0.4, -1.0f, 1.0 + 0.6 * static_cast<double>(0.1f)},
        {"between one and two capture distances", 1.5, -1.0f, 0.5},
        {"beyond two, above the floor", 2.5, -1.0f, -0.5},
        {"beyond two, at the floor", 4.0, -1.0f, -1.0},
        {"positive floor gives zero beyond two", 2.5, 0.5f, 0.0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        VYXSettings s;
        s.setFloat("reward_dist_min", c.dist_min);
        // A separate environment for each case, because the floor is read at construction and the
        // fixture's env already exists.
        Duelsphere env2(s);
        const double R = 7000.0;
        // Inverts the chord length 2 R sin(angle / 2), since the separation is a straight line and
        // not an arc. For rho = 1.5 the chord is 7.5 km and the angle about 0.00107 rad.
        const double angle = 2.0 * std::asin(c.rho * 5.0 / (2.0 * R));
        env2.resetWithStates({{"blue_sat", circular(R, 0.2)}, {"red_sat", circular(R, 0.2 + angle)}});
        EXPECT_NEAR(env2.getDistanceReward(1), c.expected, 1e-9);
    }
}

TEST_F(DuelsphereRewards, ElementDistanceRewardFarTermAndBlend) {
    // Blue circular at R, true longitude 0.2. Red on an equatorial ellipse (e = 0.6) with
    // periapsis along x and semi-major axis (1 + delta) R, at true anomaly nu: red's phase
    // relative to blue is nu - 0.2. The two are hundreds of km apart, so the near term is at
    // its floor, reward_dist_min = -1.
    const double R = 7000.0;
    const auto red_on_ellipse = [&](double nu, double delta) {
        Vector6d e;
        // With periapsis along x and no inclination, the true anomaly nu is also red's longitude
        // and can be compared directly with blue's 0.2. A delta of 1.5 means a semi-major axis of
        // 17500 km.
        e << (1.0 + delta) * R, 0.6, 0.0, 0.0, 0.0, nu;
        SatState s;
        coe2rv(e, s.r_j2000, s.v_j2000);
        s.dv_remain = 0.2;
        s.is_alive = true;
        return s;
    };
    // The 0.2 here is red's lead, 0.4 - 0.2, and not blue's longitude, although the two numbers
    // coincide. The term is about 0.468.
    const double lead_angle_term = (pi - 0.2) / pi * 0.5;  // reward_far_angle_weight 0.5
    struct Case {
        const char* name;
        double nu;
        double delta;
        double expected;
    };
    // Worked out, the rows give -16, about 2.468 and about 0.609. Only the sign of the phase
    // separates the first two: on the same higher orbit a trailing red is penalised while a
    // leading one is rewarded. In the last row the halves are -0.625 and about 1.234.
    const Case cases[] = {
        // w = 1.5 > 1: the far term alone. Trailing on a higher orbit: -1 - 10 |delta|.
        {"trailing on a higher orbit is penalised", 0.1, 1.5, -1.0 - 10.0 * 1.5},
        // Leading on a higher orbit: angle term plus the drift term capped at 2.
        {"leading on a higher orbit is rewarded", 0.4, 1.5, lead_angle_term + 2.0},
        // w = 0.5: half near (floor -1, less 0.5 * 10 * 0.05), half far (drift min(2, 2.5)).
        {"blend halfway", 0.4, 0.5, 0.5 * (-1.0 - 0.25) + 0.5 * (lead_angle_term + 2.0)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        env.resetWithStates(
            {{"blue_sat", circular(R, 0.2)}, {"red_sat", red_on_ellipse(c.nu, c.delta)}});
        // Looser than in the test above: the reward depends on orbital elements that have to be
        // recovered from position and velocity, and the factor of 10 on delta enlarges their
        // rounding errors.
        EXPECT_NEAR(env.getDistanceReward(1), c.expected, 1e-6);
    }
}

}  // namespace
}  // namespace vyx
