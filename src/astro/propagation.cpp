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
inline double stumpSPositive(double s) { return (s - std::sin(s)) / cube(s); }
inline double stumpSNegative(double s) { return (std::sinh(s) - s) / cube(s); }
inline double stumpCPositive(double s, double z) { return (1 - std::cos(s)) / z; }
inline double stumpCNegative(double s, double z) { return -(std::cosh(s) - 1) / z; }

struct Stumpff {
    double S;
    double C;
};

inline Stumpff stumpff(double z) {
    if (z > 0) {
        const double s = std::sqrt(z);
        return {stumpSPositive(s), stumpCPositive(s, z)};
    }
    if (z < 0) {
        const double s = std::sqrt(-z);
        return {stumpSNegative(s), stumpCNegative(s, z)};
    }
    return {1.0 / 6.0, 0.5};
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
        return stumpSPositive(std::sqrt(z));
    }
    if (z < 0) {
        return stumpSNegative(std::sqrt(-z));
    }
    return 1.0 / 6.0;
}

double stumpC(double z) {
    if (z > 0) {
        return stumpCPositive(std::sqrt(z), z);
    }
    if (z < 0) {
        return stumpCNegative(std::sqrt(-z), z);
    }
    return 0.5;
}

double kepler_U(double dt, double r0, double vr0, double alpha) {
    const double k = r0 * vr0 / sqrt_mu;
    const double q = 1 - alpha * r0;
    // |alpha| keeps the sign of dt, so backward propagation starts on the right side.
    double chi = std::fabs(alpha) * sqrt_mu * dt;
    double ratio = 0;
    for (int n = 1;; ++n) {
        const double chi2 = chi * chi;
        const double z = alpha * chi2;
        const Stumpff sc = stumpff(z);
        const double F =
            k * chi2 * sc.C + q * cube(chi) * sc.S + r0 * chi - sqrt_mu * dt;
        const double dFdchi = k * chi * (1 - z * sc.S) + q * chi2 * sc.C + r0;
        ratio = F / dFdchi;
        chi = chi - ratio;
        if (n == kepler_U_max_updates) {
            break;
        }
        // A NaN ratio fails this test too and ends the iteration with a NaN chi.
        if (!(std::fabs(ratio) > kepler_U_tolerance)) {
            return chi;
        }
    }
    std::ostringstream message;
    message << "Kepler solver failed to converge after " << kepler_U_max_updates
            << " iterations. Residual: " << ratio;
    throw std::runtime_error(message.str());
}

void f_and_g(double chi, double t, double r0, double alpha, double& f, double& g) {
    lagrangeFG(chi, t, r0, stumpff(alpha * (chi * chi)), f, g);
}

void fDot_and_gDot(double chi, double r, double r0, double alpha, double& fdot, double& gdot) {
    const double z = alpha * (chi * chi);
    lagrangeFGDot(chi, z, r, r0, stumpff(z), fdot, gdot);
}

void rv_from_r0v0(const Vector3d& R0, const Vector3d& V0, double t, Vector3d& R, Vector3d& V) {
    const double r0 = R0.norm();
    const double v0 = V0.norm();
    const double vr0 = R0.dot(V0) / r0;
    const double alpha = 2 / r0 - v0 * v0 / mu;

    const double chi = kepler_U(t, r0, vr0, alpha);

    // f, g and their rates share one z, so the Stumpff values are taken once for all four.
    const double z = alpha * (chi * chi);
    const Stumpff sc = stumpff(z);

    double f;
    double g;
    lagrangeFG(chi, t, r0, sc, f, g);
    R = f * R0 + g * V0;

    const double r = R.norm();
    double fdot;
    double gdot;
    lagrangeFGDot(chi, z, r, r0, sc, fdot, gdot);
    V = fdot * R0 + gdot * V0;
}

}  // namespace vyx
