#pragma once
// DuelsphereBatch: N independent games stepped together over contiguous arrays, spread over
// a persistent pool of threads. Environment i plays exactly the episodes, steps, rewards and
// observations of a Duelsphere built from the same settings with "random_seed" + i, bit for
// bit and whatever the number of threads. Calls on one batch must not overlap; the batch
// uses its own threads inside each call.

#include <memory>
#include <random>
#include <string>
#include <unordered_map>
#include <vector>

#include "vyx/environment.hpp"
#include "vyx/sat_state.hpp"

namespace vyx {

class VYXSettings;

namespace detail {
class WorkerPool;
struct BatchGame;
struct BatchParams;
}  // namespace detail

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
    // start if the system refuses one, and whatever validation throws.
    DuelsphereBatch(const VYXSettings& settings, int num_envs, int num_threads = 0);
    ~DuelsphereBatch();
    DuelsphereBatch(const DuelsphereBatch&) = delete;
    DuelsphereBatch& operator=(const DuelsphereBatch&) = delete;

    int numEnvs() const { return num_envs; }
    int numThreads() const;

    // Automatic reset (on by default), Gymnasium's next-step convention: a step meets an
    // environment whose episode ended at its previous step (terminated or truncated) by
    // starting its next random episode instead of stepping it. Its actions are ignored, its
    // rewards are 0, both flags false and its observations those of the new episode. Off,
    // a finished environment keeps stepping, as a Duelsphere does.
    bool autoreset() const { return autoreset_; }
    void setAutoreset(bool on) { autoreset_ = on; }

    // Arrays are C-ordered doubles (bool for the flags), environment index first:
    //   actions (N, 2, 3): km/s in each agent's LVLH frame, rows blue and red;
    //   observations (N, 2, 12), rewards (N, 2), terminated (N), truncated (N).

    // The next random episode in every environment; writes the observations if not null.
    void reset(double* observations);
    // One step of every environment: Duelsphere's act, getRewards with the same actions,
    // getObservations, isTerminal and isTruncated. If an environment's propagation fails
    // (Kepler solver), that environment is left as it was, the others step, and the error of
    // the lowest-numbered failing environment is thrown; the outputs are then incomplete.
    void step(const double* actions, double* observations, double* rewards, bool* terminated,
              bool* truncated);
    void getObservations(double* observations) const;

    // One environment, for inspection; env in [0, N) or std::out_of_range.
    std::unordered_map<std::string, SatState> getSatStates(int env) const;
    double getCurrentTime(int env) const;

private:
    template <class Body>
    void forEachEnv(Body& body) const;
    const detail::BatchGame& game(int env) const;

    int num_envs;
    bool autoreset_ = true;
    std::unique_ptr<detail::BatchParams> params;
    // Hot data, one record per environment, contiguous; the generators (5 KB each, used only
    // when an episode starts) live apart.
    std::vector<detail::BatchGame> games;
    std::vector<std::mt19937> rngs;
    std::unique_ptr<detail::WorkerPool> pool;
};

}  // namespace vyx
