// DuelsphereBatch: the game's step (kernels.hpp, the arithmetic Duelsphere runs) over many
// environments at once, each thread taking a contiguous share of them.

#include "vyx/batch.hpp"

#include <array>
#include <cstdint>
#include <exception>
#include <stdexcept>
#include <string>

#include "kernels.hpp"
#include "vyx/settings.hpp"
#include "worker_pool.hpp"

namespace vyx {

namespace detail {

// One environment's state: what Duelsphere holds for an episode, minus its generator.
struct alignas(64) BatchGame {
    std::array<SatState, num_agents> sat;
    std::array<LvlhFrame, num_agents> frame;
    double current_time = 0.0;
    double separation = 0.0;
    std::int64_t step_count = 0;
    bool needs_reset = false;  // ended at its last step: the next step starts a new episode
};

// Everything the environments share, read from the settings once.
struct BatchParams {
    BatchParams(double timestep_, double terminal_time_)
        : timestep(timestep_), terminal_time(terminal_time_), sun(0, timestep_, terminal_time_) {}
    std::uint32_t random_seed = 0;
    double dv_max_blue = 0.0;
    double dv_max_red = 0.0;
    double capture_distance = 0.0;
    double timestep;
    double terminal_time;
    RewardWeights weights{};
    EpisodeDraws draws{};
    SunTable sun;  // episode epoch 1970-01-01, as Duelsphere's start_time
};

namespace {

constexpr std::size_t actions_per_env = num_agents * 3;
constexpr std::size_t obs_per_env = num_agents * DuelsphereBatch::obs_size;

double readParam(const VYXSettings& settings, const char* key) {
    return static_cast<double>(settings.getFloat(key, false));
}

// The reads of Duelsphere's constructor (same keys, same order, so the same errors), its
// validation, and the base orbit its reset reads.
std::unique_ptr<BatchParams> readParams(const VYXSettings& s) {
    const int random_seed = s.getInt("random_seed", true);
    const double dv_init_red = readParam(s, "dv_init_red");
    const double dv_init_blue = readParam(s, "dv_init_blue");
    const double dv_max_red = readParam(s, "dv_max_per_step_red");
    const double dv_max_blue = readParam(s, "dv_max_per_step_blue");
    const double capture_distance = readParam(s, "capture_distance");
    const double timestep = readParam(s, "timestep");
    const double terminal_time = readParam(s, "terminal_time");
    const double sma_perturb_max = readParam(s, "sma_perturb_max");
    const double offset_max = readParam(s, "dist_init_offset_max");
    const double offset_min = readParam(s, "dist_init_offset_min");
    const double time_weight = readParam(s, "reward_time_weight");
    readParam(s, "reward_formation_weight");
    const double fuel_weight = readParam(s, "reward_fuel_weight");
    const double capture_weight = readParam(s, "reward_capture_weight");
    readParam(s, "reward_timeout_weight");
    readParam(s, "reward_fuelout_weight");
    const double phase_dist_weight = readParam(s, "reward_phase_dist_weight");
    for (const char* key :
         {"reward_far_sma_penalty_scale", "reward_far_drift_scale", "reward_far_drift_max",
          "reward_far_angle_weight", "reward_near_energy_scale", "reward_near_energy_weight",
          "reward_dist_capture_bonus", "reward_dist_min", "reward_alpha_scale"}) {
        readParam(s, key);
    }
    s.validate();

    auto p = std::make_unique<BatchParams>(timestep, terminal_time);
    p->random_seed = static_cast<std::uint32_t>(random_seed);
    p->dv_max_blue = dv_max_blue;
    p->dv_max_red = dv_max_red;
    p->capture_distance = capture_distance;
    p->weights = RewardWeights{capture_distance, phase_dist_weight, capture_weight,
                               fuel_weight,      time_weight,       dv_max_red};

    EpisodeDraws& d = p->draws;
    d.base = readBaseOrbit(s);
    d.sma_perturb = UniformRealDraw{-sma_perturb_max, sma_perturb_max};
    d.anomaly = UniformRealDraw{0.0, two_pi};
    d.offset = UniformRealDraw{capture_distance + offset_min, capture_distance + offset_max};
    d.side = UniformBitDraw{};
    d.dv_init_blue = dv_init_blue;
    d.dv_init_red = dv_init_red;
    return p;
}

void startEpisode(const BatchParams& p, std::mt19937& rng, BatchGame& g) {
    g.current_time = 0.0;
    g.step_count = 0;
    g.needs_reset = false;
    drawEpisode(rng, p.draws, g.sat[0], g.sat[1]);
    lvlhFrame(g.sat[0].r_j2000, g.sat[0].v_j2000, g.frame[0]);
    lvlhFrame(g.sat[1].r_j2000, g.sat[1].v_j2000, g.frame[1]);
    g.separation = (g.sat[0].r_j2000 - g.sat[1].r_j2000).norm();
}

void observe(const BatchParams& p, const BatchGame& g, double* obs) {
    Vector3d sun;
    p.sun.sun(g.step_count, g.current_time, sun);
    observeRow(g.sat[0], g.frame[0], g.sat[1].r_j2000, sun, obs);
    observeRow(g.sat[1], g.frame[1], g.sat[0].r_j2000, sun, obs + DuelsphereBatch::obs_size);
}

// act, getRewards, getObservations, isTerminal, isTruncated of one environment.
void stepGame(const BatchParams& p, BatchGame& g, const double* a, double* obs, double* rewards,
              bool& terminated, bool& truncated) {
    const Vector3d blue_action(a[0], a[1], a[2]);
    const Vector3d red_action(a[3], a[4], a[5]);
    stepPair(g.sat[0], g.sat[1], g.frame[0], g.frame[1], g.separation, blue_action, red_action,
             p.dv_max_blue, p.dv_max_red, p.timestep);
    g.current_time = g.current_time + p.timestep;
    ++g.step_count;
    checkAlive(g.sat[0], g.sat[1], g.separation, p.capture_distance);

    rewards[0] = 0.0;
    rewards[1] = redReward(p.weights, g.separation, g.sat[1].dv_remain, red_action);
    observe(p, g, obs);
    terminated = !g.sat[0].is_alive || !g.sat[1].is_alive;
    truncated = g.current_time >= p.terminal_time;
    g.needs_reset = terminated || truncated;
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

    params = detail::readParams(settings);
    games.resize(static_cast<std::size_t>(num_envs));
    rngs.resize(static_cast<std::size_t>(num_envs));
    try {
        pool = std::make_unique<detail::WorkerPool>(num_threads);
    } catch (const std::runtime_error& e) {
        throw std::runtime_error(std::string("DuelsphereBatch: ") + e.what());
    }

    // Seeding and the first episode, as each Duelsphere's constructor does them.
    auto first = [this](int, int begin, int end) {
        for (int i = begin; i < end; ++i) {
            rngs[i].seed(params->random_seed + static_cast<std::uint32_t>(i));
            detail::startEpisode(*params, rngs[i], games[i]);
        }
    };
    forEachEnv(first);
}

DuelsphereBatch::~DuelsphereBatch() = default;

int DuelsphereBatch::numThreads() const { return pool->size(); }

void DuelsphereBatch::reset(double* observations) {
    auto body = [&](int, int begin, int end) {
        for (int i = begin; i < end; ++i) {
            detail::startEpisode(*params, rngs[i], games[i]);
            if (observations) {
                detail::observe(*params, games[i], observations + i * detail::obs_per_env);
            }
        }
    };
    forEachEnv(body);
}

void DuelsphereBatch::step(const double* actions, double* observations, double* rewards,
                           bool* terminated, bool* truncated) {
    // Each thread keeps the first failure of its share; shares are in order, so the first
    // kept failure is the lowest-numbered one, whatever the number of threads.
    struct Failure {
        int env = -1;
        std::exception_ptr error;
    };
    std::vector<Failure> failures(static_cast<std::size_t>(pool->size()));
    auto body = [&](int t, int begin, int end) {
        for (int i = begin; i < end; ++i) {
            detail::BatchGame& g = games[i];
            double* obs = observations + i * detail::obs_per_env;
            double* rw = rewards + static_cast<std::size_t>(i) * num_agents;
            if (autoreset_ && g.needs_reset) {
                detail::startEpisode(*params, rngs[i], g);
                rw[0] = 0.0;
                rw[1] = 0.0;
                terminated[i] = false;
                truncated[i] = false;
                detail::observe(*params, g, obs);
                continue;
            }
            try {
                detail::stepGame(*params, g, actions + i * detail::actions_per_env, obs, rw,
                                 terminated[i], truncated[i]);
            } catch (...) {
                if (failures[t].env < 0) failures[t] = Failure{i, std::current_exception()};
            }
        }
    };
    forEachEnv(body);
    for (const Failure& f : failures) {
        if (f.error) std::rethrow_exception(f.error);
    }
}

void DuelsphereBatch::getObservations(double* observations) const {
    auto body = [&](int, int begin, int end) {
        for (int i = begin; i < end; ++i) {
            detail::observe(*params, games[i], observations + i * detail::obs_per_env);
        }
    };
    forEachEnv(body);
}

const detail::BatchGame& DuelsphereBatch::game(int env) const {
    if (env < 0 || env >= num_envs) {
        throw std::out_of_range("DuelsphereBatch: environment " + std::to_string(env) +
                                " out of range [0, " + std::to_string(num_envs) + ")");
    }
    return games[static_cast<std::size_t>(env)];
}

std::unordered_map<std::string, SatState> DuelsphereBatch::getSatStates(int env) const {
    const detail::BatchGame& g = game(env);
    return {{"blue_sat", g.sat[0]}, {"red_sat", g.sat[1]}};
}

double DuelsphereBatch::getCurrentTime(int env) const { return game(env).current_time; }

}  // namespace vyx
