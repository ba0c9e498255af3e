// One game step: a capped impulse per satellite in its own LVLH frame, then one timestep of
// two-body coast.

#include <cstddef>
#include <stdexcept>

#include "kernels.hpp"
#include "vyx/environment.hpp"

namespace vyx {

void Duelsphere::act(const std::vector<Vector3d>& agents_actions) {
    if (agents_actions.size() != static_cast<std::size_t>(num_agents)) {
        throw std::invalid_argument("agents_actions.size() != num_agents");
    }
    processDynamics(agents_actions);
    checkAlive();
}

void Duelsphere::processDynamics(const std::vector<Vector3d>& actions) {
    if (actions.size() != static_cast<std::size_t>(num_agents)) {
        throw std::invalid_argument("actions.size() != num_agents");
    }
    // Blue's burn and coast, then red's, as two calls of RV_LVLH2J2000 and rv_from_r0v0 each
    // would give; the satellites do not interact within a step, so both coasts run side by
    // side. All or nothing: a propagator failure (Kepler solver not converging) leaves the
    // environment exactly as it was.
    detail::stepPair(sat_states[0], sat_states[1], frames[0], frames[1], separation, actions[0],
                     actions[1], dv_max_per_step_blue, dv_max_per_step_red, timestep);
    // A running sum, not k * timestep: the step on which the time limit is reached follows it.
    current_time = current_time + timestep;
    ++step_count;
}

}  // namespace vyx
