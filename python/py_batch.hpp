#pragma once
// PyBatch, the object behind VYXBatch: many environments stepped together over numpy
// arrays, the GIL released while they step; with one environment, also the one-call step of
// the vyx package's environments. bind_batch.cpp binds its methods.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <tuple>
#include <unordered_map>
#include <utility>
#include <vector>

#include <nanobind/nanobind.h>
#include <nanobind/ndarray.h>

#include "arrays.hpp"
#include "vyx/batch.hpp"
#include "vyx/learner.hpp"
#include "vyx/sat_state.hpp"

namespace vyx::python {

// Every call reads and writes the batch and the learner's format under the batch's mutex,
// and only per-call buffers outside it, so that concurrent calls from several Python
// threads give the results of some serial order of them.
class PyBatch {
public:
    // C-ordered float64 in host memory; nanobind converts other layouts and dtypes (one copy).
    using BatchActions = nanobind::ndarray<const double, nanobind::c_contig, nanobind::device::cpu>;
    using AgentActions = nanobind::ndarray<const double, nanobind::ndim<2>, nanobind::c_contig,
                                           nanobind::device::cpu>;
    using Mask = nanobind::ndarray<const bool, nanobind::ndim<1>, nanobind::c_contig,
                                   nanobind::device::cpu>;

    PyBatch(int num_envs, const VYXSettings* settings, int num_threads, bool autoreset);
    ~PyBatch();
    PyBatch(const PyBatch&) = delete;
    PyBatch& operator=(const PyBatch&) = delete;

    std::size_t size() const;

    // The learner's format (vyx::LearnerFormat), read and written under the lock.
    std::optional<nanobind::ndarray<nanobind::numpy, double>> observationScale();
    void setObservationScale(
        std::optional<nanobind::ndarray<const double, nanobind::ndim<1>, nanobind::device::cpu>> s);
    std::string observationDtype();
    void setObservationDtype(const std::string& name);
    std::pair<double, double> actionScale();
    void setActionScale(std::pair<double, double> s);

    // The parameters the batch runs with, by settings key (random_seed an int).
    nanobind::dict params() const;

    Float64Array naturalScale() const;

    // obs (..., 12) float64, presented as the learner-facing steps present observations.
    nanobind::object formatObservations(
        const nanobind::ndarray<const double, nanobind::c_contig, nanobind::device::cpu>& obs);
    int numEnvs() const;
    int numThreads() const;
    bool autoreset();
    void setAutoreset(bool on);
    std::string autoresetMode();
    void setAutoresetMode(const std::string& name);

    bool fuelOutEnds();
    void setFuelOutEnds(bool on);
    bool observeFuelTime();
    void setObserveFuelTime(bool on);
    bool shaping();
    void setShaping(bool on);

    void seed(std::uint32_t seed);

    Float64Array reset(std::optional<Mask> mask);

    Float64Array getObservations();

    // captured, separation, time, fuel (N, 2) and failed (all False) as they stand.
    nanobind::dict info();

    // observations, rewards, terminated, truncated
    using StepResult =
        nanobind::typed<nanobind::tuple, Float64Array, Float64Array, BoolArray, BoolArray>;

    StepResult step(const BatchActions& actions);

    // Red learns: red's actions (N, 3) and, if given, blue's (N, 3); otherwise blue does
    // not burn. Returns red's observations (N, 12), red's rewards (N,), terminated,
    // truncated and the info arrays; blue's observations (N, 12) under "blue_obs" when asked
    // for; under same_step autoreset, "final_obs" (N, 12) and "final_info" (the info arrays)
    // hold the ended episodes' last values in their rows.
    nanobind::tuple stepRed(const AgentActions& red, std::optional<AgentActions> blue,
                            bool blue_obs);

    // One environment (num_envs 1), without the array overhead of the general step:
    // blue's and red's impulses (3,) each (None: no burn) in, a SingleStepResult out.
    nanobind::object stepOne(nanobind::handle blue, nanobind::handle red);

    std::unordered_map<std::string, SatState> getSatStates(int env);

    void resetWithStates(int env, const std::unordered_map<std::string, SatState>& states);

    double getCurrentTime(int env);

    double shapingPotential(int env);

    std::string lastError(int env);

    nanobind::bytes getState();

    void setState(const nanobind::bytes& state);

    // For pickling: (num_envs, num_threads, snapshot, the learner's format: observation
    // scale or an empty list, float32, action scale); the autoreset mode is in the snapshot.
    using Pickled = std::tuple<int, int, nanobind::bytes, std::vector<double>, bool,
                               std::pair<double, double>>;

    Pickled pickled();

    // Through the setters and checks construction uses; the snapshot's size is checked
    // against its bytes before the batch is built.
    static void unpickle(PyBatch& self, const Pickled& state);

private:
    // One game option of the batch, read or set under the batch's lock.
    bool option(bool vyx::GameOptions::*field);
    void setOption(bool vyx::GameOptions::*field, bool on);

    // observation_scale's rule: 12 numbers (then LearnerFormat's: each finite and > 0).
    void setScale(const std::vector<double>& next);

    // stepRed with the outputs of same_step autoreset made or not; nothing, and nothing
    // stepped, if the batch's mode turns out otherwise.
    std::optional<nanobind::tuple> tryStepRed(const double* red, const double* blue,
                                              bool blue_obs, bool same_step);

    Float64Array observationsArray(double*& data);

    BatchStep bothAgents(double* obs, double* rewards, const double* actions) const;

    void checkAgentActions(const AgentActions& a, const char* name) const;

    // Runs f without the GIL and with the batch to itself: another Python thread may call
    // in while a step runs, and waits here rather than racing it. The GIL is retaken by a
    // plain call after f, not by a guard's destructor (see retakeGil in py_batch.cpp).
    template <class F>
    auto locked(F f) -> decltype(f());

    DuelsphereBatch batch;
    std::mutex mutex;  // held by every call while it uses batch or the format below
    // The learner's format (see Format).
    LearnerFormat format_;
    // Whether step_red last found the batch under same_step autoreset.
    std::atomic<bool> same_step_guess{false};
};

// Makes the type SingleStepResult that step_one returns, once, when the module is bound;
// the module holds the returned reference.
nanobind::object makeSingleStepResultType();

}  // namespace vyx::python
