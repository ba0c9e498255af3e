// VYXBatch: many environments stepped together over numpy arrays, the GIL released while
// they step.

#include <cstddef>
#include <mutex>
#include <stdexcept>
#include <string>
#include <unordered_map>

#include <nanobind/nanobind.h>
#include <nanobind/ndarray.h>
#include <nanobind/stl/string.h>
#include <nanobind/stl/unordered_map.h>

#include "arrays.hpp"
#include "bindings.hpp"
#include "vyx/batch.hpp"
#include "vyx/settings.hpp"

namespace nb = nanobind;
using namespace nb::literals;

namespace vyx::python {
namespace {

// C-ordered float64 in host memory; nanobind converts other layouts and dtypes (one copy).
using BatchActions = nb::ndarray<const double, nb::c_contig, nb::device::cpu>;

class PyBatch {
public:
    PyBatch(int num_envs, const VYXSettings* settings, int num_threads, bool autoreset)
        : batch(settings ? *settings : VYXSettings(), num_envs, num_threads) {
        batch.setAutoreset(autoreset);
    }

    int numEnvs() const { return batch.numEnvs(); }
    int numThreads() const { return batch.numThreads(); }
    bool autoreset() { return locked([&] { return batch.autoreset(); }); }
    void setAutoreset(bool on) {
        locked([&] { batch.setAutoreset(on); });
    }

    Float64Array reset() {
        double* obs;
        Float64Array out = observationsArray(obs);
        locked([&] { batch.reset(obs); });
        return out;
    }

    Float64Array getObservations() {
        double* obs;
        Float64Array out = observationsArray(obs);
        locked([&] { batch.getObservations(obs); });
        return out;
    }

    // observations, rewards, terminated, truncated
    using StepResult = nb::typed<nb::tuple, Float64Array, Float64Array, BoolArray, BoolArray>;

    StepResult step(const BatchActions& actions) {
        const std::size_t n = static_cast<std::size_t>(batch.numEnvs());
        if (actions.ndim() != 3 || actions.shape(0) != n || actions.shape(1) != 2 ||
            actions.shape(2) != 3) {
            std::string got = "(";
            for (std::size_t d = 0; d < actions.ndim(); ++d) {
                got += (d ? ", " : "") + std::to_string(actions.shape(d));
            }
            got += actions.ndim() == 1 ? ",)" : ")";
            throw std::runtime_error("Expected actions array with shape (num_envs, 2, 3) = (" +
                                     std::to_string(n) + ", 2, 3), got " + got + ".");
        }
        double* obs;
        double* rewards;
        bool* terminated;
        bool* truncated;
        Float64Array obs_out = observationsArray(obs);
        Float64Array rewards_out = newFloat64Array({n, 2}, rewards);
        BoolArray terminated_out = newBoolArray({n}, terminated);
        BoolArray truncated_out = newBoolArray({n}, truncated);
        // Only raw buffers cross into the unlocked region: the actions' (kept alive by
        // `actions`) and the four fresh arrays'.
        const double* a = actions.data();
        locked([&] { batch.step(a, obs, rewards, terminated, truncated); });
        return nb::borrow<StepResult>(
            nb::make_tuple(obs_out, rewards_out, terminated_out, truncated_out));
    }

    std::unordered_map<std::string, SatState> getSatStates(int env) {
        return locked([&] { return batch.getSatStates(env); });
    }

    double getCurrentTime(int env) {
        return locked([&] { return batch.getCurrentTime(env); });
    }

private:
    Float64Array observationsArray(double*& data) {
        const std::size_t n = static_cast<std::size_t>(batch.numEnvs());
        return newFloat64Array({n, 2, static_cast<std::size_t>(DuelsphereBatch::obs_size)}, data);
    }

    // Runs f without the GIL and with the batch to itself: another Python thread may call
    // in while a step runs, and waits here rather than racing it.
    template <class F>
    auto locked(F f) -> decltype(f()) {
        nb::gil_scoped_release release;
        std::lock_guard<std::mutex> lock(mutex);
        return f();
    }

    DuelsphereBatch batch;
    std::mutex mutex;
};

}  // namespace

void bind_batch(nb::module_& m) {
    nb::class_<PyBatch>(m, "VYXBatch",
                        "num_envs environments stepped together; environment i is the "
                        "VYXInterface of the same settings with random_seed + i.")
        .def(nb::init<int, const VYXSettings*, int, bool>(), "num_envs"_a,
             "settings"_a = nb::none(), "num_threads"_a = 0, "autoreset"_a = true,
             "Builds num_envs >= 1 environments from settings (the catalogue defaults when "
             "None), read once here, each holding its first episode. num_threads 0 means one "
             "thread per core, never more than num_envs. Raises ValueError for num_envs < 1, "
             "num_threads < 0 or settings that fail validate().")
        .def("reset", &PyBatch::reset,
             "Starts the next random episode of every environment; returns the observations, "
             "float64 (N, 2, 12): rows blue, red; see get_observations.")
        .def("step", &PyBatch::step, "actions"_a,
             "One step of every environment with actions (N, 2, 3), km/s in each agent's "
             "LVLH frame; returns observations (N, 2, 12), rewards (N, 2), terminated (N) and "
             "truncated (N). With autoreset an environment that ended at its previous step "
             "starts a new episode instead: actions ignored, rewards 0, flags False. Raises "
             "RuntimeError for another shape, TypeError for an array that cannot be read as "
             "float64.")
        .def("get_observations", &PyBatch::getObservations,
             "The current observations, a new float64 array (N, 2, 12), rows blue, red: own "
             "position (km) and velocity (km/s) in J2000, the other's position in the own LVLH "
             "frame (km), the Sun angle (rad), two zeros.")
        .def("get_sat_states", &PyBatch::getSatStates, "env"_a,
             "Copies of environment env's satellites, {\"blue_sat\": SatState, \"red_sat\": "
             "SatState}; raises IndexError unless 0 <= env < num_envs.")
        .def("get_current_time", &PyBatch::getCurrentTime, "env"_a,
             "Seconds since environment env's episode started; raises IndexError unless "
             "0 <= env < num_envs.")
        .def_prop_ro("num_envs", &PyBatch::numEnvs, "Number of environments, N.")
        .def_prop_ro("num_threads", &PyBatch::numThreads,
                     "Number of threads that step the environments.")
        .def_prop_rw("autoreset", &PyBatch::autoreset, &PyBatch::setAutoreset,
                     nb::for_setter("value"_a),
                     "Whether an environment whose episode ended starts its next episode at "
                     "the following step (True) or keeps stepping (False).");
}

}  // namespace vyx::python
