// Snapshots: a restored Duelsphere or DuelsphereBatch continues bit for bit like the
// original, at any point of an episode and of its generator's sequence; bad bytes are
// refused with a clear message and leave the target as it was.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "vyx/astro.hpp"
#include "vyx/batch.hpp"
#include "vyx/environment.hpp"
#include "vyx/settings.hpp"
#include "vyx/snapshot.hpp"

namespace vyx {
namespace {

// Everything a caller sees over `steps` steps (a new episode whenever one ends), as doubles
// compared by their bits.
std::vector<double> play(Duelsphere& env, int steps) {
    std::vector<double> seen;
    std::vector<double> rewards;
    std::vector<VectorXd> obs;
    for (int k = 0; k < steps; ++k) {
        const std::vector<Vector3d> actions{Vector3d(0.001 * (k % 3), 0.0, -0.0005),
                                            Vector3d(0.0, 0.004, 0.001 * (k % 5))};
        env.act(actions);
        env.getRewards(actions, rewards);
        env.getObservations(obs);
        for (const VectorXd& o : obs) seen.insert(seen.end(), o.data(), o.data() + o.size());
        seen.insert(seen.end(), rewards.begin(), rewards.end());
        seen.push_back(env.getCurrentTime());
        seen.push_back(env.isTerminal());
        seen.push_back(env.isTruncated());
        seen.push_back(env.isCaptured());
        if (env.isTerminal() || env.isTruncated()) env.reset();
    }
    return seen;
}

bool sameBits(const std::vector<double>& a, const std::vector<double>& b) {
    return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(double)) == 0;
}

std::unique_ptr<VYXSettings> shortEpisodes(int seed) {
    auto s = std::make_unique<VYXSettings>();
    s->setInt("random_seed", seed);
    s->setFloat("timestep", 10.0f);
    s->setFloat("terminal_time", 60.0f);
    return s;
}

TEST(Snapshot, EnvironmentContinuesBitForBitFromAnyPoint) {
    struct Case {
        const char* name;
        std::function<void(Duelsphere&)> reach;
    };
    const Case cases[] = {
        {"fresh", [](Duelsphere&) {}},
        {"mid-episode", [](Duelsphere& e) { play(e, 3); }},
        {"truncated, not yet reset",
         [](Duelsphere& e) {
             const std::vector<Vector3d> none{Vector3d::Zero(), Vector3d::Zero()};
             while (!e.isTruncated()) e.act(none);
         }},
        {"terminal: red out of fuel",
         [](Duelsphere& e) {
             SatState red = e.getSatStates().at("red_sat");
             red.dv_remain = 1e-13;
             e.resetWithStates({{"red_sat", red}});
             e.act({Vector3d::Zero(), Vector3d::Zero()});
             ASSERT_TRUE(e.isTerminal());
         }},
        // 9 generator outputs per episode: 69 resets stop 3 words before the generator
        // regenerates its 624 words, 70 just after; 500 is deep into its sequence.
        {"generator 3 words before its regeneration",
         [](Duelsphere& e) { for (int i = 0; i < 68; ++i) e.reset(); }},
        {"generator just past its regeneration",
         [](Duelsphere& e) { for (int i = 0; i < 69; ++i) e.reset(); }},
        {"after 500 episodes", [](Duelsphere& e) { for (int i = 0; i < 500; ++i) e.reset(); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto store = shortEpisodes(11);
        Duelsphere original(*store);
        c.reach(original);
        const std::string bytes = original.saveState();

        // A target of other settings and seed, somewhere else in its own game.
        auto other = std::make_unique<VYXSettings>();
        other->setInt("random_seed", 99);
        other->setFloat("capture_distance", 7.5f);
        Duelsphere copy(*other);
        play(copy, 5);
        // Saving another game first makes the restore convert the generator words itself
        // rather than reuse the conversion the save just made.
        copy.saveState();
        copy.restoreState(bytes, other.get());
        EXPECT_EQ(copy.saveState(), bytes);
        // 40 steps of 6-step episodes: several new episodes, all from the generator.
        EXPECT_TRUE(sameBits(play(original, 40), play(copy, 40)));
    }
}

TEST(Snapshot, RestoreRollsBackTheSameEnvironment) {
    auto store = shortEpisodes(3);
    Duelsphere env(*store);
    play(env, 2);
    const std::string bytes = env.saveState();
    const std::vector<double> first = play(env, 30);
    env.restoreState(bytes);
    EXPECT_TRUE(sameBits(play(env, 30), first));
}

TEST(Snapshot, ParametersInForceSurviveALaterChangeOfTheStore) {
    // The store changed after the environment was built: the snapshot holds what the
    // environment runs with, and the store's entries as they are now.
    auto store = shortEpisodes(5);
    Duelsphere original(*store);
    store->setFloat("capture_distance", 1e6f);
    const std::string bytes = original.saveState();

    VYXSettings target_store;
    auto copy = Duelsphere::fromState(target_store, bytes);
    EXPECT_EQ(target_store.getFloat("capture_distance"), 1e6f);
    EXPECT_FALSE(copy->isCaptured());
    EXPECT_TRUE(sameBits(play(original, 20), play(*copy, 20)));
}

TEST(Snapshot, StoreIsWrittenOnlyWhenGiven) {
    auto store = shortEpisodes(5);
    store->setInternal("note", "kept", -1, true);
    store->setInternal("note", "changed");
    Duelsphere original(*store);
    const std::string bytes = original.saveState();

    VYXSettings plain;
    Duelsphere target(plain);
    target.restoreState(bytes);
    EXPECT_EQ(plain.getInternalPos("note"), -1);
    target.restoreState(bytes, &plain);
    ASSERT_GE(plain.getInternalPos("note"), 0);
    const SettingEntry& note = plain.internalEntries()[plain.getInternalPos("note")];
    EXPECT_EQ(note.value, "changed");
    EXPECT_EQ(note.default_value, "kept");
    EXPECT_EQ(plain.getFloat("timestep"), 10.0f);

    VYXSettings elsewhere;
    EXPECT_THROW(target.restoreState(bytes, &elsewhere), std::invalid_argument);
}

// Byte offsets of the header (vyx/snapshot.hpp).
constexpr std::size_t version_at = 8, kind_at = 12, header_size = 36;

TEST(Snapshot, BadBytesAreRefusedAndChangeNothing) {
    auto store = shortEpisodes(1);
    Duelsphere source(*store);
    play(source, 2);
    const std::string good = source.saveState();
    DuelsphereBatch batch(*store, 2, 1);
    const std::string batch_bytes = batch.saveState();

    struct Case {
        const char* name;
        std::string bytes;
        const char* message;  // a part of the exception's text
    };
    std::string other_version = good;
    other_version[version_at] = 2;
    std::string flipped = good;
    flipped[header_size + 100] ^= 0x10;
    std::string bad_magic = good;
    bad_magic[0] = 'X';
    const Case cases[] = {
        {"empty", "", "shorter than the header"},
        {"header cut", good.substr(0, 20), "shorter than the header"},
        {"payload cut by one byte", good.substr(0, good.size() - 1), "truncated"},
        {"a byte too many", good + '\0', "trailing bytes"},
        {"bad magic", bad_magic, "bad magic"},
        {"another format version", other_version, "format version 2"},
        {"a batch into an environment", batch_bytes, "holds a batch, expected an environment"},
        {"one flipped bit", flipped, "checksum mismatch"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        VYXSettings target_store;
        target_store.setFloat("capture_distance", 9.0f);
        Duelsphere target(target_store);
        play(target, 1);
        const std::string before = target.saveState();
        try {
            target.restoreState(c.bytes, &target_store);
            ADD_FAILURE() << "no exception";
        } catch (const std::invalid_argument& e) {
            EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
        }
        EXPECT_EQ(target.saveState(), before);
        EXPECT_THROW(Duelsphere::fromState(target_store, c.bytes), std::invalid_argument);
        EXPECT_EQ(target_store.getFloat("capture_distance"), 9.0f);
    }
}

// The checksum recomputed as the format defines it (four FNV-1a lanes over 8-byte words,
// folded, then the tail bytes): what anyone who changed a byte on purpose can do.
void resign(std::string& bytes) {
    const auto byte = [&](std::size_t i) {
        return static_cast<std::uint64_t>(static_cast<unsigned char>(bytes[header_size + i]));
    };
    const std::uint64_t offset = 14695981039346656037ull, prime = 1099511628211ull;
    std::uint64_t lane[4] = {offset, offset, offset, offset};
    const std::size_t n = bytes.size() - header_size;
    std::size_t i = 0;
    for (; i + 32 <= n; i += 32) {
        for (int l = 0; l < 4; ++l) {
            std::uint64_t w = 0;
            for (int k = 0; k < 8; ++k) w |= byte(i + 8 * l + k) << (8 * k);
            lane[l] = (lane[l] ^ w) * prime;
        }
    }
    std::uint64_t h = offset;
    for (std::uint64_t l : lane) h = (h ^ l) * prime;
    for (; i < n; ++i) h = (h ^ byte(i)) * prime;
    for (int k = 0; k < 8; ++k) bytes[28 + k] = static_cast<char>(h >> (8 * k));
}

template <class T>
void put(std::string& bytes, std::size_t at, T value) {
    std::memcpy(&bytes[at], &value, sizeof value);  // little-endian hosts, as the tests run
}

TEST(Snapshot, ParametersThatFailValidationAreRefused) {
    // A well-formed snapshot whose parameters no environment could have: timestep (the 6th
    // real, after the i32 seed) set to 0, with the checksum made to match.
    auto store = shortEpisodes(1);
    Duelsphere source(*store);
    std::string bytes = source.saveState();
    const std::size_t timestep_at = header_size + 4 + 5 * 8;
    std::memset(&bytes[timestep_at], 0, 8);
    resign(bytes);

    VYXSettings target_store;
    Duelsphere target(target_store);
    const std::string before = target.saveState();
    try {
        target.restoreState(bytes);
        ADD_FAILURE() << "no exception";
    } catch (const std::invalid_argument& e) {
        EXPECT_NE(std::string(e.what()).find("timestep must be > 0"), std::string::npos)
            << e.what();
    }
    EXPECT_EQ(target.saveState(), before);
}

// Everything the batch's step returns, as doubles.
std::vector<double> play(DuelsphereBatch& b, int steps) {
    const int n = b.numEnvs();
    std::vector<double> actions(n * 6), obs(n * 24), rewards(n * 2), seen;
    std::unique_ptr<bool[]> terminated(new bool[n]), truncated(new bool[n]);
    for (int k = 0; k < steps; ++k) {
        for (int i = 0; i < n * 6; ++i) actions[i] = 0.001 * ((k + i) % 4) - 0.0015;
        b.step(actions.data(), obs.data(), rewards.data(), terminated.get(), truncated.get());
        seen.insert(seen.end(), obs.begin(), obs.end());
        seen.insert(seen.end(), rewards.begin(), rewards.end());
        for (int i = 0; i < n; ++i) {
            seen.push_back(terminated[i]);
            seen.push_back(truncated[i]);
            seen.push_back(b.getCurrentTime(i));
        }
    }
    return seen;
}

TEST(Snapshot, BatchContinuesBitForBitAfterAutoreset) {
    for (Autoreset mode : {Autoreset::next_step, Autoreset::same_step, Autoreset::disabled}) {
        SCOPED_TRACE(static_cast<int>(mode));
        auto store = shortEpisodes(21);
        DuelsphereBatch original(*store, 5, 2);
        original.setAutoresetMode(mode);
        // 6 steps end every episode: under next_step the batch now waits to reset them.
        play(original, 6);
        const std::string bytes = original.saveState();

        VYXSettings other;
        DuelsphereBatch copy(other, 5, 1);  // other settings, mode and threads
        copy.restoreState(bytes);
        EXPECT_EQ(copy.autoresetMode(), mode);
        EXPECT_EQ(copy.numThreads(), 1);
        EXPECT_EQ(copy.saveState(), bytes);
        EXPECT_TRUE(sameBits(play(original, 25), play(copy, 25)));
    }
}

TEST(Snapshot, BatchOfAnotherSizeOrAnEnvironmentIsRefused) {
    VYXSettings store;
    DuelsphereBatch three(store, 3, 1), four(store, 4, 1);
    Duelsphere env(store);
    play(four, 2);
    const std::string before = four.saveState();
    const std::pair<const char*, std::string> cases[] = {
        {"holds 3 environments, the target has 4", three.saveState()},
        {"holds an environment, expected a batch", env.saveState()},
        {"checksum mismatch", std::string(before).replace(header_size + 300, 1, "!")},
    };
    for (const auto& [message, bytes] : cases) {
        SCOPED_TRACE(message);
        try {
            four.restoreState(bytes);
            ADD_FAILURE() << "no exception";
        } catch (const std::invalid_argument& e) {
            EXPECT_NE(std::string(e.what()).find(message), std::string::npos) << e.what();
        }
        EXPECT_EQ(four.saveState(), before);
    }
}

TEST(Snapshot, SettingsFromEntriesRebuildsAStoreExactly) {
    VYXSettings s;
    s.setFloat("capture_distance", 2.5f);
    s.setInternal("extra", "1", -1, true);
    s.setExternal("late_key", "x");
    const VYXSettings copy = settingsFromEntries(s.internalEntries(), s.externalEntries());
    using Lists = const std::vector<SettingEntry>& (VYXSettings::*)() const;
    for (Lists lists : {Lists(&VYXSettings::internalEntries), Lists(&VYXSettings::externalEntries)}) {
        const auto& a = (s.*lists)();
        const auto& b = (copy.*lists)();
        ASSERT_EQ(a.size(), b.size());
        for (std::size_t i = 0; i < a.size(); ++i) {
            EXPECT_EQ(a[i].key, b[i].key);
            EXPECT_EQ(a[i].value, b[i].value);
            EXPECT_EQ(a[i].default_value, b[i].default_value);
        }
    }

    std::vector<SettingEntry> reversed(s.internalEntries().rbegin(), s.internalEntries().rend());
    EXPECT_THROW(settingsFromEntries(reversed, s.externalEntries()), std::invalid_argument);
    std::vector<SettingEntry> twice = s.externalEntries();
    twice.push_back(twice.front());
    EXPECT_THROW(settingsFromEntries(s.internalEntries(), twice), std::invalid_argument);
}

// Offsets in a game record (vyx/snapshot.hpp): per satellite r, v, dv_remain, is_alive, then
// the clock and the step count.
constexpr std::size_t sat_bytes = 7 * 8 + 1;
constexpr std::size_t game_bytes = 2 * sat_bytes + 16 + 4 * 624;
constexpr std::size_t r_at = 0, v_at = 24, dv_at = 48, alive_at = 56;
constexpr std::size_t clock_at = 2 * sat_bytes, steps_at = clock_at + 8;
constexpr std::size_t blue_at = 0, red_at = sat_bytes;

// A snapshot with one field changed and its checksum recomputed.
struct Edit {
    const char* message;                    // a part of the refusal's text
    std::function<void(std::string&, std::size_t)> apply;  // on the game record at an offset
};
const double nan = std::nan("");

std::vector<Edit> satelliteAndClockEdits() {
    return {
        {"blue_sat: r_j2000 must be finite",
         [](std::string& b, std::size_t g) { put(b, g + blue_at + r_at + 8, nan); }},
        {"red_sat: r_j2000 must not be zero",
         [](std::string& b, std::size_t g) {
             for (int k = 0; k < 3; ++k) put(b, g + red_at + r_at + 8 * k, 0.0);
         }},
        {"red_sat: v_j2000 must be finite",
         [](std::string& b, std::size_t g) { put(b, g + red_at + v_at, HUGE_VAL); }},
        {"red_sat: dv_remain must be finite and >= 0",
         [](std::string& b, std::size_t g) { put(b, g + red_at + dv_at, -1.0); }},
        {"blue_sat: dv_remain must be finite and >= 0",
         [](std::string& b, std::size_t g) { put(b, g + blue_at + dv_at, nan); }},
        {"clock must be finite and >= 0",
         [](std::string& b, std::size_t g) { put(b, g + clock_at, nan); }},
        {"clock must be finite and >= 0",
         [](std::string& b, std::size_t g) { put(b, g + clock_at, -10.0); }},
        {"clock does not match the step count (2 steps",
         [](std::string& b, std::size_t g) { put(b, g + clock_at, 25.0); }},
        {"clock does not match the step count (3 steps",
         [](std::string& b, std::size_t g) { put(b, g + steps_at, std::int64_t{3}); }},
        {"step count -1 out of range",
         [](std::string& b, std::size_t g) { put(b, g + steps_at, std::int64_t{-1}); }},
        {"step count 1099511627776 out of range",
         [](std::string& b, std::size_t g) { put(b, g + steps_at, std::int64_t{1} << 40); }},
    };
}

TEST(SnapshotChecks, EnvironmentRefusesAStateNoStepProduces) {
    auto store = shortEpisodes(4);
    Duelsphere source(*store);
    play(source, 2);  // clock 20 s after 2 steps
    const std::string good = source.saveState();
    const std::size_t game_at = good.size() - game_bytes;
    for (const Edit& edit : satelliteAndClockEdits()) {
        SCOPED_TRACE(edit.message);
        std::string bytes = good;
        edit.apply(bytes, game_at);
        resign(bytes);
        VYXSettings target_store;
        Duelsphere target(target_store);
        const std::string before = target.saveState();
        try {
            target.restoreState(bytes, &target_store);
            ADD_FAILURE() << "restored";
        } catch (const std::invalid_argument& e) {
            EXPECT_NE(std::string(e.what()).find(std::string("snapshot: ") + edit.message),
                      std::string::npos)
                << e.what();
        }
        EXPECT_EQ(target.saveState(), before);
        EXPECT_THROW(Duelsphere::fromState(target_store, bytes), std::invalid_argument);
    }
}

// Offset of environment i's game in a batch snapshot whose error texts are empty.
std::size_t batchGameAt(int i) {
    const std::size_t params_bytes = 4 + 8 * 32;
    return header_size + params_bytes + 1 + static_cast<std::size_t>(i) * (game_bytes + 1 + 4);
}

TEST(SnapshotChecks, BatchRefusesAStateNoStepProducesNamingTheEnvironment) {
    auto store = shortEpisodes(4);
    DuelsphereBatch source(*store, 3, 1);
    play(source, 2);
    const std::string good = source.saveState();
    std::vector<Edit> edits = satelliteAndClockEdits();
    // What the step's capture and fuel-out rules and its end-of-episode mark rule out once a
    // game has stepped.
    edits.push_back({"blue_sat is alive within capture_distance after a step",
                     [](std::string& b, std::size_t g) {
                         std::memcpy(&b[g + red_at + r_at], &b[g + blue_at + r_at], 24);
                         double x;
                         std::memcpy(&x, &b[g + red_at + r_at], 8);
                         put(b, g + red_at + r_at, x + 1.0);
                     }});
    edits.push_back({"red_sat is alive with an empty budget after a step",
                     [](std::string& b, std::size_t g) { put(b, g + red_at + dv_at, 0.0); }});
    edits.push_back({"the episode ended at its last step but no reset is pending",
                     [](std::string& b, std::size_t g) { b[g + blue_at + alive_at] = 0; }});
    for (const Edit& edit : edits) {
        SCOPED_TRACE(edit.message);
        std::string bytes = good;
        edit.apply(bytes, batchGameAt(1));
        resign(bytes);
        DuelsphereBatch target(*store, 3, 1);
        const std::string before = target.saveState();
        try {
            target.restoreState(bytes);
            ADD_FAILURE() << "restored";
        } catch (const std::invalid_argument& e) {
            EXPECT_NE(std::string(e.what()).find(std::string("snapshot: environment 1: ") +
                                                 edit.message),
                      std::string::npos)
                << e.what();
        }
        EXPECT_EQ(target.saveState(), before);
    }
}

TEST(SnapshotChecks, StatesTheEngineProducesAreRestored) {
    // Edge states a batch's step does produce: blue captured and then left behind by red
    // (autoreset disabled, so the game steps on after its end), and a budget a rounding
    // residue below zero.
    VYXSettings store;
    DuelsphereBatch batch(store, 1, 1);
    batch.setAutoresetMode(Autoreset::disabled);
    const double R = 7000.0;
    const double V = std::sqrt(mu / R);
    const auto circular = [&](double theta, double dv) {
        SatState s;
        s.r_j2000 = Vector3d(R * std::cos(theta), R * std::sin(theta), 0.0);
        s.v_j2000 = Vector3d(-V * std::sin(theta), V * std::cos(theta), 0.0);
        s.dv_remain = dv;
        s.is_alive = true;
        return s;
    };
    batch.resetWithStates(0,
                          {{"blue_sat", circular(0.0, -1e-13)}, {"red_sat", circular(1e-4, 0.2)}});
    const std::vector<double> away{0, 0, 0, 0.01, 0, 0};
    std::vector<double> obs(24), rewards(2);
    bool terminated = false, truncated = false;
    for (int k = 0; k < 20; ++k) {
        batch.step(away.data(), obs.data(), rewards.data(), &terminated, &truncated);
    }
    const auto sats = batch.getSatStates(0);
    ASSERT_FALSE(sats.at("blue_sat").is_alive);
    ASSERT_GT((sats.at("blue_sat").r_j2000 - sats.at("red_sat").r_j2000).norm(), 5.0);
    ASSERT_EQ(sats.at("blue_sat").dv_remain, -1e-13);

    const std::string bytes = batch.saveState();
    DuelsphereBatch copy(store, 1, 1);
    copy.restoreState(bytes);
    EXPECT_EQ(copy.saveState(), bytes);
}

TEST(SnapshotChecks, AClaimOfMoreEnvironmentsThanTheBytesHoldIsRefusedBeforeBuilding) {
    VYXSettings store;
    DuelsphereBatch two(store, 2, 1);
    const std::string bytes = two.saveState();
    EXPECT_EQ(DuelsphereBatch::savedNumEnvs(bytes), 2);
    for (std::uint32_t claim : {3u, 200000u, 0u}) {
        SCOPED_TRACE(claim);
        std::string lie = bytes;
        put(lie, 16, claim);  // the header's number of environments
        try {
            DuelsphereBatch::savedNumEnvs(lie);
            ADD_FAILURE() << "accepted";
        } catch (const std::invalid_argument& e) {
            EXPECT_NE(std::string(e.what()).find("snapshot: claims " + std::to_string(claim) +
                                                 " environments"),
                      std::string::npos)
                << e.what();
        }
    }
    Duelsphere env(store);
    EXPECT_THROW(DuelsphereBatch::savedNumEnvs(env.saveState()), std::invalid_argument);
}

}  // namespace
}  // namespace vyx
