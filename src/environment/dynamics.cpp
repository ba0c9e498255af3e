// One game step: a capped impulse per satellite in its own LVLH frame, then one timestep of
// two-body coast.

#include <cstddef>
#include <stdexcept>

#include "game.hpp"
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
    // All or nothing: a propagator failure (Kepler solver not converging) leaves the
    // environment exactly as it was.
    detail::advance(*params, state, actions[0], actions[1]);
}

}  // namespace vyx
