// VYXInterface: ownership, init semantics and forwarding.

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <vector>

#include "vyx/astro.hpp"
#include "vyx/interface.hpp"

namespace vyx {
namespace {

using States = std::unordered_map<std::string, SatState>;

const std::vector<Vector3d> no_burn{Vector3d::Zero(), Vector3d::Zero()};

void expectSameStates(const States& a, const States& b) {
    ASSERT_EQ(a.size(), b.size());
    for (const auto& [name, s] : a) {
        SCOPED_TRACE(name);
        const SatState& t = b.at(name);
        EXPECT_EQ(s.r_j2000, t.r_j2000);
        EXPECT_EQ(s.v_j2000, t.v_j2000);
        EXPECT_EQ(s.dv_remain, t.dv_remain);
        EXPECT_EQ(s.is_alive, t.is_alive);
    }
}

TEST(VYXInterface, SettingsWorkBeforeInit) {
    VYXInterface vyx;
    EXPECT_EQ(vyx.getInt("random_seed", false), 42);
    vyx.setFloat("timestep", 0.1f);
    EXPECT_EQ(vyx.getString("timestep", false), "0.1");
    EXPECT_FLOAT_EQ(vyx.getFloat("timestep", false), 0.1f);
    vyx.setBool("timestep", true);
    EXPECT_TRUE(vyx.getBool("timestep", false));
    vyx.setString("timestep", "7");
    EXPECT_EQ(vyx.getInt("timestep", false), 7);
    EXPECT_THROW(vyx.getInt("no_such_key", false), std::out_of_range);
}

// Regression: episode operations without an environment must not dereference null.
TEST(VYXInterface, EpisodeOperationsBeforeInitAskForInit) {
    VYXInterface vyx;
    std::vector<double> rewards;
    std::vector<VectorXd> obs;
    const std::pair<const char*, std::function<void()>> ops[] = {
        {"reset", [&] { vyx.reset(); }},
        {"resetWithStates", [&] { vyx.resetWithStates({}); }},
        {"act", [&] { vyx.act(no_burn); }},
        {"getRewards", [&] { vyx.getRewards(no_burn, rewards); }},
        {"getObservations", [&] { vyx.getObservations(obs); }},
        {"getTerminal", [&] { vyx.getTerminal(); }},
        {"getTruncated", [&] { vyx.getTruncated(); }},
        {"getCurrentTime", [&] { vyx.getCurrentTime(); }},
        {"isCaptured", [&] { vyx.isCaptured(); }},
        {"getSatStates", [&] { vyx.getSatStates(); }},
    };
    // Also after an init that failed: there is still no environment.
    for (bool after_failed_init : {false, true}) {
        if (after_failed_init) {
            vyx.setFloat("timestep", -1.0f);
            EXPECT_THROW(vyx.init(), std::invalid_argument);
        }
        for (const auto& [name, op] : ops) {
            SCOPED_TRACE(name);
            try {
                op();
                ADD_FAILURE() << name << " ran without an environment";
            } catch (const std::runtime_error& e) {
                EXPECT_NE(std::string(e.what()).find("call init() first"), std::string::npos)
                    << e.what();
            }
        }
    }
}

TEST(VYXInterface, FailedInitLeavesTheRunningEpisodeUntouched) {
    VYXInterface vyx;
    vyx.init();
    vyx.act({Vector3d(0, 0.001, 0), Vector3d(0.002, 0, 0)});
    const States states = vyx.getSatStates();
    const double time = vyx.getCurrentTime();

    vyx.setFloat("terminal_time", 1.0f);  // below the timestep
    try {
        vyx.init();
        ADD_FAILURE() << "init accepted an invalid setting";
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), "VYXSettings: terminal_time must be >= timestep");
    }
    expectSameStates(vyx.getSatStates(), states);
    EXPECT_EQ(vyx.getCurrentTime(), time);
    vyx.act(no_burn);  // and it keeps running
    EXPECT_EQ(vyx.getCurrentTime(), time + 10.0);
}

TEST(VYXInterface, InitRestartsTheSequenceFromTheSeed) {
    VYXInterface vyx;
    vyx.init();
    const States first = vyx.getSatStates();
    vyx.act(no_burn);
    vyx.reset();
    vyx.init();
    expectSameStates(vyx.getSatStates(), first);
    EXPECT_EQ(vyx.getCurrentTime(), 0.0);
}

TEST(VYXInterface, SettingsReachTheEnvironmentAtInitOrAtReset) {
    VYXInterface vyx;
    vyx.init();
    // Red 2 km from blue on a 7000 km circle: inside the 5 km capture distance.
    const double R = 7000.0;
    const double V = std::sqrt(mu / R);
    const double a = 2.0 / R;
    const States close{
        {"blue_sat", {Vector3d(R, 0, 0), Vector3d(0, V, 0), 0.2, true}},
        {"red_sat",
         {Vector3d(R * std::cos(a), R * std::sin(a), 0),
          Vector3d(-V * std::sin(a), V * std::cos(a), 0), 0.2, true}}};

    vyx.setFloat("capture_distance", 1.0f);  // not seen until the next init
    vyx.resetWithStates(close);
    vyx.act(no_burn);
    EXPECT_TRUE(vyx.isCaptured());
    EXPECT_TRUE(vyx.getTerminal());

    vyx.init();
    vyx.resetWithStates(close);
    vyx.act(no_burn);
    EXPECT_FALSE(vyx.isCaptured());
    EXPECT_FALSE(vyx.getTerminal());

    vyx.setFloat("sma_base", 7000.0f);  // seen by the next reset
    vyx.reset();
    EXPECT_NEAR(vyx.getSatStates().at("blue_sat").r_j2000.norm(), 7000.0, 10.0 + 1e-6);
}

TEST(VYXInterface, ForwardsEpisodeResultsAndExceptions) {
    VYXInterface vyx;
    vyx.setFloat("timestep", 1800.0f);
    vyx.init();
    EXPECT_FALSE(vyx.getTruncated());
    vyx.act(no_burn);
    EXPECT_FALSE(vyx.getTruncated());
    vyx.act(no_burn);
    EXPECT_TRUE(vyx.getTruncated());
    EXPECT_EQ(vyx.getCurrentTime(), 3600.0);

    std::vector<double> rewards;
    std::vector<VectorXd> obs;
    vyx.getRewards(no_burn, rewards);
    vyx.getObservations(obs);
    EXPECT_EQ(rewards.size(), 2u);
    EXPECT_EQ(obs.size(), 2u);

    try {
        vyx.act({Vector3d::Zero()});
        ADD_FAILURE() << "act accepted one action";
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), "agents_actions.size() != num_agents");
    }
}

}  // namespace
}  // namespace vyx
