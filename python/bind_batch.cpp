// VYXBatch: many environments stepped together over numpy arrays (the class it binds, PyBatch,
// is in py_batch.hpp).

#include <pthread.h>

#include <stdexcept>

#include <nanobind/nanobind.h>
#include <nanobind/ndarray.h>
#include <nanobind/stl/optional.h>
#include <nanobind/stl/pair.h>
#include <nanobind/stl/string.h>
#include <nanobind/stl/tuple.h>
#include <nanobind/stl/unordered_map.h>
#include <nanobind/stl/vector.h>

#include "bindings.hpp"
#include "fork_gate.hpp"
#include "py_batch.hpp"
#include "vyx/settings.hpp"

namespace nb = nanobind;
using namespace nb::literals;

namespace vyx::python {

void bind_batch(nb::module_& m) {
    static const bool fork_gate = pthread_atfork(ForkGate::beforeFork, ForkGate::afterFork,
                                                 ForkGate::afterFork) == 0;
    if (!fork_gate) throw std::runtime_error("could not register VYXBatch's fork handlers");
    nb::class_<PyBatch>(m, "VYXBatch",
                        "num_envs environments stepped together; environment i is the "
                        "VYXInterface of the same settings with random_seed + i.\n\n"
                        "num_threads=0 starts one thread per CPU this process may use (its "
                        "affinity). More threads than those CPUs are started as asked but "
                        "take turns on them: the same results, steps no faster and often "
                        "slower. Batches under 128 environments step on the calling thread. "
                        "Raises RuntimeError saying how many threads could start if the "
                        "system refuses one.\n\n"
                        "Python threads may share a batch: each call has it to itself while "
                        "it runs (a second caller waits, without the GIL), the learner's "
                        "format included, so concurrent calls give the results of some "
                        "order of them made one at a time.\n\n"
                        "os.fork() (and multiprocessing's fork) waits for the calls in "
                        "flight on every batch, so a child finds each one between two calls: "
                        "it may step, copy or drop it, with the results the parent would "
                        "get. The child starts threads of its own at its first step that "
                        "needs them (RuntimeError if it cannot), and never waits for the "
                        "parent's.")
        .def(nb::init<int, const VYXSettings*, int, bool>(), "num_envs"_a,
             "settings"_a = nb::none(), "num_threads"_a = 0, "autoreset"_a = true,
             "Builds num_envs >= 1 environments from settings (the catalogue defaults when "
             "None), read once here, each holding its first episode. num_threads 0 means one "
             "thread per core, never more than num_envs. Raises ValueError for num_envs < 1, "
             "num_threads < 0 or settings that fail validate().")
        .def("seed", &PyBatch::seed, "seed"_a,
             "Restarts every generator as a new batch with random_seed = seed would "
             "(environment i from seed + i, modulo 2**32) and starts the first episodes.")
        .def("reset", &PyBatch::reset, "mask"_a = nb::none(),
             "Starts the next random episode of every environment, or of those where mask "
             "(bool, (N,)) is True; returns the observations of all, float64 (N, 2, 12): rows "
             "blue, red; see get_observations.")
        .def("step", &PyBatch::step, "actions"_a,
             "One step of every environment with actions (N, 2, 3), km/s in each agent's "
             "LVLH frame; returns observations (N, 2, 12), rewards (N, 2), terminated (N) and "
             "truncated (N). With autoreset an environment that ended at its previous step "
             "starts a new episode instead: actions ignored, rewards 0, flags False. An "
             "environment whose propagation fails ends truncated (see last_error). Raises "
             "RuntimeError for another shape, TypeError for an array that cannot be read as "
             "float64, ValueError for a non-finite action (nothing steps).")
        .def("step_red", &PyBatch::stepRed, "red_actions"_a, "blue_actions"_a = nb::none(),
             "blue_obs"_a = false,
             "One step with red's actions (N, 3) and blue's (N, 3) or None (no burn), km/s in "
             "each agent's LVLH frame. Returns red's observations (N, 12), red's rewards (N,), "
             "terminated (N,), truncated (N,) and a dict of arrays: captured, separation (km), "
             "time (s), fuel_left (red's delta-v, km/s), failed; blue_obs (N, 12) if asked "
             "for; under same_step autoreset final_obs (N, 12) and final_info, valid in the "
             "rows whose episode ended.")
        .def("step_one", &PyBatch::stepOne, "blue_action"_a.none(), "red_action"_a.none(),
             nb::sig("def step_one(self, blue_action: object | None, red_action: object | None)"
                     " -> SingleStepResult"),
             "One step of a batch of one environment with blue's and red's impulses (3,) "
             "(None: no burn), multiplied by action_scale. Returns a SingleStepResult.")
        .def_prop_ro("params", &PyBatch::params,
                     "The parameters every environment runs with, read from the settings at "
                     "construction (or restored with a snapshot): {key: value} for "
                     "random_seed (int), the real parameters and the base orbit, in the "
                     "catalogue's units.")
        .def("natural_observation_scale", &PyBatch::naturalScale,
             "The 12 divisors that bring each observation element of this game to order "
             "one (see docs/environments.md): the base orbit's radius, its circular speed, "
             "the largest initial separation, pi, 1, 1.")
        .def_prop_rw("observation_scale", &PyBatch::observationScale,
                     &PyBatch::setObservationScale, nb::for_setter("value"_a.none()),
                     "None (observations as the engine gives them) or 12 positive numbers that "
                     "step_one, step_red and format_observations divide each element by.")
        .def_prop_rw("observation_dtype", &PyBatch::observationDtype,
                     &PyBatch::setObservationDtype, nb::for_setter("value"_a),
                     "'float64' (default) or 'float32': the dtype of the observations "
                     "step_one, step_red and format_observations return.")
        .def_prop_rw("action_scale", &PyBatch::actionScale, &PyBatch::setActionScale,
                     nb::for_setter("value"_a),
                     "(blue, red): what step_one and step_red multiply each agent's actions by "
                     "before the engine takes them as km/s; (1.0, 1.0) by default.")
        .def("format_observations", &PyBatch::formatObservations, "observations"_a,
             "A new array of observations (..., 12) as step_one and step_red present them.")
        .def("get_observations", &PyBatch::getObservations,
             "The current observations, a new float64 array (N, 2, 12), rows blue, red "
             "(each row's elements: docs/environments.md, Observation space).")
        .def("info", &PyBatch::info,
             "captured, separation (km), time (s), fuel (N, 2: blue's and red's delta-v "
             "left, km/s) and failed of every environment as they stand.")
        .def("get_sat_states", &PyBatch::getSatStates, "env"_a,
             "Copies of environment env's satellites, {\"blue_sat\": SatState, \"red_sat\": "
             "SatState}; raises IndexError unless 0 <= env < num_envs.")
        .def("reset_with_states", &PyBatch::resetWithStates, "env"_a, "states"_a,
             "Sets the named agents' states in environment env and restarts its clock. A "
             "position or velocity that is not finite, a zero position or a dv_remain that "
             "is not finite and >= 0 raises ValueError naming the agent and field; nothing "
             "changes.")
        .def("get_current_time", &PyBatch::getCurrentTime, "env"_a,
             "Seconds since environment env's episode started; raises IndexError unless "
             "0 <= env < num_envs.")
        .def("shaping_potential", &PyBatch::shapingPotential, "env"_a,
             "The shaping potential of environment env's state, whether or not shaping is "
             "on: 0 once its episode has ended, else -reward_phase_dist_weight * steps left "
             "* ((separation - capture_distance) / capture_distance + blue's delta-v left / "
             "dv_init_blue) (docs/environments.md, Shaping); raises IndexError unless "
             "0 <= env < num_envs.")
        .def("last_error", &PyBatch::lastError, "env"_a,
             "Why the last step of environment env failed (the Kepler solver did not "
             "converge, or the propagation gave a non-finite state), or an empty string.")
        .def("get_state", &PyBatch::getState,
             "Every environment's whole state as bytes: settings in force, autoreset mode and "
             "options (fuel_out_ends, observe_fuel_time, shaping), "
             "satellites, clocks, pending resets, random generators, last errors.")
        .def("set_state", &PyBatch::setState, "state"_a,
             "Restore get_state's bytes from a batch of the same num_envs (num_threads may "
             "differ). Bad bytes, or a state the engine could not have produced, raise "
             "ValueError and change nothing.")
        .def("__getstate__", &PyBatch::pickled)
        .def("__setstate__", &PyBatch::unpickle)
        .def_prop_ro("num_envs", &PyBatch::numEnvs, "Number of environments, N.")
        .def_prop_ro("num_threads", &PyBatch::numThreads,
                     "Number of threads that step the environments.")
        .def_prop_rw("autoreset", &PyBatch::autoreset, &PyBatch::setAutoreset,
                     nb::for_setter("value"_a),
                     "Whether an environment whose episode ended starts its next episode "
                     "(autoreset_mode 'next_step' or 'same_step') or keeps stepping (False).")
        .def_prop_rw("autoreset_mode", &PyBatch::autoresetMode, &PyBatch::setAutoresetMode,
                     nb::for_setter("value"_a),
                     "'next_step' (the default), 'same_step' or 'disabled'.")
        .def_prop_rw("fuel_out_ends", &PyBatch::fuelOutEnds, &PyBatch::setFuelOutEnds,
                     nb::for_setter("value"_a),
                     "Whether red's fuel-out ends an episode (True, the engine's rule). False: "
                     "red coasts on with an empty budget until a capture or the time limit. "
                     "Rewards are the same either way.")
        .def_prop_rw("observe_fuel_time", &PyBatch::observeFuelTime,
                     &PyBatch::setObserveFuelTime, nb::for_setter("value"_a),
                     "Whether observation elements 10 and 11 hold the agent's delta-v left "
                     "(km/s) and the episode clock (s); False (the default): both 0.")
        .def_prop_rw("shaping", &PyBatch::shaping, &PyBatch::setShaping,
                     nb::for_setter("value"_a),
                     "Whether red's reward of every step gains the potential-based term "
                     "phi(next) - phi(state) of shaping_potential (0 after a step that ends "
                     "the episode), which sums over an episode to -phi(start) however it is "
                     "played; False (the default): the engine's rewards. Blue's stays 0.");

    // After VYXBatch, so that the module's classes keep their order.
    m.attr("SingleStepResult") = makeSingleStepResultType();
}

}  // namespace vyx::python
