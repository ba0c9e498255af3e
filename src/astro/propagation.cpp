// Two-body propagation with universal variables (Curtis, Orbital Mechanics for Engineering
// Students, sections 3.6-3.7, Algorithms 3.3 and 3.4).

#include <cmath>
#include <sstream>
#include <stdexcept>

#include "vyx/astro.hpp"

namespace vyx {

namespace {

// Newton stops once an update is no larger than this (km^1/2).
constexpr double kepler_U_tolerance = 1e-8;
// The solver throws once it has made this many updates.
constexpr int kepler_U_max_updates = 1001;

// x^3 by multiplication: std::pow costs more than the sine and cosine of the Newton update.
inline double cube(double x) { return x * x * x; }

// The Stumpff closed forms, from s = sqrt(|z|). Shared by stumpS/stumpC and by the
// propagator, which needs both at one z and so takes the square root once.
inline double stumpSPositive(double s, double sin_s) { return (s - sin_s) / cube(s); }
inline double stumpSNegative(double s) { return (std::sinh(s) - s) / cube(s); }
inline double stumpCPositive(double cos_s, double z) { return (1 - cos_s) / z; }
inline double stumpCNegative(double s, double z) { return -(std::cosh(s) - 1) / z; }

// sin s and cos s from one call: the Newton update is a serial chain, and one sincos is
// shorter than a sine followed by a cosine. Same values as std::sin and std::cos.
inline void sinCos(double s, double& sin_s, double& cos_s) {
#if defined(__GNUC__)
    __builtin_sincos(s, &sin_s, &cos_s);
#else
    sin_s = std::sin(s);
    cos_s = std::cos(s);
#endif
}

struct Stumpff {
    double S;
    double C;
};

// S(z) and C(z) from one square root and one sincos (or one sinh and cosh).
inline Stumpff stumpff(double z) {
    if (z > 0) {
        const double s = std::sqrt(z);
        double sin_s;
        double cos_s;
        sinCos(s, sin_s, cos_s);
        return {stumpSPositive(s, sin_s), stumpCPositive(cos_s, z)};
    }
    if (z < 0) {
        const double s = std::sqrt(-z);
        return {stumpSNegative(s), stumpCNegative(s, z)};
    }
    return {1.0 / 6.0, 0.5};
}

// One universal Kepler equation under Newton's method. kepler_U runs one; rv_from_r0v0_pair
// runs two side by side, so the update is written once for both.
struct KeplerNewton {
    KeplerNewton(double dt_, double r0_, double vr0, double alpha_)
        : dt(dt_), r0(r0_), alpha(alpha_), k(r0_ * vr0 / sqrt_mu), q(1 - alpha_ * r0_),
          // |alpha| keeps the sign of dt, so backward propagation starts on the right side.
          chi(std::fabs(alpha_) * sqrt_mu * dt_) {}

    // F(chi) = k chi^2 C + q chi^3 S + r0 chi - sqrt(mu) dt, and chi <- chi - F/F'.
    void update() {
        const double chi2 = chi * chi;
        const double z = alpha * chi2;
        const Stumpff sc = stumpff(z);
        const double F = k * chi2 * sc.C + q * cube(chi) * sc.S + r0 * chi - sqrt_mu * dt;
        const double dFdchi = k * chi * (1 - z * sc.S) + q * chi2 * sc.C + r0;
        ratio = F / dFdchi;
        chi = chi - ratio;
    }

    // A NaN ratio passes this test too and ends the iteration with a NaN chi.
    bool converged() const { return !(std::fabs(ratio) > kepler_U_tolerance); }

