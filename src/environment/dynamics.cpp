// One game step: a capped impulse per satellite in its own LVLH frame, then one timestep of
// two-body coast.

#include <algorithm>
#include <array>
#include <cmath>
#include <stdexcept>

#include "vyx/astro.hpp"
#include "vyx/environment.hpp"

namespace vyx {

namespace {

// Requests shorter than this are treated as no burn at all.
constexpr double min_impulse = 1e-12;

double norm3(const Vector3d& a) { return std::sqrt(a[0] * a[0] + a[1] * a[1] + a[2] * a[2]); }

// Burn, budget charge and coast of one satellite, in place on a caller-owned copy.
void stepSatellite(SatState& s, const Vector3d& request, double cap, double timestep) {
    Vector3d dv = Vector3d::Zero();
    if (s.dv_remain > 0.0) {
        const double n = norm3(request);
        if (!(n < min_impulse)) {
            const double limit = std::min(s.dv_remain, cap);
            if (n > limit) {
                for (int k = 0; k < 3; ++k) dv[k] = request[k] / n * limit;
            } else {
                dv = request;
            }
        }
    }

    // The impulse is a relative velocity at zero offset in the satellite's own frame.
    Vector3d r_burn;
    Vector3d v_burn;
    RV_LVLH2J2000(s.r_j2000, s.v_j2000, Vector3d::Zero(), dv, r_burn, v_burn);
    s.v_j2000 = v_burn;
    s.dv_remain = s.dv_remain - norm3(dv);

    Vector3d r_next;
    Vector3d v_next;
    rv_from_r0v0(s.r_j2000, s.v_j2000, timestep, r_next, v_next);
    s.r_j2000 = r_next;
    s.v_j2000 = v_next;
}

}  // namespace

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
    // Both satellites are stepped on copies and committed together, so a propagator failure
    // (Kepler solver not converging) leaves the environment exactly as it was.
    std::array<SatState, num_agents> next{sat_states[0], sat_states[1]};
    stepSatellite(next[0], actions[0], dv_max_per_step_blue, timestep);
    stepSatellite(next[1], actions[1], dv_max_per_step_red, timestep);

    sat_states[0] = next[0];
    sat_states[1] = next[1];
    // A running sum, not k * timestep: the step on which the time limit is reached follows it.
    current_time = current_time + timestep;
}

}  // namespace vyx
