#pragma once
// DuelsphereBatch: N independent games stepped together over contiguous arrays, spread over
// a persistent pool of threads. Environment i plays exactly the episodes, steps, rewards and
// observations of a Duelsphere built from the same settings with "random_seed" + i, bit for
// bit and whatever the number of threads. Calls on one batch must not overlap; the batch
// uses its own threads inside each call.
//
// fork(): a child may use and destroy a batch that no thread of the parent was inside at
// the fork. It steps it on threads of its own, started by its first call that needs them,
// with the results the parent would get; the parent's threads, absent in the child, are
// never joined (their bookkeeping is leaked there). A batch another thread was inside at
// the fork is in an unknown state in the child.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <random>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "vyx/environment.hpp"
#include "vyx/sat_state.hpp"

namespace vyx {

class VYXSettings;

namespace detail {
class WorkerPool;
struct GameParams;
struct BatchGame;
}  // namespace detail

// What becomes of an environment whose episode ended (terminated or truncated) at a step.
enum class Autoreset {
    disabled,   // it keeps stepping, as a Duelsphere does, until reset
    next_step,  // the next step starts its next episode instead of stepping it: actions
                // ignored, rewards 0, both flags false, observations of the new episode
    same_step,  // it starts its next episode within the same step: the step's rewards and
                // flags, the new episode's observations and info, and the ended episode's
                // last observations and info in the final_* outputs
};

// Per-environment values beside the observations. Every pointer may be null (not written).
struct BatchInfo {
    bool* captured = nullptr;                  // blue captured
    double* separation = nullptr;              // |r_blue - r_red|, km
    double* time = nullptr;                    // episode clock, s
    double* fuel[num_agents] = {};             // delta-v left of blue and red, km/s
    std::ptrdiff_t fuel_stride = 1;            // from one environment's fuel to the next
    bool* failed = nullptr;                    // the step's propagation failed (see step)
};

// Where a step reads its actions and writes its results. Per-agent arrays are given as the
// agent's first row and a row stride (in elements) from one environment to the next, so
// that (N, 2, k) arrays and separate (N, k) arrays of one agent both fit. A null action
// pointer means no burn for that agent; a null output is not written.
struct BatchStep {
    const double* actions[num_agents] = {};    // 3 per row: km/s in the agent's LVLH frame
    std::ptrdiff_t actions_stride = 3;
    double* observations[num_agents] = {};     // obs_size per row
    std::ptrdiff_t observations_stride = 12;
    double* rewards[num_agents] = {};          // one per row
    std::ptrdiff_t rewards_stride = 1;
    bool* terminated = nullptr;                // (N)
    bool* truncated = nullptr;                 // (N)
    BatchInfo info;
    // Autoreset::same_step: written only for the environments whose episode ended.
    double* final_observations[num_agents] = {};
    BatchInfo final_info;
};

// Rules a batch may change for learners; the defaults are the engine's game, which
// Duelsphere always plays. Only shaping changes rewards.
struct GameOptions {
    // Red's fuel-out ends the episode (terminated). When false, red's budget running out
    // ends nothing: red coasts on, unable to burn, until a capture or the time limit.
    bool fuel_out_ends = true;
    // Observation elements 10 and 11, otherwise 0, hold the observing agent's delta-v left
    // (km/s) and the episode clock (s).
    bool observe_fuel_time = false;
    // Red's reward of every step gains the potential-based term Phi(s') - Phi(s) of
    // shapingPotential (docs/environments.md, Shaping), summing over an episode to
    // -Phi(s_0) whatever the play; a failed step's reward is the term alone.
    bool shaping = false;

    bool operator==(const GameOptions& o) const {
        return fuel_out_ends == o.fuel_out_ends && observe_fuel_time == o.observe_fuel_time &&
               shaping == o.shaping;
    }
};

class DuelsphereBatch {
public:
    static constexpr int obs_size = 12;

    // Reads the settings once (later changes to the store do not reach the batch), validates
    // them as Duelsphere does and builds num_envs environments, each holding its first
    // episode. Environment i seeds its generator with random_seed + i (modulo 2^32).
    // num_threads 0 means one thread per CPU this process may run on (its affinity mask),
    // and there are never more threads than environments. More threads than those CPUs are
    // started as asked but take turns on them: results are the same, steps no faster and
    // often slower. A batch of fewer than 128 environments steps on the calling thread, as
    // waking the others would cost more than it saves. Throws std::invalid_argument for
    // num_envs < 1 or num_threads < 0, std::runtime_error saying how many threads could
    // start if the system refuses one (here, or at the first call in a child of fork()),
    // and whatever validation throws.
    DuelsphereBatch(const VYXSettings& settings, int num_envs, int num_threads = 0);
    ~DuelsphereBatch();
    DuelsphereBatch(const DuelsphereBatch&) = delete;
    DuelsphereBatch& operator=(const DuelsphereBatch&) = delete;

