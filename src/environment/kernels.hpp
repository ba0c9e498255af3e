#pragma once
// The arithmetic of a game step, shared by Duelsphere and DuelsphereBatch.
//
// Every result is bit for bit what the plain rules give: each function performs the same
// floating-point operations in the same order as the composition of the public functions
// it stands for (shown beside it). What changes is only which intermediate results are kept
// for later (the LVLH frame and |r| of a state, the separation) and which are never computed
// because nothing reads them (the relative velocity of an observation, the position output
// of the burn's frame change). tests/cpp/step_equivalence_test.cpp holds them to that.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include <Eigen/Geometry>

#include "vyx/astro.hpp"
#include "vyx/environment.hpp"
#include "vyx/settings.hpp"

namespace vyx::detail {

// Requests shorter than this are treated as no burn at all (km/s).
constexpr double min_impulse = 1e-12;
// Red is out of fuel once its budget is this close to zero: a saturating burn leaves a
// rounding residue of either sign rather than an exact zero.
constexpr double fuel_out_threshold = 1e-12;

inline double norm3(const Vector3d& a) {
    return std::sqrt(a[0] * a[0] + a[1] * a[1] + a[2] * a[2]);
}

// DCM_J2000_to_LVLH(r, v) with |r| and r x v kept: x = r/|r|, z = (r x v)/|r x v|, y = z x x,
// a zero vector staying zero.
inline void lvlhFrame(const Vector3d& r, const Vector3d& v, LvlhFrame& frame) {
    frame.r_norm = r.norm();
    const Vector3d x = frame.r_norm > 0 ? Vector3d(r / frame.r_norm) : r;
    frame.h = r.cross(v);
    const double h_norm = frame.h.norm();
    const Vector3d z = h_norm > 0 ? Vector3d(frame.h / h_norm) : frame.h;
    const Vector3d y = z.cross(x);
    frame.to_lvlh.row(0) = x.transpose();
    frame.to_lvlh.row(1) = y.transpose();
    frame.to_lvlh.row(2) = z.transpose();
}

// The capped impulse of one satellite, applied to its velocity and charged to its budget.
// Plain form: RV_LVLH2J2000(r, v, 0, dv, r_burn, v_burn); v = v_burn. The frame comes from
// the state (built when the state was made) and r_burn, which nobody reads, is skipped.
inline void burn(SatState& s, const LvlhFrame& frame, const Vector3d& request, double cap) {
    Vector3d dv = Vector3d::Zero();
    if (s.dv_remain > 0.0) {
        const double n = norm3(request);
        if (!(n < min_impulse)) {
            const double limit = std::min(s.dv_remain, cap);
            if (n > limit && std::isinf(n) && std::isfinite(request[0]) &&
                std::isfinite(request[1]) && std::isfinite(request[2])) {
                // A finite request whose length overflows: its direction, from the request
                // scaled down by its largest component, at the limit.
                const double m = std::max({std::abs(request[0]), std::abs(request[1]),
                                           std::abs(request[2])});
                const Vector3d u(request[0] / m, request[1] / m, request[2] / m);
                const double u_norm = norm3(u);
                for (int k = 0; k < 3; ++k) dv[k] = u[k] / u_norm * limit;
            } else if (n > limit) {
                for (int k = 0; k < 3; ++k) dv[k] = request[k] / n * limit;
            } else {
                dv = request;
            }
        }
    }
    // v_d = (Mt dv + v) + omega x dr with dr = Mt 0 and omega = (r x v)/|r|^2. The last term
    // is a signed zero (NaN for a degenerate frame) and still decides the sign of a zero
    // component, so it stays.
    const Matrix3d Mt = frame.to_lvlh.transpose();
    const Vector3d zero = Vector3d::Zero();
    const Vector3d dr = Mt * zero;
    const Vector3d omega = frame.h / (frame.r_norm * frame.r_norm);
    const Vector3d v_burn = (Mt * dv + s.v_j2000) + omega.cross(dr);
    s.v_j2000 = v_burn;
    s.dv_remain = s.dv_remain - norm3(dv);
}

inline bool allFinite(const Vector3d& a) {
    return std::isfinite(a[0]) && std::isfinite(a[1]) && std::isfinite(a[2]);
}

// What a propagation that gave a non-finite state throws when it is refused.
constexpr const char* non_finite_message = "propagation gave a non-finite state of ";

// One step of both satellites, all or nothing: the two burns, then the two coasts side by
// side (rv_from_r0v0_pair; if it throws nothing has changed), then the frames of the new
// states and their separation |r_blue - r_red|. With refuse_non_finite, a new position,
// velocity or budget that is not finite (the solver stops on a NaN update as if converged)
// throws std::runtime_error before anything has changed; without, it is kept.
inline void stepPair(SatState& blue, SatState& red, LvlhFrame& blue_frame, LvlhFrame& red_frame,
                     double& separation, const Vector3d& blue_request,
                     const Vector3d& red_request, double blue_cap, double red_cap,
                     double timestep, bool refuse_non_finite = false) {
    SatState b = blue;
    SatState r = red;
    burn(b, blue_frame, blue_request, blue_cap);
    burn(r, red_frame, red_request, red_cap);
    Vector3d rb, vb, rr, vr;
    rv_from_r0v0_pair(b.r_j2000, b.v_j2000, r.r_j2000, r.v_j2000, timestep, rb, vb, rr, vr);
    if (refuse_non_finite) {
        const bool blue_ok = allFinite(rb) && allFinite(vb) && std::isfinite(b.dv_remain);
        const bool red_ok = allFinite(rr) && allFinite(vr) && std::isfinite(r.dv_remain);
        if (!(blue_ok && red_ok)) {
            throw std::runtime_error(std::string(non_finite_message) + agent_keys[blue_ok ? 1 : 0]);
        }
    }
    blue.r_j2000 = rb;
    blue.v_j2000 = vb;
    blue.dv_remain = b.dv_remain;
    red.r_j2000 = rr;
    red.v_j2000 = vr;
    red.dv_remain = r.dv_remain;
    lvlhFrame(blue.r_j2000, blue.v_j2000, blue_frame);
    lvlhFrame(red.r_j2000, red.v_j2000, red_frame);
    separation = (blue.r_j2000 - red.r_j2000).norm();
}

// Capture and fuel-out rules on a known separation; they only ever clear is_alive.
inline void checkAlive(SatState& blue, SatState& red, double separation,
                       double capture_distance) {
    if (capture_distance > separation) blue.is_alive = false;
    if (std::abs(red.dv_remain) < fuel_out_threshold) red.is_alive = false;
}

// Red's reward: 0 + formation (0) + distance + capture + fuel + time, summed in that order.
// The separation is |r_red - r_blue|, equal bit for bit to |r_blue - r_red|.
struct RewardWeights {
    double capture_distance;
    double phase_dist;
    double capture;
    double fuel;
    double time;
    double red_cap;  // dv_max_per_step_red
};

inline double redReward(const RewardWeights& w, double separation, double red_dv_remain,
                        const Vector3d& red_action) {
    double reward = 0.0;
    reward += 0.0;
    reward += (separation - w.capture_distance) * (-w.phase_dist) / w.capture_distance;
    reward += w.capture_distance > separation ? w.capture : 0.0;
    reward += w.fuel * std::min(w.red_cap, std::min(red_dv_remain, norm3(red_action)));
    reward += w.time;
    return reward;
}

// One observation row (12 values) of `self` against the other satellite at other_r.
// Plain form: RV_J20002LVLH(self, other) for rho, whose relative velocity (a second matrix
// product, the frame rate and a cross product) the observation drops; |r| of the Sun angle
// is the frame's.
inline void observeRow(const SatState& self, const LvlhFrame& frame, const Vector3d& other_r,
                       const Vector3d& sun, double* row) {
    const Vector3d& r = self.r_j2000;
    const Vector3d dr = other_r - r;
    const Vector3d rho = frame.to_lvlh * dr;
    const Vector3d u = sun - r;
    double c = r.dot(u) / (frame.r_norm * u.norm());
    if (c < -1.0) {
        c = -1.0;
    } else if (c > 1.0) {
        c = 1.0;
    }
    row[0] = r[0];
    row[1] = r[1];
    row[2] = r[2];
    row[3] = self.v_j2000[0];
    row[4] = self.v_j2000[1];
    row[5] = self.v_j2000[2];
    row[6] = rho[0];
    row[7] = rho[1];
    row[8] = rho[2];
    row[9] = std::acos(c);
    // Reserved; kept at a defined value.
    row[10] = 0.0;
    row[11] = 0.0;
}

// The Sun (km, J2000) at the episode epoch start_ms plus the whole seconds of current_time,
// truncated toward zero.
void sunAt(std::int64_t start_ms, double current_time, Vector3d& sun);

// The Sun at every step of an episode, computed once. The clock of an episode is the same
// running sum of timestep from 0 in every episode and the epoch never moves, so step k of
// any episode sees the same Sun; an entry is used only when its whole second is the one
// asked for, so a lookup can never give anything sunAt would not.
class SunTable {
public:
    // Entries for the steps up to the first one at or past terminal_time, at most max_steps.
    SunTable(std::int64_t start_ms, double timestep, double terminal_time);

