// Observations: per agent its own state, the opponent in its LVLH frame and the Sun angle.

#include "kernels.hpp"
#include "vyx/environment.hpp"

namespace vyx {

void Duelsphere::getObservations(std::vector<VectorXd>& observations) const {
    // Entries that already have 12 elements keep their storage: a caller that keeps its
    // container pays no allocation after the first call.
    observations.resize(num_agents);

    // The Sun at the episode epoch plus the whole seconds elapsed, once per call for both
    // agents, looked up in the table of this episode's steps.
    Vector3d sun;
    sun_table->sun(step_count, current_time, sun);

    for (int i = 0; i < num_agents; ++i) {
        VectorXd& obs = observations[i];
        obs.resize(getObsSize(i));
        detail::observeRow(sat_states[i], frames[i], sat_states[1 - i].r_j2000, sun, obs.data());
    }
}

}  // namespace vyx
