// DuelsphereBatch: the engine core's step (game.hpp, what Duelsphere runs) over many
// environments at once, each thread taking a contiguous share of them.

#include "vyx/batch.hpp"

#include <cmath>
#include <cstdint>
#include <exception>
#include <stdexcept>
#include <string>

#include "batch_game.hpp"
#include "game.hpp"
#include "shaping.hpp"
#include "vyx/settings.hpp"
#include "worker_pool.hpp"

namespace vyx {

namespace detail {

namespace {

constexpr std::size_t actions_per_env = num_agents * 3;
constexpr std::size_t obs_per_env = num_agents * DuelsphereBatch::obs_size;

template <class T>
T* row(T* first, std::ptrdiff_t stride, int env) {
    return first ? first + stride * env : nullptr;
}

void writeInfo(const BatchInfo& info, int env, const GameState& g, bool failed) {
    if (info.captured) info.captured[env] = isCaptured(g);
    if (info.separation) info.separation[env] = g.separation;
    if (info.time) info.time[env] = g.current_time;
    for (int a = 0; a < num_agents; ++a) {
        if (info.fuel[a]) info.fuel[a][info.fuel_stride * env] = g.sat[a].dv_remain;
    }
    if (info.failed) info.failed[env] = failed;
}

void writeState(const GameParams& p, const GameOptions& o, const BatchStep& io, int env,
                const GameState& g, bool failed) {
    observe(p, g, row(io.observations[0], io.observations_stride, env),
            row(io.observations[1], io.observations_stride, env), o.observe_fuel_time);
    writeInfo(io.info, env, g, failed);
}

void writeStepResult(const BatchStep& io, int env, double red_reward, bool terminated,
                     bool truncated) {
    if (double* r = row(io.rewards[0], io.rewards_stride, env)) *r = 0.0;
    if (double* r = row(io.rewards[1], io.rewards_stride, env)) *r = red_reward;
    if (io.terminated) io.terminated[env] = terminated;
    if (io.truncated) io.truncated[env] = truncated;
}

Vector3d actionOf(const BatchStep& io, int agent, int env) {
    const double* a = row(io.actions[agent], io.actions_stride, env);
    return a ? Vector3d(a[0], a[1], a[2]) : Vector3d::Zero();
}

}  // namespace
}  // namespace detail

namespace detail {
// An environment's step takes about 0.3 us, while waking the workers costs a few us on an
// idle machine and a few hundred on a busy one: a batch that cannot give two threads this
// many environments each runs on the calling thread alone.
constexpr int min_envs_per_thread = 64;
}  // namespace detail

// body(t, begin, end) on thread t for its share [begin, end) of the environments.
template <class Body>
void DuelsphereBatch::forEachEnv(Body& body) const {
    const long long n = num_envs;
    const int threads = pool->size();
    if (threads == 1 || num_envs < 2 * detail::min_envs_per_thread) {
        body(0, 0, num_envs);
        return;
    }
    auto task = [&](int t) {
        body(t, static_cast<int>(n * t / threads), static_cast<int>(n * (t + 1) / threads));
    };
    pool->run(task);
}

DuelsphereBatch::DuelsphereBatch(const VYXSettings& settings, int num_envs_, int num_threads)
    : num_envs(num_envs_) {
    if (num_envs < 1) throw std::invalid_argument("DuelsphereBatch: num_envs must be >= 1");
    if (num_threads < 0) {
        throw std::invalid_argument(
            "DuelsphereBatch: num_threads must be >= 0 (0: one per usable CPU)");
    }
    if (num_threads == 0) num_threads = detail::usableCpus();
    if (num_threads > num_envs) num_threads = num_envs;  // a thread needs an environment

    params = detail::readGameParams(settings);
    games.resize(static_cast<std::size_t>(num_envs));
    rngs.resize(static_cast<std::size_t>(num_envs));
    errors.resize(static_cast<std::size_t>(num_envs));
    try {
        pool = std::make_unique<detail::WorkerPool>(num_threads);
    } catch (const std::runtime_error& e) {
        throw std::runtime_error(std::string("DuelsphereBatch: ") + e.what());
    }
    seed(static_cast<std::uint32_t>(params->random_seed));
}

DuelsphereBatch::~DuelsphereBatch() = default;

int DuelsphereBatch::numThreads() const { return pool->size(); }

void DuelsphereBatch::seed(std::uint32_t seed) {
    // Seeding and the first episode, as each Duelsphere's constructor does them.
    auto body = [&](int, int begin, int end) {
        for (int i = begin; i < end; ++i) {
            rngs[i].seed(seed + static_cast<std::uint32_t>(i));
            detail::startEpisode(params->draws, rngs[i], games[i].state);
            games[i].needs_reset = false;
            errors[i].clear();
        }
    };
    forEachEnv(body);
}

void DuelsphereBatch::reset(const BatchStep& io, const bool* mask) {
    auto body = [&](int, int begin, int end) {
        for (int i = begin; i < end; ++i) {
            if (mask && !mask[i]) continue;
            detail::BatchGame& g = games[i];
            detail::startEpisode(params->draws, rngs[i], g.state);
            g.needs_reset = false;
            errors[i].clear();
            detail::writeState(*params, options_, io, i, g.state, false);
        }
    };
    forEachEnv(body);
}

void DuelsphereBatch::reset(double* observations) {
    BatchStep io;
    if (observations) {
        io.observations[0] = observations;
        io.observations[1] = observations + obs_size;
        io.observations_stride = detail::obs_per_env;
    }
    reset(io);
}

void DuelsphereBatch::checkActions(const BatchStep& io) const {
    for (int i = 0; i < num_envs; ++i) {
        if (autoreset_ == Autoreset::next_step && games[i].needs_reset) continue;  // ignored
        for (int a = 0; a < num_agents; ++a) {
            const double* v = detail::row(io.actions[a], io.actions_stride, i);
            if (v && !(std::isfinite(v[0]) && std::isfinite(v[1]) && std::isfinite(v[2]))) {
                throw std::invalid_argument("DuelsphereBatch: the action of " +
                                            std::string(agent_keys[a]) +
                                            " in environment " + std::to_string(i) +
                                            " is not finite");
            }
        }
    }
}

void DuelsphereBatch::step(const BatchStep& io) {
    checkActions(io);
    const detail::GameParams& p = *params;
    auto body = [&](int, int begin, int end) {
        for (int i = begin; i < end; ++i) {
            detail::BatchGame& g = games[i];
            if (autoreset_ == Autoreset::next_step && g.needs_reset) {
                detail::startEpisode(p.draws, rngs[i], g.state);
                g.needs_reset = false;
                errors[i].clear();
                detail::writeStepResult(io, i, 0.0, false, false);
                detail::writeState(p, options_, io, i, g.state, false);
                continue;
            }
            const Vector3d red_action = detail::actionOf(io, 1, i);
            // The potential of the state the step starts from: 0 if its episode has ended
            // (autoreset disabled, stepping on).
            const double phi_before = options_.shaping && !g.needs_reset
                                          ? detail::shapingPotential(p, g.state)
                                          : 0.0;
            bool failed = false;
            try {
                // A non-finite result fails the step as a solver failure does.
                detail::act(p, g.state, detail::actionOf(io, 0, i), red_action, true);
                if (!errors[i].empty()) errors[i].clear();
            } catch (const std::exception& e) {
                failed = true;
                errors[i] = e.what();
            }
            const bool terminated =
                !failed && detail::isTerminal(g.state, options_.fuel_out_ends);
            const bool truncated = failed || detail::isTruncated(p, g.state);
            const bool ended = terminated || truncated;
            double red_reward = failed ? 0.0 : detail::redReward(p, g.state, red_action);
            if (options_.shaping) {
                const double phi_after = ended ? 0.0 : detail::shapingPotential(p, g.state);
                red_reward += phi_after - phi_before;
            }
            detail::writeStepResult(io, i, red_reward, terminated, truncated);
            if (autoreset_ == Autoreset::same_step && ended) {
                BatchStep last;
                for (int a = 0; a < num_agents; ++a) {
                    last.observations[a] = io.final_observations[a];
                }
                last.observations_stride = io.observations_stride;
                last.info = io.final_info;
                detail::writeState(p, options_, last, i, g.state, failed);
                detail::startEpisode(p.draws, rngs[i], g.state);
                detail::writeState(p, options_, io, i, g.state, false);
            } else {
                detail::writeState(p, options_, io, i, g.state, failed);
                g.needs_reset = ended;  // read under next_step, now or after a switch to it
            }
        }
    };
    forEachEnv(body);
}

void DuelsphereBatch::step(const double* actions, double* observations, double* rewards,
                           bool* terminated, bool* truncated) {
    BatchStep io;
    for (int a = 0; a < num_agents; ++a) {
        io.actions[a] = actions + 3 * a;
        io.observations[a] = observations + obs_size * a;
        io.rewards[a] = rewards + a;
    }
    io.actions_stride = detail::actions_per_env;
    io.observations_stride = detail::obs_per_env;
    io.rewards_stride = num_agents;
    io.terminated = terminated;
    io.truncated = truncated;
    step(io);
}

void DuelsphereBatch::observe(const BatchStep& io) const {
    auto body = [&](int, int begin, int end) {
        for (int i = begin; i < end; ++i) {
            detail::writeState(*params, options_, io, i, games[i].state, false);
        }
    };
    forEachEnv(body);
}

void DuelsphereBatch::getObservations(double* observations) const {
    BatchStep io;
    io.observations[0] = observations;
    io.observations[1] = observations + obs_size;
    io.observations_stride = detail::obs_per_env;
    observe(io);
}

void DuelsphereBatch::checkEnv(int env) const {
    if (env < 0 || env >= num_envs) {
        throw std::out_of_range("DuelsphereBatch: environment " + std::to_string(env) +
                                " out of range [0, " + std::to_string(num_envs) + ")");
    }
}

std::unordered_map<std::string, SatState> DuelsphereBatch::getSatStates(int env) const {
    checkEnv(env);
    const detail::GameState& g = games[static_cast<std::size_t>(env)].state;
    return {{agent_keys[0], g.sat[0]}, {agent_keys[1], g.sat[1]}};
}

void DuelsphereBatch::resetWithStates(int env,
                                      const std::unordered_map<std::string, SatState>& states) {
    checkEnv(env);
    detail::checkSatStates(*params, states);
    detail::BatchGame& g = games[static_cast<std::size_t>(env)];
    for (int a = 0; a < num_agents; ++a) {
        const auto it = states.find(agent_keys[a]);
        if (it != states.end()) g.state.sat[a] = it->second;
    }
    g.state.current_time = 0.0;
    g.state.step_count = 0;
    detail::updateDerived(g.state);
    g.needs_reset = false;
}

double DuelsphereBatch::getCurrentTime(int env) const {
    checkEnv(env);
    return games[static_cast<std::size_t>(env)].state.current_time;
}

double DuelsphereBatch::shapingPotential(int env) const {
    checkEnv(env);
    const detail::BatchGame& g = games[static_cast<std::size_t>(env)];
    return g.needs_reset ? 0.0 : detail::shapingPotential(*params, g.state);
}

const std::string& DuelsphereBatch::lastError(int env) const {
    checkEnv(env);
    return errors[static_cast<std::size_t>(env)];
}

}  // namespace vyx