    int numEnvs() const { return num_envs; }
    int numThreads() const;

    Autoreset autoresetMode() const { return autoreset_; }
    void setAutoresetMode(Autoreset mode) { autoreset_ = mode; }
    // On (next_step, the default) or disabled.
    bool autoreset() const { return autoreset_ != Autoreset::disabled; }
    void setAutoreset(bool on) { setAutoresetMode(on ? Autoreset::next_step : Autoreset::disabled); }

    // The rules every environment plays by from the next call on (GameOptions).
    const GameOptions& options() const { return options_; }
    void setOptions(const GameOptions& options) { options_ = options; }

    // Restarts every generator as a new batch with "random_seed" = seed would (environment i
    // from seed + i) and starts its first episode.
    void seed(std::uint32_t seed);

    // The next random episode in every environment (mask null) or in those with mask[i];
    // writes their observations and info into the outputs of io that are not null.
    void reset(const BatchStep& io, const bool* mask = nullptr);
    // reset(io) writing only the observations, (N, 2, 12), if not null.
    void reset(double* observations);

    // One step of every environment: Duelsphere's act, getRewards with the same actions,
    // getObservations, isTerminal and isTruncated, then the autoreset mode's rule. With
    // options().fuel_out_ends false, only a capture terminates; with options().shaping, red's
    // reward gains shapingPotential's change over the step (0 after it, if the step ended
    // the episode).
    // Actions must be finite: otherwise std::invalid_argument names the first environment and
    // agent at fault, and nothing has changed. An environment whose propagation fails (the
    // Kepler solver does not converge, or gives a state that is not finite) does not stop
    // the others: its state stays as before the step, its episode ends truncated with
    // rewards 0 (red's the shaping term alone, if on), info.failed is set and lastError(env)
    // says why ("propagation gave a non-finite state of red_sat"); autoreset restarts it like
    // any ended episode.
    void step(const BatchStep& io);
    // step(io) over (N, 2, 3) actions, (N, 2, 12) observations, (N, 2) rewards, (N) flags.
    void step(const double* actions, double* observations, double* rewards, bool* terminated,
              bool* truncated);

    // Observations and info of every environment as they stand (no step).
    void observe(const BatchStep& io) const;
    void getObservations(double* observations) const;

    // One environment; env in [0, N) or std::out_of_range.
    std::unordered_map<std::string, SatState> getSatStates(int env) const;
    // Replaces the states of the agents named in `states` ("blue_sat", "red_sat"; other keys
    // are ignored) and restarts the clock, as Duelsphere::resetWithStates, which says what a
    // state must hold (else std::invalid_argument, and nothing changes).
    void resetWithStates(int env, const std::unordered_map<std::string, SatState>& states);
    double getCurrentTime(int env) const;
    // The shaping potential Phi of env's state (GameOptions::shaping): 0 once its episode
    // has ended (a pending reset), else -w_dist * n_left * ((d - D) / D + b / B) with
    // reward_phase_dist_weight, the steps left to terminal_time, the separation,
    // capture_distance, blue's delta-v left and dv_init_blue. Whether or not shaping is on.
    double shapingPotential(int env) const;
    // Why the last step of env failed, or empty.
    const std::string& lastError(int env) const;

    // The parameters every environment runs with, as read at construction (or restored):
    // "random_seed" (environment 0's), each real parameter and the base orbit by settings
    // key, in the catalogue's units, widened from the stored single-precision values.
    std::vector<std::pair<std::string, double>> parameters() const;

    // Snapshot (format in vyx/snapshot.hpp): the parameters, the autoreset mode, the options
    // and every
    // environment's game, pending reset, generator and last error. The number of threads
    // is not part of it.
    std::string saveState() const;
    // All or nothing: bad bytes, bytes of a batch of another size, or a state this engine
    // could not have produced (see vyx/snapshot.hpp) throw std::invalid_argument and change
    // nothing.
    void restoreState(std::string_view bytes);
    // The number of environments of a batch snapshot, read from its header once the header,
    // the size and the checksum are checked and the payload is long enough to hold them;
    // otherwise std::invalid_argument. For sizing a batch before restoring into it.
    static int savedNumEnvs(std::string_view bytes);

private:
    template <class Body>
    void forEachEnv(Body& body) const;
    void checkEnv(int env) const;
    void checkActions(const BatchStep& io) const;

    int num_envs;
    Autoreset autoreset_ = Autoreset::next_step;
    GameOptions options_;
    std::shared_ptr<const detail::GameParams> params;
    // Hot data, one record per environment, contiguous; the generators (5 KB each, used only
    // when an episode starts) and the error texts live apart.
    std::vector<detail::BatchGame> games;
    std::vector<std::mt19937> rngs;
    std::vector<std::string> errors;
    std::unique_ptr<detail::WorkerPool> pool;
};

}  // namespace vyx
