// Observations: per agent its own state, the opponent in its LVLH frame and the Sun angle.

#include "game.hpp"
#include "vyx/environment.hpp"

namespace vyx {

void Duelsphere::getObservations(std::vector<VectorXd>& observations) const {
    // Entries that already have 12 elements keep their storage: a caller that keeps its
    // container pays no allocation after the first call.
    observations.resize(num_agents);
    for (int i = 0; i < num_agents; ++i) observations[i].resize(getObsSize(i));
    detail::observe(*params, state, observations[0].data(), observations[1].data());
}

}  // namespace vyx
