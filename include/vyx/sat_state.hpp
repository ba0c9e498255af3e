#pragma once
// Shared record of one satellite and the agent conventions every per-agent list follows.

#include <Eigen/Core>

namespace vyx {

using Eigen::Matrix3d;
using Eigen::Vector3d;
using Eigen::VectorXd;

// Number of agents in the game: index 0 is blue ("blue_sat"), index 1 is red ("red_sat").
constexpr int num_agents = 2;
// The agents' names, in agent order: the keys of every state map.
constexpr const char* agent_keys[num_agents] = {"blue_sat", "red_sat"};

struct SatState {
    Vector3d r_j2000 = Vector3d::Zero();  // position, km, inertial J2000
    Vector3d v_j2000 = Vector3d::Zero();  // velocity, km/s, inertial J2000
    double dv_remain = 0.0;               // remaining delta-v budget, km/s
    bool is_alive = false;
};

}  // namespace vyx
