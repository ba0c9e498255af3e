#pragma once
// VYXPythonInterface: the engine facade plus the numpy array exchange of the Python class.
// It adds no data: an object is exactly a VYXInterface.

#include <nanobind/nanobind.h>
#include <nanobind/ndarray.h>

#include "arrays.hpp"
#include "vyx/interface.hpp"

namespace vyx {

class VYXPythonInterface : public VYXInterface {
public:
    // Any float64 array in host memory, whatever its layout; other dtypes are converted.
    using ActionsArray = nanobind::ndarray<const double, nanobind::device::cpu>;
    using Array = python::Float64Array;

    // Fresh (2,) array of rewards for the actions (rows = agents, 3 columns).
    Array get_rewards(const ActionsArray& actions) const;
    // Fresh (2, obs_size) array, one row per agent.
    Array get_observations() const;
    void act(const ActionsArray& actions);
    bool is_terminal() const;
    bool is_truncated() const;
    int get_obs_size() const;
    VYXSettings& get_settings() { return *settings; }

    bool initialised() const { return environment != nullptr; }
    // The environment as snapshot bytes (vyx/snapshot.hpp); before init() throws.
    nanobind::bytes get_state() const;
    // Writes the saved settings entries into this interface's store and puts the environment
    // in the saved state, building it first if init() has not run. All or nothing.
    void set_state(const nanobind::bytes& state);
};

}  // namespace vyx
