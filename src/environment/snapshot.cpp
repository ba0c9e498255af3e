// Save and restore of Duelsphere and DuelsphereBatch (format in vyx/snapshot.hpp).
//
// A restore parses and checks every byte into temporaries, rebuilds the parameters if they
// differ from the target's, and only then overwrites the target, with operations that
// cannot fail. Rolling back to a state of the same game (the common case) reuses the
// target's parameters and store, so it costs about as much as the generator's 624 words.

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "batch_game.hpp"
#include "game.hpp"
#include "generator_state.hpp"
#include "snapshot_io.hpp"
#include "vyx/batch.hpp"
#include "vyx/environment.hpp"
#include "vyx/settings.hpp"
#include "vyx/snapshot.hpp"

namespace vyx {

namespace detail {

namespace {

// The values a GameParams was read from: everything else in it is derived from these.
struct ParamRecord {
    std::int32_t seed = 0;
    std::array<double, num_real_params> reals{};
    std::array<double, 6> base{};

    static ParamRecord of(const GameParams& p) {
        ParamRecord r;
        r.seed = p.random_seed;
        for (std::size_t i = 0; i < num_real_params; ++i) r.reals[i] = p.*real_params[i].field;
        for (int i = 0; i < 6; ++i) r.base[i] = p.draws.base[i];
        return r;
    }
    bool sameBits(const ParamRecord& o) const {
        return seed == o.seed && std::memcmp(reals.data(), o.reals.data(), sizeof reals) == 0 &&
               std::memcmp(base.data(), o.base.data(), sizeof base) == 0;
    }
    static constexpr std::size_t bytes = 4 + 8 * (num_real_params + 6);
    void write(ByteWriter& w) const {
        w.u32(static_cast<std::uint32_t>(seed));
        for (double v : reals) w.f64(v);
        for (double v : base) w.f64(v);
    }
    static ParamRecord read(ByteReader& r) {
        ParamRecord p;
        p.seed = static_cast<std::int32_t>(r.u32());
        for (double& v : p.reals) v = r.f64();
        for (double& v : p.base) v = r.f64();
        return p;
    }
};

// Text that strtof reads back as exactly the float the parameter was widened from.
std::string exactFloatText(double v) {
    char text[32];
    std::snprintf(text, sizeof text, "%.9g", static_cast<double>(static_cast<float>(v)));
    return text;
}

// The parameters of the record, read and validated as any environment's are.
std::shared_ptr<const GameParams> rebuildParams(const ParamRecord& rec) {
    VYXSettings s;
    const auto put = [&s](const char* key, const std::string& text) {
        const int pos = s.getInternalPos(key);
        if (pos >= 0) {
            s.setInternal(key, text, pos);
        } else {
            s.setExternal(key, text);
        }
    };
    put("random_seed", std::to_string(rec.seed));
    for (std::size_t i = 0; i < num_real_params; ++i) {
        put(real_params[i].key, exactFloatText(rec.reals[i]));
    }
    for (int i = 0; i < 6; ++i) put(base_keys[i], exactFloatText(rec.base[i]));
    try {
        return readGameParams(s);
    } catch (const std::invalid_argument& e) {
        throw std::invalid_argument(std::string("snapshot: parameters rejected: ") + e.what());
    }
}

std::shared_ptr<const GameParams> paramsFor(const ParamRecord& rec,
                                            const std::shared_ptr<const GameParams>& current) {
    if (current && ParamRecord::of(*current).sameBits(rec)) return current;
    return rebuildParams(rec);
}

// --- Settings entries ---

using EntryView = std::array<std::string_view, 3>;  // key, value, default_value
using EntryViews = std::vector<EntryView>;

std::size_t entriesBytes(const std::vector<SettingEntry>& list) {
    std::size_t n = 4;
    for (const SettingEntry& e : list) n += 12 + e.key.size() + e.value.size() + e.default_value.size();
    return n;
}

void writeEntries(ByteWriter& w, const std::vector<SettingEntry>& list) {
    w.u32(static_cast<std::uint32_t>(list.size()));
    for (const SettingEntry& e : list) {
        w.text(e.key);
        w.text(e.value);
        w.text(e.default_value);
    }
}

EntryViews readEntries(ByteReader& r) {
    const std::uint32_t n = r.u32();
    if (n > r.left() / 12) throw std::invalid_argument("snapshot: payload ends early (truncated)");
    EntryViews list(n);
    for (EntryView& e : list) {
        for (std::string_view& field : e) field = r.text();
    }
    return list;
}

template <class Entries>
bool sameEntries(const std::vector<SettingEntry>& have, const Entries& want) {
    if (have.size() != want.size()) return false;
    for (std::size_t i = 0; i < have.size(); ++i) {
        const auto& w = want[i];
        if (have[i].key != std::string_view(w[0]) || have[i].value != std::string_view(w[1]) ||
            have[i].default_value != std::string_view(w[2])) {
            return false;
        }
    }
    return true;
}

template <class Entries>
VYXSettings storeOf(const Entries& internal, const Entries& external) {
    VYXSettings s;
    for (const auto& e : internal) {
        const std::string key(e[0]);
        const int pos = s.setInternal(key, std::string(e[2]), -1, true);
        s.setInternal(key, std::string(e[1]), pos, false);
    }
    for (const auto& e : external) {
        const std::string key(e[0]);
        const int pos = s.setExternal(key, std::string(e[2]), -1, true);
        s.setExternal(key, std::string(e[1]), pos, false);
    }
    // Every store starts from the catalogue, so lists that do not begin with it, or name a
    // key twice, come out differently.
    if (!sameEntries(s.internalEntries(), internal) || !sameEntries(s.externalEntries(), external)) {
        throw std::invalid_argument(
            "VYXSettings: entries are not those of a store (a catalogue key missing, out of "
            "order or twice)");
    }
    return s;
}

// --- Games ---

void writeGame(ByteWriter& w, const GameState& g, const std::mt19937& rng) {
    for (const SatState& s : g.sat) {
        for (int k = 0; k < 3; ++k) w.f64(s.r_j2000[k]);
        for (int k = 0; k < 3; ++k) w.f64(s.v_j2000[k]);
        w.f64(s.dv_remain);
        w.u8(s.is_alive ? 1 : 0);
    }
    w.f64(g.current_time);
    w.u64(static_cast<std::uint64_t>(g.step_count));
    GeneratorWords next;
    saveGenerator(rng, next);
    w.u32s(next.data(), next.size());
}

struct SavedGame {
    GameState state;
    GeneratorWords next;
};

void readGame(ByteReader& r, SavedGame& out) {
    for (SatState& s : out.state.sat) {
        for (int k = 0; k < 3; ++k) s.r_j2000[k] = r.f64();
        for (int k = 0; k < 3; ++k) s.v_j2000[k] = r.f64();
        s.dv_remain = r.f64();
        s.is_alive = r.flag("is_alive");
    }
    out.state.current_time = r.f64();
    out.state.step_count = static_cast<std::int64_t>(r.u64());
    r.u32s(out.next.data(), out.next.size());
    updateDerived(out.state);  // the same bits the step kept
}

void expectEnd(const ByteReader& r) {
    if (r.left() != 0) {
        throw std::invalid_argument("snapshot: malformed payload (" + std::to_string(r.left()) +
                                    " bytes left over)");
    }
}

constexpr std::size_t game_bytes = 2 * (7 * 8 + 1) + 16 + 4 * std::mt19937::state_size;
// The least a batch's payload holds: the parameters, the mode, and per environment its game,
// needs_reset and the length of its error text.
constexpr std::size_t batch_env_bytes = game_bytes + 1 + 4;
std::uint64_t minBatchPayload(std::uint64_t num_envs) {
    return ParamRecord::bytes + 1 + num_envs * batch_env_bytes;
}

// A restore re-sums the clock of a game that has run beyond one episode's steps (autoreset
// disabled), so its step count is bounded: beyond this (years of simulated time at any
// sensible timestep) a snapshot is refused.
constexpr std::int64_t max_restored_steps = std::numeric_limits<std::int32_t>::max();

// What `where` (a snapshot, or one environment of it) says, as std::invalid_argument.
[[noreturn]] void refuse(const std::string& where, const std::string& what) {
    throw std::invalid_argument(where + what);
}

std::string envWhere(std::size_t env) {
    return "snapshot: environment " + std::to_string(env) + ": ";
}

// The checks of an initial state on both satellites, and a step count and clock in range
// (checkClock then compares them).
void checkSavedGame(const GameParams& p, const GameState& g, const std::string& where) {
    const double caps[num_agents] = {p.dv_max_blue, p.dv_max_red};
    for (int a = 0; a < num_agents; ++a) {
        try {
            checkSatState(a, g.sat[a], caps[a]);
        } catch (const std::invalid_argument& e) {
            refuse(where, e.what());
        }
    }
    if (g.step_count < 0 || g.step_count > max_restored_steps) {
        refuse(where, "step count " + std::to_string(g.step_count) + " out of range [0, " +
                          std::to_string(max_restored_steps) + "]");
    }
    if (!(std::isfinite(g.current_time) && g.current_time >= 0.0)) {
        refuse(where, "clock must be finite and >= 0");
    }
}

// A game's clock against the running sum of timestep that advance() keeps, bit for bit.
// Steps beyond one episode's are summed on, at most max_restored_steps additions.
void checkClock(const GameParams& p, const GameState& g, const std::string& where) {
    if (!(g.current_time == p.clockAfter(g.step_count))) {
        refuse(where, "clock does not match the step count (" + std::to_string(g.step_count) +
                          " steps of the timestep)");
    }
}

// checkClock for every game of a batch; those beyond one episode's steps are summed on in a
// single walk, in order of their step counts, so many long games cost one long sum.
void checkClocks(const GameParams& p, const std::vector<SavedGame>& games) {
    const std::vector<double>& table = p.episodeClocks();
    const auto tabled = static_cast<std::int64_t>(table.size());
    std::vector<std::pair<std::int64_t, std::size_t>> beyond;
    for (std::size_t i = 0; i < games.size(); ++i) {
        const GameState& g = games[i].state;
        if (g.step_count < tabled) {
            checkClock(p, g, envWhere(i));
        } else {
            beyond.emplace_back(g.step_count, i);
        }
    }
    std::sort(beyond.begin(), beyond.end());
    std::int64_t steps = tabled - 1;
    double clock = table.back();
    for (const auto& [count, i] : beyond) {
        for (; steps < count; ++steps) clock = clock + p.timestep;
        if (!(games[i].state.current_time == clock)) {
            refuse(envWhere(i), "clock does not match the step count (" + std::to_string(count) +
                                    " steps of the timestep)");
        }
    }
}

// A batch's autoreset mode in the low two bits of one byte and its options in the next
// three (set where they differ from the engine's game), so that a snapshot of the engine's
// game reads the same with or without options.
constexpr std::uint8_t fuel_out_continues_bit = 1u << 2;
constexpr std::uint8_t observe_fuel_time_bit = 1u << 3;
constexpr std::uint8_t shaping_bit = 1u << 4;

std::uint8_t modeByte(Autoreset mode, const GameOptions& o) {
    return static_cast<std::uint8_t>(static_cast<std::uint8_t>(mode) |
                                     (o.fuel_out_ends ? 0u : fuel_out_continues_bit) |
                                     (o.observe_fuel_time ? observe_fuel_time_bit : 0u) |
                                     (o.shaping ? shaping_bit : 0u));
}

void readModeByte(std::uint8_t byte, Autoreset& mode, GameOptions& o) {
    const std::uint8_t m = byte & 3u;
    if (m > static_cast<std::uint8_t>(Autoreset::same_step) ||
        (byte & ~(3u | fuel_out_continues_bit | observe_fuel_time_bit | shaping_bit)) != 0) {
        throw std::invalid_argument("snapshot: unknown autoreset mode or options " +
                                    std::to_string(byte));
    }
    mode = static_cast<Autoreset>(m);
    o.fuel_out_ends = (byte & fuel_out_continues_bit) == 0;
    o.observe_fuel_time = (byte & observe_fuel_time_bit) != 0;
    o.shaping = (byte & shaping_bit) != 0;
}

// The end-of-episode relations a batch keeps: its step runs the capture and fuel-out rules
// after every advance and marks an episode that ended then for reset, so a game that has
// stepped (step count > 0; a failed step changes nothing) cannot hold a blue alive within
// capture distance, a red alive on an empty budget, or an ended episode with no pending
// reset. A blue captured far away is possible: with autoreset disabled the game steps on.
void checkBatchGame(const GameParams& p, const GameOptions& o, const GameState& g,
                    bool needs_reset, std::size_t env) {
    if (g.step_count == 0) return;  // an episode start or resetWithStates: flags as given
    if (g.sat[0].is_alive && p.capture_distance > g.separation) {
        refuse(envWhere(env), "blue_sat is alive within capture_distance after a step");
    }
    if (g.sat[1].is_alive && std::abs(g.sat[1].dv_remain) < fuel_out_threshold) {
        refuse(envWhere(env), "red_sat is alive with an empty budget after a step");
    }
    if (!needs_reset && (isTerminal(g, o.fuel_out_ends) || isTruncated(p, g))) {
        refuse(envWhere(env), "the episode ended at its last step but no reset is pending");
    }
}

}  // namespace
}  // namespace detail

VYXSettings settingsFromEntries(const std::vector<SettingEntry>& internal_entries,
                                const std::vector<SettingEntry>& external_entries) {
    const auto views = [](const std::vector<SettingEntry>& list) {
        detail::EntryViews out;
        out.reserve(list.size());
        for (const SettingEntry& e : list) out.push_back({e.key, e.value, e.default_value});
        return out;
    };
    return detail::storeOf(views(internal_entries), views(external_entries));
}

// --- Duelsphere ---

Duelsphere::Duelsphere(const VYXSettings& settings_,
                       std::shared_ptr<const detail::GameParams> params_)
    : settings(settings_), params(std::move(params_)) {}

std::string Duelsphere::saveState() const {
    detail::SnapshotBuilder out(detail::SnapshotKind::environment, 1,
                                detail::ParamRecord::bytes +
                                    detail::entriesBytes(settings.internalEntries()) +
                                    detail::entriesBytes(settings.externalEntries()) +
                                    detail::game_bytes);
    detail::ByteWriter& w = out.payload();
    detail::ParamRecord::of(*params).write(w);
    detail::writeEntries(w, settings.internalEntries());
    detail::writeEntries(w, settings.externalEntries());
    detail::writeGame(w, state, rng);
    return out.finish();
}

namespace {

struct SavedEnvironment {
    detail::ParamRecord params;
    detail::EntryViews internal, external;
    detail::SavedGame game;
};

void readEnvironment(std::string_view bytes, SavedEnvironment& out) {
    detail::ByteReader r = detail::openSnapshot(bytes, detail::SnapshotKind::environment, 1);
    out.params = detail::ParamRecord::read(r);
    out.internal = detail::readEntries(r);
    out.external = detail::readEntries(r);
    detail::readGame(r, out.game);
    detail::expectEnd(r);
}

// A Duelsphere's state is checked as an initial state plus its clock: its public
// processDynamics and resetWithStates leave flags the capture and fuel-out rules have not
// seen, so no relation between flags and state holds for it.
void checkEnvironment(const detail::GameParams& p, const SavedEnvironment& saved) {
    detail::checkSavedGame(p, saved.game.state, "snapshot: ");
    detail::checkClock(p, saved.game.state, "snapshot: ");
}

}  // namespace

void Duelsphere::restoreState(std::string_view bytes, VYXSettings* store) {
    if (store && store != &settings) {
        throw std::invalid_argument(
            "Duelsphere::restoreState: store must be the settings this environment reads");
    }
    SavedEnvironment saved;
    readEnvironment(bytes, saved);
    std::shared_ptr<const detail::GameParams> p = detail::paramsFor(saved.params, params);
    checkEnvironment(*p, saved);
    std::unique_ptr<VYXSettings> entries;
    if (store && !(detail::sameEntries(store->internalEntries(), saved.internal) &&
                   detail::sameEntries(store->externalEntries(), saved.external))) {
        entries = std::make_unique<VYXSettings>(detail::storeOf(saved.internal, saved.external));
    }
    // Nothing below fails (short of memory for the store's copy).
    params = std::move(p);
    state = saved.game.state;
    detail::restoreGenerator(saved.game.next, rng);
    if (entries) *store = *entries;
}

std::unique_ptr<Duelsphere> Duelsphere::fromState(VYXSettings& settings,
                                                  std::string_view bytes) {
    SavedEnvironment saved;
    readEnvironment(bytes, saved);
    VYXSettings entries = detail::storeOf(saved.internal, saved.external);
    std::shared_ptr<const detail::GameParams> p = detail::rebuildParams(saved.params);
    checkEnvironment(*p, saved);
    std::unique_ptr<Duelsphere> env(new Duelsphere(settings, std::move(p)));
    env->state = saved.game.state;
    detail::restoreGenerator(saved.game.next, env->rng);
    settings = entries;
    return env;
}

// --- DuelsphereBatch ---

std::string DuelsphereBatch::saveState() const {
    std::size_t size = detail::ParamRecord::bytes + 1;
    for (const std::string& e : errors) size += detail::game_bytes + 1 + 4 + e.size();
    detail::SnapshotBuilder out(detail::SnapshotKind::batch, static_cast<std::uint32_t>(num_envs),
                                size);
    detail::ByteWriter& w = out.payload();
    detail::ParamRecord::of(*params).write(w);
    w.u8(detail::modeByte(autoreset_, options_));
    for (int i = 0; i < num_envs; ++i) {
        detail::writeGame(w, games[i].state, rngs[i]);
        w.u8(games[i].needs_reset ? 1 : 0);
        w.text(errors[i]);
    }
    return out.finish();
}

int DuelsphereBatch::savedNumEnvs(std::string_view bytes) {
    const detail::OpenedSnapshot opened = detail::openSnapshot(bytes, detail::SnapshotKind::batch);
    const std::string claims =
        "snapshot: claims " + std::to_string(opened.num_envs) + " environments";
    if (opened.num_envs < 1) throw std::invalid_argument(claims + "; a batch has at least 1");
    if (opened.payload.left() < detail::minBatchPayload(opened.num_envs)) {
        throw std::invalid_argument(claims + ", more than its " +
                                    std::to_string(opened.payload.left()) +
                                    " bytes of payload hold");
    }
    return static_cast<int>(opened.num_envs);
}

void DuelsphereBatch::restoreState(std::string_view bytes) {
    detail::ByteReader r = detail::openSnapshot(bytes, detail::SnapshotKind::batch,
                                                 static_cast<std::uint32_t>(num_envs));
    if (r.left() < detail::minBatchPayload(static_cast<std::uint64_t>(num_envs))) {
        throw std::invalid_argument("snapshot: payload ends early (truncated)");
    }
    const detail::ParamRecord record = detail::ParamRecord::read(r);
    Autoreset mode{};
    GameOptions options;
    detail::readModeByte(r.u8(), mode, options);
    std::vector<detail::SavedGame> saved(static_cast<std::size_t>(num_envs));
    std::vector<bool> needs_reset(saved.size());
    std::vector<std::string> saved_errors(saved.size());
    for (std::size_t i = 0; i < saved.size(); ++i) {
        detail::readGame(r, saved[i]);
        needs_reset[i] = r.flag("needs_reset");
        saved_errors[i] = std::string(r.text());
    }
    detail::expectEnd(r);
    std::shared_ptr<const detail::GameParams> p = detail::paramsFor(record, params);
    for (std::size_t i = 0; i < saved.size(); ++i) {
        detail::checkSavedGame(*p, saved[i].state, detail::envWhere(i));
        detail::checkBatchGame(*p, options, saved[i].state, needs_reset[i], i);
    }
    detail::checkClocks(*p, saved);

    params = std::move(p);
    autoreset_ = mode;
    options_ = options;
    for (std::size_t i = 0; i < saved.size(); ++i) {
        games[i].state = saved[i].state;
        games[i].needs_reset = needs_reset[i];
        detail::restoreGenerator(saved[i].next, rngs[i]);
        errors[i].swap(saved_errors[i]);
    }
}

}  // namespace vyx
