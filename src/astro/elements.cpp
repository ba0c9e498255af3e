// Classical orbital elements <-> state vectors (Curtis, Orbital Mechanics for Engineering
// Students, Algorithms 4.2 and 4.5) and Kepler's equation for the eccentric anomaly.

#include <algorithm>
#include <cmath>
#include <sstream>
#include <stdexcept>

#include <Eigen/Geometry>

#include "vyx/astro.hpp"

namespace vyx {

namespace {

// Below this, h, n and e count as zero and the circular / equatorial cases apply.
constexpr double rv2coe_eps = 1e-10;
// kepler_E gives up once it has made this many Newton updates.
constexpr int kepler_E_max_updates = 1000;

// Rounding can push a cosine a hair past +-1; acos would then return NaN.
double clampedAcos(double x) { return std::acos(std::clamp(x, -1.0, 1.0)); }

}  // namespace

void coe2rv(const Vector6d& elements, Vector3d& R, Vector3d& V) {
    const double a = elements(0);
    const double e = elements(1);
    const double incl = elements(2);
    const double raan = elements(3);
    const double argp = elements(4);
    const double theta = elements(5);

    // A hyperbola has a < 0 and 1 - e^2 < 0, so the product stays positive.
    const double h = std::sqrt((mu * a) * (1 - e * e));
    const double cos_theta = std::cos(theta);
    const double sin_theta = std::sin(theta);
    const double r = (h * h / mu) / (1 + e * cos_theta);
    const Vector3d r_perifocal(r * cos_theta, r * sin_theta, 0);
    const Vector3d v_perifocal = (mu / h) * Vector3d(-sin_theta, e + cos_theta, 0);

    // Perifocal to inertial: Rz(RAAN) Rx(i) Rz(argp), composed as quaternions.
    const Matrix3d Q = (Eigen::AngleAxisd(raan, Vector3d::UnitZ()) *
                        Eigen::AngleAxisd(incl, Vector3d::UnitX()) *
                        Eigen::AngleAxisd(argp, Vector3d::UnitZ()))
                           .toRotationMatrix();
    R = Q * r_perifocal;
    V = Q * v_perifocal;
}

void rv2coe(const Vector3d& R, const Vector3d& V, Vector6d& elements) {
    const double r = R.norm();
    const double v = V.norm();
    const double vr = R.dot(V) / r;

    const Vector3d H = R.cross(V);
    const double h = H.norm();
    const double incl = h > rv2coe_eps ? clampedAcos(H.z() / h) : 0.0;

    // Node line: k x H.
    const Vector3d N(-H.y(), H.x(), 0);
    const double n = N.norm();
    double raan = 0;
    if (n > rv2coe_eps) {
        raan = clampedAcos(N.x() / n);
        if (N.y() < 0) {
            raan = two_pi - raan;
        }
    }

    const Vector3d E = ((v * v - mu / r) * R - (r * vr) * V) * inv_mu;
    const double e = E.norm();

    // True anomaly measured from the eccentricity vector.
    const auto anomalyFromPerigee = [&]() {
        const double theta = clampedAcos(E.dot(R) / e / r);
        return vr < 0 ? two_pi - theta : theta;
    };

    double argp = 0;
    double theta = 0;
    if (n <= rv2coe_eps && e <= rv2coe_eps) {
        // Circular equatorial: no node, no perigee; theta is the true longitude.
        theta = std::atan2(R.y(), R.x());
        if (theta < 0) {
            theta += two_pi;
        }
    } else if (n <= rv2coe_eps) {
        // Equatorial: no node, so perigee is not located; theta from perigee.
        theta = anomalyFromPerigee();
    } else if (e <= rv2coe_eps) {
        // Circular inclined: theta is the argument of latitude, measured from the node.
        const double u = clampedAcos(N.dot(R) / n / r);
        theta = N.x() * R.y() - N.y() * R.x() >= 0 ? u : two_pi - u;
    } else {
        argp = clampedAcos(N.dot(E) / n / e);
        if (E.z() < 0) {
            argp = two_pi - argp;
        }
        theta = anomalyFromPerigee();
    }

    const double a = (h * h / mu) / (1 - e * e);
    elements << a, e, incl, raan, argp, theta;
}

double kepler_E(double e, double M, double tolerance) {
    double E = M < pi ? M + e / 2 : M - e / 2;
    double ratio = 1;
    int updates = 0;
    while (std::fabs(ratio) > tolerance) {
        // Newton converges in a handful of steps for 0 <= e < 1; a loop still running here
        // has e >= 1 or a tolerance it cannot reach, and would otherwise never end.
        if (updates == kepler_E_max_updates) {
            std::ostringstream message;
            message << "Kepler equation solver failed to converge after " << updates
                    << " iterations. Residual: " << ratio;
            throw std::runtime_error(message.str());
        }
        ratio = (E - e * std::sin(E) - M) / (1 - e * std::cos(E));
        E = E - ratio;
        ++updates;
    }
    return E;
}

}  // namespace vyx
