// DuelsphereBatch: every environment is the Duelsphere of its seed, bit for bit, whatever the
// number of threads; the next-step automatic reset; errors.

#include <gtest/gtest.h>

#include <algorithm>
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
TEST(DuelsphereBatch, PropagationFailureLeavesThatEnvironmentAndReportsTheFirst) {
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
    int first_failure = -1;
    std::string message;
    std::vector<bool> fails(n, false);
    for (int i = 0; i < n; ++i) {
        try {
            Duelsphere copy = *probe.envs[i];
            copy.act(actionsOf(zero, i));
        } catch (const std::runtime_error& e) {
            fails[i] = true;
            if (first_failure < 0) {
                first_failure = i;
                message = e.what();
            }
        }
    }
    ASSERT_GT(first_failure, 0) << "the test needs a failure after environment 0";
    ASSERT_GT(std::count(fails.begin(), fails.end(), true), 1);
    ASSERT_LT(std::count(fails.begin(), fails.end(), true), n);

    for (int threads : {1, 2, 3}) {
        SCOPED_TRACE(threads);
        DuelsphereBatch batch(settings, n, threads);
        std::vector<double> obs(n * 2 * obs_size), rewards(n * 2);
        std::unique_ptr<bool[]> terminated(new bool[n]), truncated(new bool[n]);
        try {
            batch.step(zero.data(), obs.data(), rewards.data(), terminated.get(), truncated.get());
            ADD_FAILURE() << "no error";
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(e.what(), message);
        }
        for (int i = 0; i < n; ++i) {
            Duelsphere expected = *probe.envs[i];
            if (!fails[i]) expected.act(actionsOf(zero, i));
            const auto a = batch.getSatStates(i);
            const auto b = expected.getSatStates();
            for (const char* name : {"blue_sat", "red_sat"}) {
                EXPECT_EQ(0, std::memcmp(a.at(name).r_j2000.data(), b.at(name).r_j2000.data(), 24))
                    << "environment " << i;
            }
            EXPECT_EQ(batch.getCurrentTime(i), expected.getCurrentTime()) << "environment " << i;
        }
    }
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
