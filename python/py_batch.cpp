// PyBatch's calls: each converts its arrays, runs the native batch under the batch's mutex
// (without the GIL, but for step_one's short step) and converts the results back.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#if defined(__GLIBCXX__)
#include <cxxabi.h>
#endif

#include <nanobind/nanobind.h>
#include <nanobind/ndarray.h>

#include "arrays.hpp"
#include "fork_gate.hpp"
#include "py_batch.hpp"
#include "vyx/batch.hpp"
#include "vyx/learner.hpp"
#include "vyx/settings.hpp"

namespace nb = nanobind;

namespace vyx::python {
namespace {

// The loop matters because sleep_for returns after its 24 hours, while callers rely on this
// function never returning.
[[noreturn]] void parkForever() {
    for (;;) std::this_thread::sleep_for(std::chrono::hours(24));
}

// Retakes the GIL that PyEval_SaveThread released. While the interpreter finalises, Python
// 3.13 ends a thread that asks for the GIL with pthread_exit, whose forced unwind aborts the
// process at the first noexcept frame (a guard's destructor) or catch-all that swallows it
// (nanobind's dispatch has one). Such a thread is parked instead, as later Pythons do, and
// the process ends around it.
void retakeGil(PyThreadState* state) {
    // The test comes before the GIL is requested, so a thread arriving once finalisation has begun
    // never enters PyEval_RestoreThread.
    if (Py_IsFinalizing()) parkForever();
#if defined(__GLIBCXX__)
    // The forced unwind must not be swallowed: leaving this handler without rethrowing would make
    // the C library abort the process. parkForever never returns, so the handler is never left.
    try {
        PyEval_RestoreThread(state);
    } catch (abi::__forced_unwind&) {
        parkForever();  // finalisation began after the test above
    }
#else
    PyEval_RestoreThread(state);
#endif
}

constexpr std::size_t obs_size = DuelsphereBatch::obs_size;

// A new array of `shape` holding the rows at raw, presented in format f.
nb::object formatted(const LearnerFormat& f, const double* raw, std::size_t rows,
                     const std::vector<std::size_t>& shape) {
    // The pointer type passed to newArray selects the element type of the array. rows counts
    // vectors of obs_size values, so the product of shape must be rows * 12 for the writes to fit
    // the new array.
    if (f.float32()) {
        float* out;
        nb::object array = newArray(shape, out);
        f.format(raw, rows, out);
        return array;
    }
    double* out;
    nb::object array = newArray(shape, out);
    f.format(raw, rows, out);
    return array;
}

// count of agent's actions in f's units as km/s in `scratch`, or as given at a factor of 1.
const double* scaledActions(const LearnerFormat& f, int agent, const double* a,
                            std::size_t count, std::vector<double>& scratch) {
    // The result points either at the caller's input or into scratch, so both must stay alive and
    // unchanged until the pointer has been used. At a factor of 1, scratch is left untouched and
    // nothing is copied.
    if (f.actionScale(agent) == 1.0) return a;
    scratch.resize(count);
    f.scaleActions(agent, a, count, scratch.data());
    return scratch.data();
}

// Writes the shape as Python prints a tuple: (4, 3) for two dimensions, (4,) with the trailing
// comma for one, and () for none.
std::string shapeText(const nb::ndarray<>& a) {
    std::string got = "(";
    for (std::size_t d = 0; d < a.ndim(); ++d) {
        got += (d ? ", " : "") + std::to_string(a.shape(d));
    }
    return got + (a.ndim() == 1 ? ",)" : ")");
}

const char* modeName(Autoreset mode) {
    switch (mode) {
        case Autoreset::disabled: return "disabled";
        case Autoreset::next_step: return "next_step";
        case Autoreset::same_step: return "same_step";
    }
    // The enumerators all return above. This line is reached only by a value outside them, and
    // keeps the function from running off its end.
    return "";
}

// The lookup goes through modeName, so each mode's spelling is kept in one place and what the
// getter returns is accepted by the setter. A new mode has to be added to this list as well as to
// the switch. Matching is exact, including case.
Autoreset modeOf(const std::string& name) {
    for (Autoreset m : {Autoreset::disabled, Autoreset::next_step, Autoreset::same_step}) {
        if (name == modeName(m)) return m;
    }
    throw std::invalid_argument("autoreset_mode must be 'next_step', 'same_step' or "
                                "'disabled', not '" + name + "'");
}

// Fresh arrays for the info of every environment, and where the batch writes them: fuel
// of both agents as (N, 2) under "fuel", or red's alone as (N,) under "fuel_left".
struct InfoArrays {
    // Each call allocates an array and stores its data pointer in io. Copies of io share those
    // pointers without owning the memory, so the array objects must outlive the native call that
    // writes through them.
    InfoArrays(std::size_t n, bool red_fuel_only) {
        captured = newBoolArray({n}, io.captured);
        separation = newFloat64Array({n}, io.separation);
        time = newFloat64Array({n}, io.time);
        if (red_fuel_only) {
            fuel = newFloat64Array({n}, io.fuel[1]);
        } else {
            fuel = newFloat64Array({n, 2}, io.fuel[0]);
            // Both agents share one interleaved buffer: blue starts at element 0, red at element
            // 1, and each advances by 2 per environment. Environment 3 thus has blue's fuel at
            // element 6 and red's at 7, which is row 3 of the (N, 2) array.
            io.fuel[1] = io.fuel[0] + 1;
            io.fuel_stride = 2;
        }
        fuel_key = red_fuel_only ? "fuel_left" : "fuel";
        failed = newBoolArray({n}, io.failed);
    }
    // The dict refers to the same arrays that io points into, so it may be built before the step
    // runs and will show the values written later.
    nb::dict dict() const {
        nb::dict d;
        d["captured"] = captured;
        d["separation"] = separation;
        d["time"] = time;
        d[fuel_key] = fuel;
        d["failed"] = failed;
        return d;
    }
    BatchInfo io;
    const char* fuel_key;
    nb::object captured, separation, time, fuel, failed;
};

// What step_one gives, as a named tuple (a C-level struct sequence, whose fields read as
// fast as a tuple's): the engine's observations (2, 12) and the same presented to the learner
// (the same object when the format changes nothing), with the step's values.
PyStructSequence_Field single_step_fields[] = {
    {"observations", "float64 (2, 12), rows blue, red, as the engine gives them"},
    {"learner_observations", "the observations as the batch's format presents them"},
    {"reward", "red's reward"},
    {"terminated", "blue captured or red out of fuel"},
    {"truncated", "the episode clock reached the time limit, or the propagation failed"},
    {"captured", "blue captured"},
    {"separation", "distance between the satellites after the step, km"},
    {"time", "episode clock after the step, s"},
    {"fuel", "(blue, red): delta-v left, km/s"},
    {"failed", "the step's propagation failed (see VYXBatch.last_error)"},
    {nullptr, nullptr},
};
// The 10 is the number of fields visible as tuple elements. It must agree with the entries before
// the null terminator, and with the values and the loop bound in singleStepResult.
PyStructSequence_Desc single_step_desc = {
    "_vyx_py.SingleStepResult", "What VYXBatch.step_one returns: one step of one environment.",
    single_step_fields, 10};
PyTypeObject* single_step_type = nullptr;  // made once, when the module is bound

// The values are placed by position, so their order must follow single_step_fields. A swap between
// two floats or two bools would go unnoticed by the compiler.
nb::object singleStepResult(nb::object observations, nb::object learner, const SingleStep& s) {
    nb::object values[] = {std::move(observations),
                           std::move(learner),
                           nb::float_(s.reward),
                           nb::bool_(s.terminated),
                           nb::bool_(s.truncated),
                           nb::bool_(s.captured),
                           nb::float_(s.separation),
                           nb::float_(s.time),
                           nb::make_tuple(s.fuel[0], s.fuel[1]),
                           nb::bool_(s.failed)};
    nb::object result = nb::steal(PyStructSequence_New(single_step_type));
    if (!result) throw nb::python_error();
    for (Py_ssize_t k = 0; k < 10; ++k) {
        // PyStructSequence_SetItem takes over the reference it is given. release() gives up
        // ownership first, otherwise the nb::object's destructor would drop the same reference a
        // second time.
        PyStructSequence_SetItem(result.ptr(), k, values[k].release().ptr());
    }
    return result;
}

}  // namespace

// Runs f with the batch's mutex held and the GIL released, so f must not touch Python objects. The
// GIL goes before the mutex is taken, and the mutex is let go at the end of the try block, before
// the GIL is retaken. A thread here therefore never waits for one while holding the other. stepOne
// does wait for the mutex with the GIL held, and relies on this order to get it.
template <class F>
auto PyBatch::locked(F f) -> decltype(f()) {
    using Result = decltype(f());
    // An exception from f is stored and rethrown only once the GIL is held again, because turning
    // it into a Python error needs the GIL.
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
        // The optional lets the result outlive the try block without requiring Result to be
        // default-constructible. It is filled whenever no exception was stored, so the dereference
        // below is valid.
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

// A null settings pointer means a store with default values. The mutex is registered as the last
// step: if building the batch or setting autoreset throws, the destructor will not run, and no
// pointer to a dead mutex is left in the gate.
PyBatch::PyBatch(int num_envs, const VYXSettings* settings, int num_threads, bool autoreset)
    : batch(settings ? *settings : VYXSettings(), num_envs, num_threads) {
    batch.setAutoreset(autoreset);
    ForkGate::get().add(&mutex);
}

// The destructor's body runs before the members are destroyed, so the gate drops its pointer while
// the mutex still exists. A fork after that no longer tries to lock it.
PyBatch::~PyBatch() {
    ForkGate::get().remove(&mutex);
}

std::size_t PyBatch::size() const {
    return static_cast<std::size_t>(batch.numEnvs());
}

std::optional<nb::ndarray<nb::numpy, double>> PyBatch::observationScale() {
    // The format is copied under the lock and the array is made afterwards, because creating
    // Python objects needs the GIL, which locked() has released.
    const LearnerFormat f = locked([&] { return format_; });
    if (!f.scaled()) return std::nullopt;
    double* data;
    Float64Array out = newFloat64Array({obs_size}, data);
    std::copy(f.observationScale().begin(), f.observationScale().end(), data);
    return nb::cast<nb::ndarray<nb::numpy, double>>(out);
}

void PyBatch::setObservationScale(
    std::optional<nb::ndarray<const double, nb::ndim<1>, nb::device::cpu>> s) {
    if (!s) {
        locked([&] { format_.setObservationScale(nullptr); });
        return;
    }
    // The parameter type does not demand contiguous memory, so elements are read through the view,
    // which follows the strides; a slice such as a[::2] is read correctly. The length is checked
    // in setScale, before the batch's format changes.
    const auto v = s->view();
    std::vector<double> next(s->shape(0));
    for (std::size_t k = 0; k < next.size(); ++k) next[k] = v(k);
    setScale(next);
}

std::string PyBatch::observationDtype() {
    return locked([&] { return format_.float32(); }) ? "float32" : "float64";
}

void PyBatch::setObservationDtype(const std::string& name) {
    if (name != "float32" && name != "float64") {
        throw std::invalid_argument("observation_dtype must be 'float32' or 'float64', not '" +
                                    name + "'");
    }
    locked([&] { format_.setFloat32(name == "float32"); });
}

// Both factors are read under one lock, so the pair cannot mix values from before and after a
// concurrent setActionScale. Index 0 is blue, 1 is red.
std::pair<double, double> PyBatch::actionScale() {
    return locked(
        [&] { return std::make_pair(format_.actionScale(0), format_.actionScale(1)); });
}

void PyBatch::setActionScale(std::pair<double, double> s) {
    locked([&] { format_.setActionScale(s.first, s.second); });
}

nb::dict PyBatch::params() const {
    nb::dict out;
    for (const auto& [key, value] : batch.parameters()) {
        // The seed is cast to an integer so that Python receives an int, while the other
        // parameters are passed on as they come.
        if (key == "random_seed") {
            out[key.c_str()] = static_cast<std::int32_t>(value);
        } else {
            out[key.c_str()] = value;
        }
    }
    return out;
}

Float64Array PyBatch::naturalScale() const {
    const auto scale = naturalObservationScale(batch);
    double* data;
    Float64Array out = newFloat64Array({obs_size}, data);
    std::copy(scale.begin(), scale.end(), data);
    return out;
}

nb::object PyBatch::formatObservations(
    const nb::ndarray<const double, nb::c_contig, nb::device::cpu>& obs) {
    // The dimension count is tested first, since a zero-dimensional array has no last axis to look
    // up. Leading axes may have any length.
    if (obs.ndim() < 1 || obs.shape(obs.ndim() - 1) != obs_size) {
        throw std::invalid_argument("observations must have shape (..., 12)");
    }
    std::vector<std::size_t> shape(obs.ndim());
    for (std::size_t d = 0; d < obs.ndim(); ++d) shape[d] = obs.shape(d);
    const LearnerFormat f = locked([&] { return format_; });
    // The leading axes are flattened into rows for the formatter and restored by shape. An input
    // of shape (5, 2, 12) has 120 values, hence 10 rows.
    return formatted(f, obs.data(), obs.size() / obs_size, shape);
}

int PyBatch::numEnvs() const {
    return batch.numEnvs();
}

int PyBatch::numThreads() const {
    return batch.numThreads();
}

bool PyBatch::autoreset() {
    return locked([&] { return batch.autoreset(); });
}

void PyBatch::setAutoreset(bool on) {
    locked([&] { batch.setAutoreset(on); });
}

std::string PyBatch::autoresetMode() {
    return locked([&] { return modeName(batch.autoresetMode()); });
}

void PyBatch::setAutoresetMode(const std::string& name) {
    // The name is resolved before the lock, so an unknown mode throws with the batch unchanged.
    const Autoreset mode = modeOf(name);
    locked([&] { batch.setAutoresetMode(mode); });
}

bool PyBatch::option(bool GameOptions::*field) {
    return locked([&] { return batch.options().*field; });
}

void PyBatch::setOption(bool GameOptions::*field, bool on) {
    // Reading the options, changing one field and writing them back happen under one lock. With
    // separate locks, two threads setting different options could overwrite each other's change.
    locked([&] {
        GameOptions o = batch.options();
        o.*field = on;
        batch.setOptions(o);
    });
}

bool PyBatch::fuelOutEnds() { return option(&GameOptions::fuel_out_ends); }
void PyBatch::setFuelOutEnds(bool on) { setOption(&GameOptions::fuel_out_ends, on); }
bool PyBatch::observeFuelTime() { return option(&GameOptions::observe_fuel_time); }
void PyBatch::setObserveFuelTime(bool on) { setOption(&GameOptions::observe_fuel_time, on); }
bool PyBatch::shaping() { return option(&GameOptions::shaping); }
void PyBatch::setShaping(bool on) { setOption(&GameOptions::shaping, on); }

void PyBatch::seed(std::uint32_t seed) {
    locked([&] { batch.seed(seed); });
}

Float64Array PyBatch::reset(std::optional<Mask> mask) {
    const bool* m = nullptr;
    if (mask) {
        // The native batch receives only a pointer to the mask, with no length, so the size has to
        // be checked here.
        if (mask->shape(0) != size()) {
            throw std::invalid_argument("reset mask must have shape (num_envs,) = (" +
                                        std::to_string(size()) + ",)");
        }
        m = mask->data();
    }
    double* obs;
    Float64Array out = observationsArray(obs);
    BatchStep io = bothAgents(obs, nullptr, nullptr);
    locked([&] {
        if (m) {
            batch.reset(BatchStep{}, m);  // then every row, reset or not, once
            batch.observe(io);
        } else {
            batch.reset(io);
        }
    });
    return out;
}

Float64Array PyBatch::getObservations() {
    double* obs;
    Float64Array out = observationsArray(obs);
    BatchStep io = bothAgents(obs, nullptr, nullptr);
    locked([&] { batch.observe(io); });
    return out;
}

nb::dict PyBatch::info() {
    InfoArrays info(size(), false);
    // Only the info pointers are set in this BatchStep, so the call asks for the info and supplies
    // no arrays for observations or rewards. The false above selects fuel for both agents, as an
    // (N, 2) array.
    BatchStep io;
    io.info = info.io;
    locked([&] { batch.observe(io); });
    return info.dict();
}

PyBatch::StepResult PyBatch::step(const BatchActions& actions) {
    const std::size_t n = size();
    // The number of dimensions is checked before any axis length is read. After this test the
    // buffer holds n * 6 values, which is what the step relies on, having only the raw pointer.
    if (actions.ndim() != 3 || actions.shape(0) != n || actions.shape(1) != 2 ||
        actions.shape(2) != 3) {
        throw std::runtime_error("Expected actions array with shape (num_envs, 2, 3) = (" +
                                 std::to_string(n) + ", 2, 3), got " +
                                 shapeText(nb::ndarray<>(actions)) + ".");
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

nb::tuple PyBatch::stepRed(const AgentActions& red, std::optional<AgentActions> blue,
                           bool blue_obs) {
    checkAgentActions(red, "red_actions");
    if (blue) checkAgentActions(*blue, "blue_actions");
    // The outputs to make depend on the autoreset mode, which only the lock makes sure
    // of: a guess found wrong there is corrected and the call made again.
    for (;;) {
        // Relaxed ordering is enough because the guess decides only which arrays are allocated;
        // tryStepRed compares it with the real mode under the lock. If the mode changes again
        // between two attempts, the loop simply goes round once more.
        const bool same_step = same_step_guess.load(std::memory_order_relaxed);
        if (auto result = tryStepRed(red.data(), blue ? blue->data() : nullptr, blue_obs,
                                     same_step)) {
            return std::move(*result);
        }
    }
}

nb::object PyBatch::stepOne(nb::handle blue, nb::handle red) {
    if (size() != 1) throw std::invalid_argument("step_one needs a batch of one environment");
    // The zeros are only initial contents. An agent given as None is passed to stepSingle as a
    // null pointer, which keeps it distinct from an explicit action of (0, 0, 0).
    double actions[num_agents][3] = {};
    const bool given[num_agents] = {!blue.is_none(), !red.is_none()};
    // Both actions are converted before the mutex is taken: reading Python objects may run Python
    // code, and no thread may do that while holding a batch's mutex.
    if (given[0]) readVector3(blue, "blue's action", actions[0]);
    if (given[1]) readVector3(red, "red's action", actions[1]);
    LearnerFormat f;
    SingleStep s;
    {
        // Too short to be worth releasing the GIL for.
        std::lock_guard<std::mutex> lock(mutex);
        // The format is copied under the same lock as the step, so the actions and the
        // observations presented below use one format even if another thread changes it in
        // between.
        f = format_;
        s = stepSingle(batch, f, given[0] ? actions[0] : nullptr,
                       given[1] ? actions[1] : nullptr);
    }
    double* obs;
    Float64Array obs_out = newFloat64Array({2, obs_size}, obs);
    // Copies both rows, 2 * 12 = 24 doubles, in one run: blue's 12 and then red's.
    std::copy(&s.observations[0][0], &s.observations[0][0] + 2 * obs_size, obs);
    nb::object learner =
        f.identity() ? nb::object(obs_out) : formatted(f, obs, 2, {2, obs_size});
    return singleStepResult(obs_out, std::move(learner), s);
}

std::unordered_map<std::string, SatState> PyBatch::getSatStates(int env) {
    return locked([&] { return batch.getSatStates(env); });
}

void PyBatch::resetWithStates(int env, const std::unordered_map<std::string, SatState>& states) {
    locked([&] { batch.resetWithStates(env, states); });
}

double PyBatch::getCurrentTime(int env) {
    return locked([&] { return batch.getCurrentTime(env); });
}

double PyBatch::shapingPotential(int env) {
    return locked([&] { return batch.shapingPotential(env); });
}

std::string PyBatch::lastError(int env) {
    return locked([&] { return batch.lastError(env); });
}

nb::bytes PyBatch::getState() {
    // The snapshot leaves the lock as a std::string and becomes a Python bytes object only when
    // the GIL is held again.
    const std::string bytes = locked([&] { return batch.saveState(); });
    return nb::bytes(bytes.data(), bytes.size());
}

void PyBatch::setState(const nb::bytes& state) {
    // The view copies nothing. It stays valid while the GIL is released because the caller holds a
    // reference to the bytes object, whose contents are immutable.
    const std::string_view bytes(state.c_str(), state.size());
    locked([&] { batch.restoreState(bytes); });
}

PyBatch::Pickled PyBatch::pickled() {
    std::string bytes;
    LearnerFormat f;
    // The snapshot and the format are taken under one lock, so the pickle describes a single
    // moment of the batch.
    locked([&] {
        bytes = batch.saveState();
        f = format_;
    });
    std::vector<double> s;
    // An empty list stands for no observation scale. unpickle tests for it and then leaves the new
    // batch's format unscaled.
    if (f.scaled()) s.assign(f.observationScale().begin(), f.observationScale().end());
    return {numEnvs(), numThreads(), nb::bytes(bytes.data(), bytes.size()), s, f.float32(),
            {f.actionScale(0), f.actionScale(1)}};
}

void PyBatch::unpickle(PyBatch& self, const Pickled& state) {
    const auto& [num_envs, num_threads, bytes, obs_scale, f32, act_scale] = state;
    // The environment count is read from the snapshot before anything is constructed, so a pickle
    // claiming 8 environments around a snapshot of 4 is refused while there is still nothing to
    // destroy.
    const int saved =
        DuelsphereBatch::savedNumEnvs(std::string_view(bytes.c_str(), bytes.size()));
    if (saved != num_envs) {
        throw std::invalid_argument("VYXBatch pickle: num_envs " + std::to_string(num_envs) +
                                    " but its snapshot holds " + std::to_string(saved));
    }
    // self is raw storage at this point, so the batch is constructed in place. The default
    // settings and autoreset are only a starting point for setState, which applies the snapshot to
    // it.
    new (&self) PyBatch(num_envs, nullptr, num_threads, true);
    try {
        self.setState(bytes);
        if (!obs_scale.empty()) self.setScale(obs_scale);
        self.format_.setFloat32(f32);
        self.setActionScale(act_scale);
    } catch (...) {
        // The batch is already registered with ForkGate, and nanobind will not destroy an instance
        // whose __setstate__ failed. Without this call the gate would keep a pointer to a mutex in
        // freed memory.
        self.~PyBatch();
        throw;
    }
}

void PyBatch::setScale(const std::vector<double>& next) {
    // setObservationScale is given a bare pointer, so the length must be settled here for both
    // callers, the Python setter and unpickle.
    if (next.size() != obs_size) {
        throw std::invalid_argument("observation_scale must have shape (12,)");
    }
    locked([&] { format_.setObservationScale(next.data()); });
}

// Makes one attempt at red's step with the outputs that same_step calls for, and returns nothing
// if the batch turns out to be in another mode. The arrays are allocated before the lock because
// that needs the GIL, which is why the mode has to be guessed.
std::optional<nb::tuple> PyBatch::tryStepRed(const double* red, const double* blue,
                                             bool blue_obs, bool same_step) {
    const std::size_t n = size();
    BatchStep io;
    io.observations_stride = obs_size;
    // Red's observations as the engine gives them: returned as they are, or formatted
    // into a new array, as the format found under the lock says.
    Float64Array raw_obs = newFloat64Array({n, obs_size}, io.observations[1]);
    double* reward;
    bool* terminated;
    bool* truncated;
    Float64Array reward_out = newFloat64Array({n}, reward);
    io.rewards[1] = reward;
    BoolArray terminated_out = newBoolArray({n}, terminated);
    BoolArray truncated_out = newBoolArray({n}, truncated);
    io.terminated = terminated;
    io.truncated = truncated;
    InfoArrays info(n, true);
    io.info = info.io;
    nb::dict info_dict = info.dict();
    if (blue_obs) info_dict["blue_obs"] = newFloat64Array({n, obs_size}, io.observations[0]);
    nb::object raw_final_obs;
    std::optional<InfoArrays> final_info;
    if (same_step) {
        raw_final_obs = newFloat64Array({n, obs_size}, io.final_observations[1]);
        info_dict["final_obs"] = nb::none();  // the key's place; its value comes below
        final_info.emplace(n, true);
        io.final_info = final_info->io;
        info_dict["final_info"] = final_info->dict();
    }
    LearnerFormat f;
    const bool stepped = locked([&] {
        // The mode is compared before the batch is touched, so a wrong guess costs only the
        // allocations: no environment has advanced, and stepRed can repeat the call without
        // stepping twice.
        if ((batch.autoresetMode() == Autoreset::same_step) != same_step) {
            same_step_guess.store(!same_step, std::memory_order_relaxed);
            return false;
        }
        f = format_;
        // These buffers must live until batch.step returns, because io.actions may point into
        // them. Each holds 3 * n values when its agent's factor is not 1, and stays empty
        // otherwise.
        std::vector<double> red_scaled, blue_scaled;
        io.actions[1] = scaledActions(f, 1, red, 3 * n, red_scaled);
        io.actions[0] = blue ? scaledActions(f, 0, blue, 3 * n, blue_scaled) : nullptr;
        batch.step(io);
        return true;
    });
    if (!stepped) return std::nullopt;
    nb::object obs = raw_obs;
    if (!f.identity()) {
        obs = formatted(f, io.observations[1], n, {n, obs_size});
        if (same_step) {
            raw_final_obs = formatted(f, io.final_observations[1], n, {n, obs_size});
        }
    }
    // Assigning to an existing key keeps its position, so final_obs still comes before final_info
    // in the dict.
    if (same_step) info_dict["final_obs"] = raw_final_obs;
    return nb::make_tuple(obs, reward_out, terminated_out, truncated_out, info_dict);
}

Float64Array PyBatch::observationsArray(double*& data) {
    return newFloat64Array({size(), 2, obs_size}, data);
}

// Describes arrays that interleave the agents within each environment, with strides counted in
// elements. For red in environment 2, the observations start at 2 * 24 + 12 = 60, the reward is at
// 2 * 2 + 1 = 5 and the action starts at 2 * 6 + 3 = 15. A null argument stays null for both
// agents instead of becoming an offset from null.
BatchStep PyBatch::bothAgents(double* obs, double* rewards, const double* actions) const {
    BatchStep io;
    for (int a = 0; a < num_agents; ++a) {
        io.observations[a] = obs ? obs + obs_size * a : nullptr;
        io.rewards[a] = rewards ? rewards + a : nullptr;
        io.actions[a] = actions ? actions + 3 * a : nullptr;
    }
    io.observations_stride = 2 * obs_size;
    io.rewards_stride = 2;
    io.actions_stride = 6;
    return io;
}

// Later code passes on only the data pointer and assumes 3 * n values, so both axes are checked
// before it is used.
void PyBatch::checkAgentActions(const AgentActions& a, const char* name) const {
    if (a.shape(0) != size() || a.shape(1) != 3) {
        throw std::invalid_argument(std::string(name) + " must have shape (num_envs, 3) = (" +
                                    std::to_string(size()) + ", 3), not " +
                                    shapeText(nb::ndarray<>(a)));
    }
}

// The caller receives the only reference owned here. single_step_type keeps a plain pointer to the
// same type, so the returned object must stay alive for as long as step_one can be called.
nb::object makeSingleStepResultType() {
    single_step_type = PyStructSequence_NewType(&single_step_desc);
    if (!single_step_type) throw nb::python_error();
    return nb::steal(reinterpret_cast<PyObject*>(single_step_type));
}

}  // namespace vyx::python
