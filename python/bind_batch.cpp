// VYXBatch: many environments stepped together over numpy arrays, the GIL released while
// they step.

#include <chrono>
#include <cstddef>
#include <exception>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <type_traits>
#include <unordered_map>

#if defined(__GLIBCXX__)
#include <cxxabi.h>
#endif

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

[[noreturn]] void parkForever() {
    for (;;) std::this_thread::sleep_for(std::chrono::hours(24));
}

// Retakes the GIL that PyEval_SaveThread released. While the interpreter finalises, Python
// 3.13 ends a thread that asks for the GIL with pthread_exit, whose forced unwind aborts the
// process at the first noexcept frame (a guard's destructor) or catch-all that swallows it
// (nanobind's dispatch has one). Such a thread is parked instead, as later Pythons do, and
// the process ends around it.
void retakeGil(PyThreadState* state) {
    if (Py_IsFinalizing()) parkForever();
#if defined(__GLIBCXX__)
    try {
        PyEval_RestoreThread(state);
    } catch (abi::__forced_unwind&) {
        parkForever();  // finalisation began after the test above
    }
#else
    PyEval_RestoreThread(state);
#endif
}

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
    // in while a step runs, and waits here rather than racing it. The GIL is retaken by a
    // plain call after f, not by a guard's destructor (see retakeGil).
    template <class F>
    auto locked(F f) -> decltype(f()) {
        using Result = decltype(f());
        std::exception_ptr error;
        PyThreadState* state = PyEval_SaveThread();
        if constexpr (std::is_void_v<Result>) {
            try {
                std::lock_guard<std::mutex> lock(mutex);
                f();
            } catch (...) {
                error = std::current_exception();
            }
            retakeGil(state);
            if (error) std::rethrow_exception(error);
        } else {
            std::optional<Result> result;
            try {
                std::lock_guard<std::mutex> lock(mutex);
                result.emplace(f());
            } catch (...) {
                error = std::current_exception();
            }
            retakeGil(state);
            if (error) std::rethrow_exception(error);
            return std::move(*result);
        }
    }

    DuelsphereBatch batch;
    std::mutex mutex;
};

}  // namespace

void bind_batch(nb::module_& m) {
    nb::class_<PyBatch>(m, "VYXBatch",
                        "num_envs environments stepped together; environment i is the "
                        "VYXInterface of the same settings with random_seed + i.\n\n"
                        "num_threads=0 starts one thread per CPU this process may use (its "
                        "affinity). More threads than those CPUs are started as asked but "
                        "take turns on them: the same results, steps no faster and often "
                        "slower. Batches under 128 environments step on the calling thread. "
                        "Raises RuntimeError saying how many threads could start if the "
                        "system refuses one.")
        .def(nb::init<int, const VYXSettings*, int, bool>(), "num_envs"_a,
             "settings"_a = nb::none(), "num_threads"_a = 0, "autoreset"_a = true)
        .def("reset", &PyBatch::reset,
             "The next random episode of every environment; observations (N, 2, 12).")
        .def("step", &PyBatch::step, "actions"_a,
             "One step of every environment with actions (N, 2, 3), km/s in each agent's "
             "LVLH frame; returns observations (N, 2, 12), rewards (N, 2), terminated (N) and "
             "truncated (N). With autoreset an environment that ended at its previous step "
             "starts a new episode instead: actions ignored, rewards 0, flags False.")
        .def("get_observations", &PyBatch::getObservations)
        .def("get_sat_states", &PyBatch::getSatStates, "env"_a)
        .def("get_current_time", &PyBatch::getCurrentTime, "env"_a)
        .def_prop_ro("num_envs", &PyBatch::numEnvs)
        .def_prop_ro("num_threads", &PyBatch::numThreads)
        .def_prop_rw("autoreset", &PyBatch::autoreset, &PyBatch::setAutoreset);
}

}  // namespace vyx::python