    double dt, r0, alpha, k, q, chi;
    double ratio = 0;
};

[[noreturn]] void throwNotConverged(double ratio) {
    std::ostringstream message;
    message << "Kepler solver failed to converge after " << kepler_U_max_updates
            << " iterations. Residual: " << ratio;
    throw std::runtime_error(message.str());
}

// Lagrange coefficients from chi, z = alpha chi^2 and the Stumpff values at z.
inline void lagrangeFG(double chi, double t, double r0, const Stumpff& sc, double& f, double& g) {
    f = 1 - (chi * chi / r0) * sc.C;
    g = t - inv_sqrt_mu * cube(chi) * sc.S;
}

inline void lagrangeFGDot(double chi, double z, double r, double r0, const Stumpff& sc,
                          double& fdot, double& gdot) {
    fdot = (sqrt_mu / r / r0) * (z * sc.S - 1) * chi;
    gdot = 1 - (chi * chi / r) * sc.C;
}

}  // namespace

// Closed forms for every nonzero z, however small: no switch to a series at some threshold.
// Zero and NaN fall through to the limits.
double stumpS(double z) {
    if (z > 0) {
        const double s = std::sqrt(z);
        return stumpSPositive(s, std::sin(s));
    }
    if (z < 0) {
        return stumpSNegative(std::sqrt(-z));
    }
    return 1.0 / 6.0;
}

double stumpC(double z) {
    if (z > 0) {
        return stumpCPositive(std::cos(std::sqrt(z)), z);
    }
    if (z < 0) {
        return stumpCNegative(std::sqrt(-z), z);
    }
    return 0.5;
}

double kepler_U(double dt, double r0, double vr0, double alpha) {
    KeplerNewton newton(dt, r0, vr0, alpha);
    for (int n = 1;; ++n) {
        newton.update();
        if (n == kepler_U_max_updates) throwNotConverged(newton.ratio);
        if (newton.converged()) return newton.chi;
    }
}

void f_and_g(double chi, double t, double r0, double alpha, double& f, double& g) {
    lagrangeFG(chi, t, r0, stumpff(alpha * (chi * chi)), f, g);
}

void fDot_and_gDot(double chi, double r, double r0, double alpha, double& fdot, double& gdot) {
    const double z = alpha * (chi * chi);
    lagrangeFGDot(chi, z, r, r0, stumpff(z), fdot, gdot);
}

namespace {

// The state before the solve: r0 = |R0|, vr0 = R0.V0 / r0, alpha = 2/r0 - |V0|^2/mu.
struct Start {
    Start(const Vector3d& R0, const Vector3d& V0) : r0(R0.norm()) {
        const double v0 = V0.norm();
        vr0 = R0.dot(V0) / r0;
        alpha = 2 / r0 - v0 * v0 / mu;
    }
    double r0, vr0, alpha;
};

// R = f R0 + g V0, then V = fdot R0 + gdot V0 at r = |R|, from the converged chi.
void lagrangeState(const Vector3d& R0, const Vector3d& V0, double t, const Start& start,
                   double chi, Vector3d& R, Vector3d& V) {
    // f, g and their rates share one z, so the Stumpff values are taken once for all four.
    const double z = start.alpha * (chi * chi);
    const Stumpff sc = stumpff(z);

    double f;
    double g;
    lagrangeFG(chi, t, start.r0, sc, f, g);
    R = f * R0 + g * V0;

    const double r = R.norm();
    double fdot;
    double gdot;
    lagrangeFGDot(chi, z, r, start.r0, sc, fdot, gdot);
    V = fdot * R0 + gdot * V0;
}

}  // namespace

void rv_from_r0v0(const Vector3d& R0, const Vector3d& V0, double t, Vector3d& R, Vector3d& V) {
    const Start start(R0, V0);
    const double chi = kepler_U(t, start.r0, start.vr0, start.alpha);
    lagrangeState(R0, V0, t, start, chi, R, V);
}

void rv_from_r0v0_pair(const Vector3d& R0a, const Vector3d& V0a, const Vector3d& R0b,
                       const Vector3d& V0b, double t, Vector3d& Ra, Vector3d& Va, Vector3d& Rb,
                       Vector3d& Vb) {
    const Start a(R0a, V0a);
    const Start b(R0b, V0b);
    KeplerNewton na(t, a.r0, a.vr0, a.alpha);
    KeplerNewton nb(t, b.r0, b.vr0, b.alpha);
    // kepler_U's loop for each, run in lockstep: each Newton update is a chain of sqrt,
    // sincos and divisions that leaves most of the CPU idle, and the other state's
    // independent chain fills it. A solve that has converged stops updating; the 1001st
    // update fails whatever its size, the first state's failure reported first.
    bool a_done = false;
    bool b_done = false;
    for (int n = 1; !(a_done && b_done); ++n) {
        if (!a_done) na.update();
        if (!b_done) nb.update();
        if (n == kepler_U_max_updates) {
            if (!a_done) throwNotConverged(na.ratio);
            throwNotConverged(nb.ratio);
        }
        a_done = a_done || na.converged();
        b_done = b_done || nb.converged();
    }
    lagrangeState(R0a, V0a, t, a, na.chi, Ra, Va);
    lagrangeState(R0b, V0b, t, b, nb.chi, Rb, Vb);
}

}  // namespace vyx