    void sun(std::int64_t step, double current_time, Vector3d& out) const {
        const std::int64_t second = static_cast<std::int64_t>(std::trunc(current_time));
        if (step >= 0 && static_cast<std::size_t>(step) < entries.size() &&
            entries[step].second == second) {
            out = entries[step].sun;
        } else {
            sunAt(start_ms, current_time, out);
        }
    }

    static constexpr int max_steps = 16384;

private:
    struct Entry {
        std::int64_t second;
        Vector3d sun;
    };
    std::int64_t start_ms;
    std::vector<Entry> entries;
};

// The base orbit [sma, ecc, incl, RAAN, argp, TA], read strictly in the order TA, argp,
// RAAN, incl, ecc, sma, and checked with validate's rules (std::invalid_argument).
inline Vector6d readBaseOrbit(const VYXSettings& settings) {
    const float ta_base = settings.getFloat("TA_base", true);
    const float w_base = settings.getFloat("w_base", true);
    const float ra_base = settings.getFloat("RA_base", true);
    const float incl_base = settings.getFloat("incl_base", true);
    const float ecc_base = settings.getFloat("ecc_base", true);
    const float sma_base = settings.getFloat("sma_base", true);
    validateBaseOrbit(sma_base, ecc_base, incl_base, ra_base, w_base, ta_base);
    Vector6d base;
    base << sma_base, ecc_base, incl_base, ra_base, w_base, ta_base;
    return base;
}

// The settings an episode start draws from.
struct EpisodeDraws {
    Vector6d base;  // sma, ecc, incl, RAAN, argp, TA (TA is drawn again for both)
    UniformRealDraw sma_perturb;
    UniformRealDraw anomaly;
    UniformRealDraw offset;
    UniformBitDraw side;
    double dv_init_blue;
    double dv_init_red;
};

// A random episode start: 9 generator outputs, in the order blue's axis, blue's anomaly,
// red's side, red's offset, red's axis.
inline void drawEpisode(std::mt19937& rng, const EpisodeDraws& d, SatState& blue,
                        SatState& red) {
    const double sma_base = d.base[0];
    Vector6d eb = d.base;
    eb[0] = d.sma_perturb(rng) + sma_base;
    eb[5] = d.anomaly(rng);
    coe2rv(eb, blue.r_j2000, blue.v_j2000);

    // Red: same orbit plane and shape, its own semi-major axis, leading or trailing blue by
    // an arc of about `offset` km.
    Vector6d er = d.base;
    const int side = d.side(rng);
    const double offset = d.offset(rng);
    er[0] = d.sma_perturb(rng) + sma_base;
    const double s = side == 1 ? 1.0 : -1.0;
    er[5] = (s * offset) / er[0] + eb[5];
    coe2rv(er, red.r_j2000, red.v_j2000);

    blue.dv_remain = d.dv_init_blue;
    blue.is_alive = true;
    red.is_alive = true;
    red.dv_remain = d.dv_init_red;
}

}  // namespace vyx::detail
