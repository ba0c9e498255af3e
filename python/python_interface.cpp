// Array conversions of the Python interface: each crossing is one copy.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "python_interface.hpp"

namespace nb = nanobind;

namespace vyx {
namespace {

constexpr const char* shape_message = "Expected actions array with shape (num_agents, 3).";

// Rows of a (n, 3) array, read through its own strides.
std::vector<Vector3d> rows(const VYXPythonInterface::ActionsArray& a) {
    const auto view = a.view<const double, nb::ndim<2>>();
    const auto n = static_cast<std::int32_t>(a.shape(0));
    std::vector<Vector3d> out(static_cast<std::size_t>(n));
    for (std::int32_t i = 0; i < n; ++i) out[i] = Vector3d(view(i, 0), view(i, 1), view(i, 2));
    return out;
}

}  // namespace

VYXPythonInterface::Array VYXPythonInterface::get_rewards(const ActionsArray& actions) const {
    if (actions.ndim() != 2) throw std::runtime_error("Expected a numpy array with two dimensions.");
    if (actions.shape(1) != 3) throw std::runtime_error(shape_message);
    std::vector<double> rewards;
    getRewards(rows(actions), rewards);
    double* data;
    Array out = python::newFloat64Array({rewards.size()}, data);
    std::memcpy(data, rewards.data(), rewards.size() * sizeof(double));
    return out;
}

VYXPythonInterface::Array VYXPythonInterface::get_observations() const {
    std::vector<VectorXd> obs;
    getObservations(obs);
    const int obs_size = env().getObsSize(0);
    if (obs.size() != 2)
        throw std::runtime_error(
            "getObservations() returns wrong number of agent observations. Expected 2 but got " +
            std::to_string(obs.size()));
    double* data;
    Array out = python::newFloat64Array({2, static_cast<std::size_t>(obs_size)}, data);
    for (std::size_t i = 0; i < 2; ++i) {
        if (obs[i].size() != obs_size)
            throw std::runtime_error(
                "getObservations() returns wrong observation size. Expected " +
                std::to_string(obs_size) + " but got " + std::to_string(obs[i].size()));
        std::memcpy(data + i * obs_size, obs[i].data(), obs_size * sizeof(double));
    }
    return out;
}

void VYXPythonInterface::act(const ActionsArray& actions) {
    if (actions.ndim() != 2 || actions.shape(1) != 3) throw std::runtime_error(shape_message);
    VYXInterface::act(rows(actions));
}

bool VYXPythonInterface::is_terminal() const { return env().isTerminal(); }

bool VYXPythonInterface::is_truncated() const { return env().isTruncated(); }

int VYXPythonInterface::get_obs_size() const { return env().getObsSize(0); }

nb::bytes VYXPythonInterface::get_state() const {
    const std::string bytes = env().saveState();
    return nb::bytes(bytes.data(), bytes.size());
}

void VYXPythonInterface::set_state(const nb::bytes& state) {
    const std::string_view bytes(state.c_str(), state.size());
    if (environment) {
        environment->restoreState(bytes, settings.get());
    } else {
        environment = Duelsphere::fromState(*settings, bytes);
    }
}

}  // namespace vyx
