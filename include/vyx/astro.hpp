#pragma once
// Astrodynamics: two-body propagation with universal variables, classical orbital elements,
// LVLH frames, time scales and a low-precision solar ephemeris. Units are km, km/s, s and
// radians; vectors are inertial J2000 unless stated. Every function is pure and thread-safe.

#include <chrono>

#include <Eigen/Core>
#include <Eigen/Geometry>  // cross products for callers of these functions

namespace vyx {

using Eigen::Matrix3d;
using Eigen::Vector3d;
using Vector6d = Eigen::Matrix<double, 6, 1>;

// Earth's gravitational parameter, km^3/s^2.
constexpr double mu = 398600.4418;
// sqrt(mu) and 1/sqrt(mu), the nearest doubles to the exact values.
constexpr double sqrt_mu = 631.3481145928923;
constexpr double inv_sqrt_mu = 0.0015839122298556682;
// 1/mu, the nearest double.
constexpr double inv_mu = 2.5087779518863545e-06;
// pi and 2*pi as the nearest doubles.
constexpr double pi = 3.141592653589793;
constexpr double two_pi = 6.283185307179586;

// Whole-second UTC time point counted from the Unix epoch.
using TimePoint = std::chrono::time_point<std::chrono::system_clock, std::chrono::seconds>;

// --- Two-body propagation (Curtis, Orbital Mechanics for Engineering Students, ch. 3) ---

// Stumpff functions S(z) and C(z), closed forms for every nonzero z; 1/6 and 1/2 otherwise.
double stumpS(double z);
double stumpC(double z);

// Universal anomaly chi (km^1/2) after dt seconds from radius r0 (km), radial velocity vr0
// (km/s), alpha = 1/a (1/km). Newton stops at an update <= 1e-8; throws std::runtime_error
// ("Kepler solver failed to converge after 1001 iterations. Residual: <last update>") once
// 1001 updates have been made, e.g. over very many revolutions, where chi's rounding
// exceeds 1e-8.
double kepler_U(double dt, double r0, double vr0, double alpha);

// Lagrange coefficients f, g (s) at universal anomaly chi after t seconds.
void f_and_g(double chi, double t, double r0, double alpha, double& f, double& g);

// Time derivatives fdot (1/s) and gdot at radius r (km).
void fDot_and_gDot(double chi, double r, double r0, double alpha, double& fdot, double& gdot);

// State (R, V) t seconds after (R0, V0); t may be negative. Outputs must not alias inputs.
// Propagates kepler_U's std::runtime_error, writing neither output then.
void rv_from_r0v0(const Vector3d& R0, const Vector3d& V0, double t, Vector3d& R, Vector3d& V);

// Two states a and b, each t seconds on: bit for bit two rv_from_r0v0 calls, with the two
// Newton iterations run side by side so that their dependency chains overlap. On a solver
// failure throws the error a's call would (else b's) and writes no output.
void rv_from_r0v0_pair(const Vector3d& R0a, const Vector3d& V0a, const Vector3d& R0b,
                       const Vector3d& V0b, double t, Vector3d& Ra, Vector3d& Va, Vector3d& Rb,
                       Vector3d& Vb);

// --- Classical orbital elements: [a (km), e, i, RAAN, argp, true anomaly] (rad) ---

// State from elements; Q = Rz(RAAN) Rx(i) Rz(argp) takes perifocal to inertial axes.
void coe2rv(const Vector6d& elements, Vector3d& R, Vector3d& V);

// Elements from a state, with the circular and equatorial special cases (threshold 1e-10).
void rv2coe(const Vector3d& R, const Vector3d& V, Vector6d& elements);

// Eccentric anomaly E (rad) solving M = E - e sin E by Newton's method, until an update is
// no larger than `tolerance`. Meant for 0 <= e < 1 and a tolerance above rounding; if 1000
// updates do not meet the tolerance (e >= 1, tolerance <= 0) it throws std::runtime_error
// ("Kepler equation solver failed to converge after 1000 iterations. Residual: <last
// update>") rather than looping forever.
double kepler_E(double e, double M, double tolerance);

// --- LVLH frame of a chief (x radial out, z along r x v, y = z x x) ---

void DCM_J2000_to_LVLH(const Vector3d& r, const Vector3d& v, Matrix3d& M);
void DCM_LVLH_to_J2000(const Vector3d& r, const Vector3d& v, Matrix3d& M);

// Deputy state relative to the chief, in the chief's rotating LVLH frame (km, km/s).
void RV_J20002LVLH(const Vector3d& r_c, const Vector3d& v_c, const Vector3d& r_d,
                   const Vector3d& v_d, Vector3d& rho, Vector3d& rho_dot);

// Inverse of RV_J20002LVLH: the deputy's inertial state. Outputs must not alias inputs.
void RV_LVLH2J2000(const Vector3d& r_c, const Vector3d& v_c, const Vector3d& rho,
                   const Vector3d& rho_dot, Vector3d& r_d, Vector3d& v_d);

// --- Time scales (days) and the Sun (Meeus, Astronomical Algorithms, low accuracy) ---

double JulianDay(const TimePoint& t);
double JulianDay_Modified(const TimePoint& t);
// TT - UTC is taken as the fixed 69.184 s; works on JD or MJD.
double UTC_TT(double utc_days);
double TT_UTC(double tt_days);
// Time point of an MJD, rounded to the nearest second (halves away from zero).
void MJD_UTC(double mjd, TimePoint& t);

// Geocentric Sun position (km, equatorial axes, mean obliquity of date).
void solar_position(double jd, Vector3d& sun);
void solar_position(const TimePoint& t, Vector3d& sun);

}  // namespace vyx
