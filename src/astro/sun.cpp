// Low-accuracy geometric Sun (Meeus, Astronomical Algorithms, 2nd ed., chapter 25, with
// the mean obliquity of eq. 22.2 truncated as there). Accurate to about 0.01 degree.

#include <cmath>

#include "vyx/astro.hpp"

namespace vyx {

namespace {

constexpr double jd_j2000 = 2451545.0;
constexpr double days_per_julian_century = 36525.0;
// 1.000001018 AU (the semi-major axis of the Earth's orbit) with 1 AU = 149597870.691 km.
constexpr double sun_semi_major_axis_km = 149598022.98163238;

double radians(double degrees) { return (pi * degrees) / 180.0; }

// Into [0, 360]: fmod keeps the dividend's sign, so negative remainders move up once.
double reduceDegrees(double degrees) {
    const double r = std::fmod(degrees, 360.0);
    return r < 0 ? r + 360.0 : r;
}

}  // namespace

void solar_position(double jd, Vector3d& sun) {
    const double T = (jd - jd_j2000) / days_per_julian_century;
    const double T2 = T * T;

    const double L0 = reduceDegrees(280.46646 + 36000.76983 * T + 0.0003032 * T2);
    const double M = reduceDegrees(357.52911 + 35999.05029 * T - 0.0001537 * T2);
    const double e = 0.016708634 - 0.000042037 * T - 0.0000001267 * T2;

    const double M_rad = radians(M);
    const double C = (1.914602 - 0.004817 * T - 0.000014 * T2) * std::sin(M_rad) +
                     (0.019993 - 0.000101 * T) * std::sin(M_rad + M_rad) +
                     0.000289 * std::sin(3 * M_rad);
    const double nu = M + C;
    const double R = sun_semi_major_axis_km * (1 - e * e) / (1 + e * std::cos(radians(nu)));

    const double eps = 23.439291 - 0.0130042 * T - 0.000000164 * T2 + 0.000000504 * std::pow(T, 3);
    const double lambda = L0 + C;

    const double lambda_rad = radians(lambda);
    const double eps_rad = radians(eps);
    sun = R * Vector3d(std::cos(lambda_rad), std::cos(eps_rad) * std::sin(lambda_rad),
                       std::sin(eps_rad) * std::sin(lambda_rad));
}

void solar_position(const TimePoint& t, Vector3d& sun) { solar_position(JulianDay(t), sun); }

}  // namespace vyx
