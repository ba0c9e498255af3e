// Observations: per agent its own state, the opponent in its LVLH frame and the Sun angle.

#include <chrono>
#include <cmath>
#include <cstdint>

#include "vyx/astro.hpp"
#include "vyx/environment.hpp"

namespace vyx {

void Duelsphere::getObservations(std::vector<VectorXd>& observations) const {
    // Entries that already have 12 elements keep their storage: a caller that keeps its
    // container pays no allocation after the first call.
    observations.resize(num_agents);

    // The Sun is taken at the episode epoch plus the whole seconds elapsed (truncated toward
    // zero), once per call for both agents.
    using std::chrono::milliseconds;
    using std::chrono::seconds;
    const std::int64_t elapsed_s = static_cast<std::int64_t>(std::trunc(current_time));
    const std::int64_t epoch_ms = start_time.time_since_epoch().count() + elapsed_s * 1000;
    const TimePoint epoch{seconds(epoch_ms / 1000)};
    Vector3d sun;
    solar_position(JulianDay(epoch), sun);

    for (int i = 0; i < num_agents; ++i) {
        const SatState& self = sat_states[i];
        const SatState& other = sat_states[1 - i];
        VectorXd& obs = observations[i];
        obs.resize(getObsSize(i));

        obs.segment<3>(0) = self.r_j2000;
        obs.segment<3>(3) = self.v_j2000;

        Vector3d rho;
        Vector3d rho_dot;
        RV_J20002LVLH(self.r_j2000, self.v_j2000, other.r_j2000, other.v_j2000, rho, rho_dot);
        obs.segment<3>(6) = rho;

        // Angle between the local vertical and the line of sight to the Sun.
        const Vector3d& r = self.r_j2000;
        const Vector3d u = sun - r;
        double c = r.dot(u) / (r.norm() * u.norm());
        if (c < -1.0) {
            c = -1.0;
        } else if (c > 1.0) {
            c = 1.0;
        }
        obs[9] = std::acos(c);

        // Reserved; kept at a defined value.
        obs[10] = 0.0;
        obs[11] = 0.0;
    }
}

}  // namespace vyx
