// Astrodynamics: textbook worked examples, round trips and physical invariants.
//
// Sources cited in case names:
//   Curtis  H. D. Curtis, Orbital Mechanics for Engineering Students (3rd ed.). Its worked
//           examples use mu = 398600 km^3/s^2; ours is 398600.4418, which moves some printed
//           digits (noted where it matters).
//   Meeus   J. Meeus, Astronomical Algorithms (2nd ed.).

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <string>
#include <utility>

#include <Eigen/Geometry>
#include <gtest/gtest.h>

#include "vyx/astro.hpp"

using vyx::Matrix3d;
using vyx::TimePoint;
using vyx::Vector3d;
using vyx::Vector6d;

namespace {

constexpr double pi = 3.141592653589793;
constexpr double two_pi = 2 * pi;
constexpr double au_km = 149597870.691;

double rad(double degrees) { return degrees * pi / 180; }
double deg(double radians) { return radians * 180 / pi; }

Vector6d elements(double a, double e, double i, double raan, double argp, double theta) {
    Vector6d el;
    el << a, e, i, raan, argp, theta;
    return el;
}

// Angle difference folded into [0, pi], so 0 and 2*pi compare equal.
double angleGap(double x, double y) {
    const double d = std::fmod(std::fabs(x - y), two_pi);
    return std::min(d, two_pi - d);
}

double energy(const Vector3d& R, const Vector3d& V) {
    return V.squaredNorm() / 2 - vyx::mu / R.norm();
}

// Expects `call` to throw std::runtime_error and returns its message.
template <class Call>
std::string runtimeErrorOf(Call&& call) {
    try {
        call();
    } catch (const std::runtime_error& e) {
        return e.what();
    }
    ADD_FAILURE() << "no std::runtime_error";
    return "";
}

}  // namespace

// --- Stumpff functions ---

TEST(Stumpff, LimitsAtZeroAndNaN) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    for (double z : {0.0, -0.0, nan}) {
        SCOPED_TRACE(z);
        EXPECT_EQ(vyx::stumpS(z), 1.0 / 6.0);
        EXPECT_EQ(vyx::stumpC(z), 0.5);
    }
}

TEST(Stumpff, ClosedFormsAgreeWithTheSeries) {
    // S(z) = sum (-z)^k / (2k+3)!, C(z) = sum (-z)^k / (2k+2)!.
    for (double z : {-50.0, -4.0, -0.5, -1e-2, 1e-2, 0.5, 4.0, 4 * pi * pi, 50.0}) {
        SCOPED_TRACE(z);
        double S = 0;
        double C = 0;
        double term = 0.5;  // (-z)^k / (2k+2)!
        for (int k = 0; k < 60; ++k) {
            if (k > 0) {
                term *= -z / ((2 * k + 1) * (2 * k + 2));
            }
            C += term;
            S += term / (2 * k + 3);
        }
        EXPECT_NEAR(vyx::stumpS(z), S, 1e-12 * std::max(1.0, std::fabs(S)));
        EXPECT_NEAR(vyx::stumpC(z), C, 1e-12 * std::max(1.0, std::fabs(C)));
    }
}

TEST(Stumpff, TinyArgumentsStillTakeTheClosedForm) {
    // No series near zero: the closed forms cancel to exactly 0 here, far from 1/6 and 1/2.
    for (double z : {1e-20, -1e-20}) {
        SCOPED_TRACE(z);
        EXPECT_EQ(vyx::stumpS(z), 0.0);
        EXPECT_EQ(vyx::stumpC(z), 0.0);
    }
}

// --- Universal Kepler equation ---

TEST(KeplerU, Curtis_Example_3_6_UniversalAnomalyAfterOneHour) {
    // r0 = 10000 km, v0 = 10 km/s, theta0 = 30 deg: vr0 = 3.0752 km/s, alpha = -5.0878e-5 /km.
    EXPECT_NEAR(vyx::kepler_U(3600, 10000, 3.0752, -5.0878e-5), 128.5, 0.05);
}

TEST(KeplerU, ParabolaStartsFromZeroWithFirstUpdateSqrtMuDtOverR0) {
    // An interval so short that the first Newton update already meets the tolerance.
    const double r0 = 7000;
    const double dt = 1e-9;
    EXPECT_EQ(vyx::kepler_U(dt, r0, 0, 0), vyx::sqrt_mu * dt / r0);
    EXPECT_EQ(vyx::kepler_U(-dt, r0, 0, 0), -vyx::sqrt_mu * dt / r0);
}

TEST(KeplerU, GivesUpAfterThe1001stUpdate) {
    // With alpha = 0, vr0 = 0 and r0 = -1/3 the equation is the cubic (x^3 - 2x + 2)/6, on
    // which Newton from 0 falls into the cycle 0, 1, 0, 1, ...; update 1001 goes 0 -> 1.
    EXPECT_EQ(runtimeErrorOf([] { vyx::kepler_U(-1 / (3 * vyx::sqrt_mu), -1.0 / 3, 0, 0); }),
              "Kepler solver failed to converge after 1001 iterations. Residual: -1");

    // A real orbit meets this too: after 32 years (1.7e5 revolutions) chi is ~9e7 km^1/2,
    // whose spacing between doubles (1.5e-8) exceeds the 1e-8 tolerance. Neither output is
    // written then.
    Vector3d R0;
    Vector3d V0;
    vyx::coe2rv(elements(7000, 0.3, 0.5, 0, 0, 2), R0, V0);
    const Vector3d untouched(1, 2, 3);
    Vector3d R = untouched;
    Vector3d V = untouched;
    const std::string message = runtimeErrorOf([&] { vyx::rv_from_r0v0(R0, V0, 1e9, R, V); });
    EXPECT_EQ(message.rfind("Kepler solver failed to converge after 1001 iterations. Residual: ", 0),
              0u)
        << message;
    EXPECT_EQ(R, untouched);
    EXPECT_EQ(V, untouched);
}

// --- State propagation ---

TEST(Propagation, ZeroIntervalReturnsTheInitialStateExactly) {
    const Vector6d cases[] = {elements(8000, 0.2, 0.4, 1, 2, 3),
                              elements(-20000, 1.5, 2.5, 4, 5, 0.5)};
    for (const Vector6d& el : cases) {
        SCOPED_TRACE(el.transpose());
        Vector3d R0;
        Vector3d V0;
        vyx::coe2rv(el, R0, V0);
        Vector3d R;
        Vector3d V;
        vyx::rv_from_r0v0(R0, V0, 0, R, V);
        EXPECT_EQ(R, R0);
        EXPECT_EQ(V, V0);
    }
}

TEST(Propagation, Curtis_Example_3_7_StateAfterOneHour) {
    const Vector3d R0(7000, -12124, 0);
    const Vector3d V0(2.6679, 4.6210, 0);
    Vector3d R;
    Vector3d V;
    vyx::rv_from_r0v0(R0, V0, 3600, R, V);
    // Printed: r = (-3297.8, 7413.4, 0) km, v = (-8.2976, -0.96404, 0) km/s. The book's mu
    // (398600) accounts for 3e-5 km/s of the vy difference, hence the wider velocity bound.
    EXPECT_NEAR(R.x(), -3297.8, 0.05);
    EXPECT_NEAR(R.y(), 7413.4, 0.05);
    EXPECT_NEAR(V.x(), -8.2976, 5e-5);
    EXPECT_NEAR(V.y(), -0.96404, 5e-5);
    EXPECT_EQ(R.z(), 0.0);
    EXPECT_EQ(V.z(), 0.0);
}

TEST(Propagation, AgreesWithKeplersEquationOnEllipses) {
    // Independent route: mean anomaly -> kepler_E -> true anomaly -> coe2rv.
    struct Case {
        const char* name;
        double a, e, i, raan, argp, theta0, dt;
    };
    const Case cases[] = {
        {"LEO, 60 s", 7000, 0.001, 0.9, 0.3, 1.2, 0.4, 60},
        {"GEO, 10 s", 42164, 0.0002, 0.001, 1.0, 2.0, 3.0, 10},
        {"Molniya, half a day", 26560, 0.74, rad(63.4), 2.0, rad(270), 0.1, 43200},
        {"eccentric, backwards 3 days", 12000, 0.5, 2.8, 5.0, 1.0, 4.0, -3 * 86400},
        {"eccentric, 100 days", 9000, 0.3, 1.1, 0.2, 3.3, 1.5, 100 * 86400},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Vector3d R0;
        Vector3d V0;
        vyx::coe2rv(elements(c.a, c.e, c.i, c.raan, c.argp, c.theta0), R0, V0);

        const double half_tan = std::sqrt((1 - c.e) / (1 + c.e)) * std::tan(c.theta0 / 2);
        const double E0 = 2 * std::atan(half_tan);
        const double n = std::sqrt(vyx::mu / (c.a * c.a * c.a));
        double M = E0 - c.e * std::sin(E0) + n * c.dt;
        M = std::fmod(M, two_pi);
        if (M < 0) {
            M += two_pi;
        }
        const double E = vyx::kepler_E(c.e, M, 1e-12);
        const double theta = 2 * std::atan(std::sqrt((1 + c.e) / (1 - c.e)) * std::tan(E / 2));
        Vector3d R_expected;
        Vector3d V_expected;
        vyx::coe2rv(elements(c.a, c.e, c.i, c.raan, c.argp, theta), R_expected, V_expected);

        Vector3d R;
        Vector3d V;
        vyx::rv_from_r0v0(R0, V0, c.dt, R, V);
        EXPECT_LT((R - R_expected).norm(), 1e-9 * R_expected.norm()) << R.transpose();
        EXPECT_LT((V - V_expected).norm(), 1e-9 * V_expected.norm()) << V.transpose();
    }
}

TEST(Propagation, ParabolaFollowsBarkersEquation) {
    // From periapsis rp, true anomaly theta is reached after
    // t = (h^3/mu^2) (tan(theta/2)/2 + tan^3(theta/2)/6), h = sqrt(2 mu rp).
    const double rp = 7000;
    const Vector3d R0(rp, 0, 0);
    const Vector3d V0(0, std::sqrt(2 * vyx::mu / rp), 0);
    const double h = rp * V0.y();
    for (double theta : {rad(90), rad(-120), rad(170)}) {
        SCOPED_TRACE(deg(theta));
        const double s = std::tan(theta / 2);
        const double t = h * h * h / (vyx::mu * vyx::mu) * (s / 2 + s * s * s / 6);
        const double r = h * h / vyx::mu / (1 + std::cos(theta));
        const Vector3d R_expected(r * std::cos(theta), r * std::sin(theta), 0);
        Vector3d R;
        Vector3d V;
        vyx::rv_from_r0v0(R0, V0, t, R, V);
        EXPECT_LT((R - R_expected).norm(), 1e-9 * r) << R.transpose();
    }
}

TEST(Propagation, ConservesEnergyAndAngularMomentumBothWays) {
    struct Case {
        const char* name;
        Vector6d el;
        double dt;
        double back;  // relative bound on the return to the start
    };
    const double day = 86400;
    const double rp = 7000;
    // One step's rounding moves the energy by ~1e-13; the return leg turns that into an
    // along-track drift that grows with the number of revolutions (~2400 in 1000 days).
    const Case cases[] = {
        {"ellipse e=0.7, 1000 days", elements(rp / 0.3, 0.7, 0.5, 1, 2, 0.3), 1000 * day, 2e-6},
        {"ellipse e=0.7, -1000 days", elements(rp / 0.3, 0.7, 0.5, 1, 2, 0.3), -1000 * day, 2e-6},
        {"near-parabola e=1-1e-4, 1 year", elements(rp / 1e-4, 1 - 1e-4, 1.2, 3, 4, -1), 365 * day,
         1e-7},
        {"near-parabola e=1-1e-4, -1 year", elements(rp / 1e-4, 1 - 1e-4, 1.2, 3, 4, 1),
         -365 * day, 1e-7},
        {"near-parabola e=1+1e-4, 1 year", elements(-rp / 1e-4, 1 + 1e-4, 2, 5, 1, 0.2), 365 * day,
         1e-7},
        {"near-parabola e=1+1e-4, -1 year", elements(-rp / 1e-4, 1 + 1e-4, 2, 5, 1, 0.2),
         -365 * day, 1e-7},
        // Closer to the parabola the closed-form S(z) loses digits at small z; over a year the
        // Newton updates then stall above the 1e-8 tolerance and the solver throws.
        {"near-parabola e=1-1e-6, 10 days", elements(rp / 1e-6, 1 - 1e-6, 1.2, 3, 4, -1), 10 * day,
         1e-7},
        {"near-parabola e=1+1e-6, -10 days", elements(-rp / 1e-6, 1 + 1e-6, 2, 5, 1, 0.2),
         -10 * day, 1e-7},
        {"hyperbola e=2.5, 1 day", elements(-rp / 1.5, 2.5, 2.9, 0.1, 6, -1.5), day, 1e-7},
        {"hyperbola e=2.5, -1 day", elements(-rp / 1.5, 2.5, 2.9, 0.1, 6, 1.5), -day, 1e-7},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Vector3d R0;
        Vector3d V0;
        vyx::coe2rv(c.el, R0, V0);
        Vector3d R;
        Vector3d V;
        vyx::rv_from_r0v0(R0, V0, c.dt, R, V);
        ASSERT_TRUE(R.allFinite() && V.allFinite());

        // Energy is compared on the scale of its two terms: near a parabola it is ~0.
        const double scale = V0.squaredNorm() / 2 + vyx::mu / R0.norm();
        EXPECT_NEAR(energy(R, V), energy(R0, V0), 1e-10 * scale);
        const Vector3d H0 = R0.cross(V0);
        EXPECT_LT((R.cross(V) - H0).norm(), 1e-8 * H0.norm());

        Vector3d R_back;
        Vector3d V_back;
        vyx::rv_from_r0v0(R, V, -c.dt, R_back, V_back);
        EXPECT_LT((R_back - R0).norm(), c.back * R0.norm());
        EXPECT_LT((V_back - V0).norm(), c.back * V0.norm());
    }
}

TEST(Propagation, CircularOrbitClosesAfterOnePeriod) {
    for (double r : {6678.0, 42164.0}) {
        SCOPED_TRACE(r);
        const Vector3d R0(r, 0, 0);
        const Vector3d V0(0, std::sqrt(vyx::mu / r), 0);
        Vector3d R;
        Vector3d V;
        vyx::rv_from_r0v0(R0, V0, two_pi * std::sqrt(r * r * r / vyx::mu), R, V);
        EXPECT_LT((R - R0).norm(), 1e-9 * r);
        EXPECT_LT((V - V0).norm(), 1e-9 * V0.norm());
    }
}

// The pair propagator runs two Newton iterations side by side; each state must come out as
// its own rv_from_r0v0 call gives it, bit for bit, whatever the other one does, including
// which error is thrown when one (or both) cannot converge.
TEST(Propagation, PairIsTwoSingleCallsBitForBit) {
    struct State {
        const char* name;
        Vector3d R;
        Vector3d V;
    };
    const double vc = std::sqrt(vyx::mu / 7000);
    Vector3d Re, Ve, Rh, Vh;
    vyx::coe2rv(elements(8000, 0.6, 0.4, 1, 2, 3), Re, Ve);
    vyx::coe2rv(elements(-20000, 1.5, 2.5, 4, 5, 0.5), Rh, Vh);
    const State states[] = {
        {"circular", Vector3d(7000, 0, 0), Vector3d(0, vc, 0)},
        {"eccentric", Re, Ve},
        {"hyperbolic", Rh, Vh},
        {"parabolic", Vector3d(7000, 0, 0), Vector3d(0, std::sqrt(2 * vyx::mu / 7000), 0)},
        {"radial", Vector3d(7000, 0, 0), Vector3d(1, 0, 0)},
    };
    const double intervals[] = {10, -3000, 0, 86400};
    for (const State& a : states) {
        for (const State& b : states) {
            for (double t : intervals) {
                SCOPED_TRACE(std::string(a.name) + " with " + b.name + ", t " + std::to_string(t));
                Vector3d Ra, Va, Rb, Vb, Ra1, Va1, Rb1, Vb1;
                vyx::rv_from_r0v0(a.R, a.V, t, Ra1, Va1);
                vyx::rv_from_r0v0(b.R, b.V, t, Rb1, Vb1);
                vyx::rv_from_r0v0_pair(a.R, a.V, b.R, b.V, t, Ra, Va, Rb, Vb);
                EXPECT_EQ(0, std::memcmp(Ra.data(), Ra1.data(), sizeof(Vector3d)));
                EXPECT_EQ(0, std::memcmp(Va.data(), Va1.data(), sizeof(Vector3d)));
                EXPECT_EQ(0, std::memcmp(Rb.data(), Rb1.data(), sizeof(Vector3d)));
                EXPECT_EQ(0, std::memcmp(Vb.data(), Vb1.data(), sizeof(Vector3d)));
            }
        }
    }

    // After 32 years this orbit cannot meet the tolerance (see KeplerU above), the circular
    // one can: the failing state's error comes out, the first one's if both fail, and no
    // output is written.
    Vector3d Rf, Vf, Rg, Vg;
    vyx::coe2rv(elements(7000, 0.3, 0.5, 0, 0, 2), Rf, Vf);
    vyx::coe2rv(elements(7000, 0.4, 0.5, 0, 0, 3), Rg, Vg);
    const Vector3d R0(42164, 0, 0);
    const Vector3d V0(0, std::sqrt(vyx::mu / 42164), 0);
    const double t = 1e9;
    Vector3d R;
    Vector3d V;
    const std::string fail_alone = runtimeErrorOf([&] { vyx::rv_from_r0v0(Rf, Vf, t, R, V); });
    const std::string fail_other = runtimeErrorOf([&] { vyx::rv_from_r0v0(Rg, Vg, t, R, V); });
    ASSERT_NE(fail_alone, fail_other);  // the residual tells the two failures apart
    const Vector3d untouched(1, 2, 3);
    struct Case {
        const char* name;
        Vector3d Ra, Va, Rb, Vb;
        std::string message;
    };
    const Case cases[] = {
        {"first fails", Rf, Vf, R0, V0, fail_alone},
        {"second fails", R0, V0, Rf, Vf, fail_alone},
        {"both fail", Rf, Vf, Rg, Vg, fail_alone},
        {"both fail, other order", Rg, Vg, Rf, Vf, fail_other},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Vector3d Ra = untouched, Va = untouched, Rb = untouched, Vb = untouched;
        EXPECT_EQ(runtimeErrorOf([&] {
                      vyx::rv_from_r0v0_pair(c.Ra, c.Va, c.Rb, c.Vb, t, Ra, Va, Rb, Vb);
                  }),
                  c.message);
        EXPECT_EQ(Ra, untouched);
        EXPECT_EQ(Va, untouched);
        EXPECT_EQ(Rb, untouched);
        EXPECT_EQ(Vb, untouched);
    }
}

// --- Orbital elements ---

TEST(Elements, Curtis_Example_4_3_ElementsFromState) {
    Vector6d el;
    vyx::rv2coe(Vector3d(-6045, -3490, 2500), Vector3d(-3.457, 6.618, 2.533), el);
    // Printed: h = 58310 km^2/s, a = 8788 km, e = 0.1712, i = 153.2, RAAN = 255.3,
    // argp = 20.07, theta = 28.45 deg.
    EXPECT_NEAR(std::sqrt(vyx::mu * el(0) * (1 - el(1) * el(1))), 58310, 5);
    EXPECT_NEAR(el(0), 8788, 0.5);
    EXPECT_NEAR(el(1), 0.1712, 5e-5);
    EXPECT_NEAR(deg(el(2)), 153.2, 0.05);
    EXPECT_NEAR(deg(el(3)), 255.3, 0.05);
    EXPECT_NEAR(deg(el(4)), 20.07, 0.005);
    EXPECT_NEAR(deg(el(5)), 28.45, 0.005);
}

TEST(Elements, Curtis_Example_4_7_StateFromHyperbolicElements) {
    // h = 80000 km^2/s, e = 1.4, i = 30, RAAN = 40, argp = 60, theta = 30 deg.
    const double h = 80000;
    const double e = 1.4;
    const double a = h * h / vyx::mu / (1 - e * e);
    Vector3d R;
    Vector3d V;
    vyx::coe2rv(elements(a, e, rad(30), rad(40), rad(60), rad(30)), R, V);
    // Printed: r = (-4040, 4815, 3629) km, v = (-10.39, -4.772, 1.744) km/s.
    EXPECT_NEAR(R.x(), -4040, 0.5);
    EXPECT_NEAR(R.y(), 4815, 0.5);
    EXPECT_NEAR(R.z(), 3629, 0.5);
    EXPECT_NEAR(V.x(), -10.39, 0.005);
    EXPECT_NEAR(V.y(), -4.772, 5e-4);
    EXPECT_NEAR(V.z(), 1.744, 5e-4);
}

TEST(Elements, RoundTripThroughTheState) {
    const Vector6d cases[] = {
        elements(7000, 0.001, 0.9, 0.3, 1.2, 0.4),
        elements(26560, 0.74, rad(63.4), rad(300), rad(270), rad(200)),
        elements(12000, 0.5, rad(170), rad(100), rad(10), rad(350)),
        elements(9000, 0.3, rad(5), rad(190), rad(181), rad(91)),
        elements(-16725, 1.4, rad(30), rad(40), rad(60), rad(30)),
        elements(-8000, 3.0, rad(120), rad(250), rad(330), rad(-60) + two_pi),
    };
    for (const Vector6d& el : cases) {
        SCOPED_TRACE(el.transpose());
        Vector3d R;
        Vector3d V;
        vyx::coe2rv(el, R, V);
        Vector6d back;
        vyx::rv2coe(R, V, back);
        EXPECT_NEAR(back(0), el(0), 1e-9 * std::fabs(el(0)));
        EXPECT_NEAR(back(1), el(1), 1e-9);
        for (int k = 2; k < 6; ++k) {
            EXPECT_LT(angleGap(back(k), el(k)), 1e-9) << "element " << k;
        }
        Vector3d R2;
        Vector3d V2;
        vyx::coe2rv(back, R2, V2);
        EXPECT_LT((R2 - R).norm(), 1e-9 * R.norm());
        EXPECT_LT((V2 - V).norm(), 1e-9 * V.norm());
    }
}

TEST(Elements, CircularAndEquatorialSpecialCases) {
    struct Case {
        const char* name;
        Vector6d in;   // elements fed to coe2rv
        Vector6d out;  // what rv2coe must give back (angles)
    };
    const double r = 7000;
    const Case cases[] = {
        // theta becomes the true longitude.
        {"circular equatorial", elements(r, 0, 0, 0, 0, rad(200)), elements(r, 0, 0, 0, 0, rad(200))},
        {"circular equatorial, longitude split over RAAN and argp",
         elements(r, 0, 0, rad(100), rad(30), rad(40)), elements(r, 0, 0, 0, 0, rad(170))},
        // theta becomes the argument of latitude, on either side of the node.
        {"circular inclined, ascending half", elements(r, 0, rad(30), rad(40), 0, rad(50)),
         elements(r, 0, rad(30), rad(40), 0, rad(50))},
        {"circular inclined, descending half", elements(r, 0, rad(30), rad(40), rad(100), rad(150)),
         elements(r, 0, rad(30), rad(40), 0, rad(250))},
        // The direction of perigee is lost; theta stays measured from perigee.
        {"equatorial eccentric", elements(9000, 0.2, 0, rad(50), rad(70), rad(30)),
         elements(9000, 0.2, 0, 0, 0, rad(30))},
        {"equatorial eccentric, receding", elements(9000, 0.2, 0, 0, rad(70), rad(300)),
         elements(9000, 0.2, 0, 0, 0, rad(300))},
        {"retrograde equatorial eccentric", elements(9000, 0.2, pi, 0, rad(70), rad(30)),
         elements(9000, 0.2, pi, 0, 0, rad(30))},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Vector3d R;
        Vector3d V;
        vyx::coe2rv(c.in, R, V);
        Vector6d el;
        vyx::rv2coe(R, V, el);
        EXPECT_NEAR(el(0), c.out(0), 1e-9 * c.out(0));
        EXPECT_NEAR(el(1), c.out(1), 1e-12);
        EXPECT_NEAR(el(2), c.out(2), 1e-9);
        if (c.out(3) == 0) {
            EXPECT_EQ(el(3), 0.0);
        } else {
            EXPECT_LT(angleGap(el(3), c.out(3)), 1e-9);
        }
        EXPECT_EQ(el(4), 0.0);
        EXPECT_LT(angleGap(el(5), c.out(5)), 1e-9);
        for (int k = 3; k < 6; ++k) {
            EXPECT_GE(el(k), 0.0);
            EXPECT_LE(el(k), two_pi);
        }
    }
}

TEST(Elements, RadialStateHasNoPlane) {
    Vector6d el;
    vyx::rv2coe(Vector3d(7000, 1000, -2000), Vector3d(3.5, 0.5, -1), el);
    EXPECT_EQ(el(2), 0.0);
    EXPECT_EQ(el(3), 0.0);
    EXPECT_EQ(el(4), 0.0);
}

TEST(Elements, StatesExactlyAtPerigeeOrNodeNeverGiveNaN) {
    // There rounding can put the cosine of the true anomaly or of the argument of latitude
    // an ulp above 1, where an unclamped acos returns NaN.
    int past_one = 0;
    for (int k = 0; k < 200; ++k) {
        SCOPED_TRACE(k);
        const double incl = 0.1 + 0.001 * k;
        const double raan = 0.3 + 0.002 * k;
        Vector3d Rp;
        Vector3d Vp;
        vyx::coe2rv(elements(8000, 0.1, incl, raan, 0.5 + 0.003 * k, 0), Rp, Vp);
        const Vector3d Rn = 7000 * Vector3d(std::cos(raan), std::sin(raan), 0);
        const Vector3d Vn = std::sqrt(vyx::mu / 7000) *
                            Vector3d(-std::sin(raan) * std::cos(incl),
                                     std::cos(raan) * std::cos(incl), std::sin(incl));
        for (const auto& [R, V] : {std::pair(Rp, Vp), std::pair(Rn, Vn)}) {
            Vector6d el;
            vyx::rv2coe(R, V, el);
            ASSERT_TRUE(el.allFinite()) << el.transpose();
            EXPECT_LT(angleGap(el(5), 0), 1e-7);
        }

        // Count the states that really reach past 1, as rv2coe forms the cosines.
        const double r = Rp.norm();
        const double v = Vp.norm();
        const Vector3d E =
            ((v * v - vyx::mu / r) * Rp - (r * (Rp.dot(Vp) / r)) * Vp) * vyx::inv_mu;
        past_one += E.dot(Rp) / E.norm() / r > 1;
        const Vector3d H = Rn.cross(Vn);
        const Vector3d N(-H.y(), H.x(), 0);
        past_one += N.dot(Rn) / N.norm() / Rn.norm() > 1;
    }
    EXPECT_GT(past_one, 0) << "no state exercised the clamp";
}

// --- Kepler's equation ---

TEST(KeplerE, ConvergedValues) {
    struct Case {
        const char* name;
        double e, M, tolerance, E, within;
    };
    const Case cases[] = {
        {"Curtis Example 3.2 (3 h after perigee)", 0.37255, 3.6029, 1e-8, 3.4794, 5e-5},
        {"Meeus Example 30.a", 0.1, rad(5), 1e-12, rad(5.554589), rad(5e-7)},
        {"Meeus Example 30.b, e = 0.99", 0.99, rad(2), 1e-12, rad(32.361007), rad(5e-7)},
        {"circle: one update lands on M", 0, 1.3, 1e-8, 1.3, 0},
        {"tolerance 1: start value M + e/2", 0.3, 1.0, 1.0, 1.0 + 0.3 / 2, 0},
        {"tolerance 2: start value M - e/2", 0.3, 4.0, 2.0, 4.0 - 0.3 / 2, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_NEAR(vyx::kepler_E(c.e, c.M, c.tolerance), c.E, c.within);
    }
}

TEST(KeplerE, UnboundedLoopFault_NonConvergenceThrowsAfter1000Updates) {
    struct Case {
        const char* name;
        double e, M, tolerance;
    };
    const Case cases[] = {
        {"e >= 1: Newton wanders", 3, 3.25, 1e-8},
        {"zero tolerance: ratio cycles at one ulp", 0.01, 0.25, 0},
        {"negative tolerance", 0.5, 1, -1},
    };
    const std::string prefix = "Kepler equation solver failed to converge after 1000 iterations. "
                               "Residual: ";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string message = runtimeErrorOf([&] { vyx::kepler_E(c.e, c.M, c.tolerance); });
        EXPECT_EQ(message.rfind(prefix, 0), 0u) << message;
    }
    EXPECT_EQ(runtimeErrorOf([] { vyx::kepler_E(0.5, 1, -1); }), prefix + "0");
}

// --- LVLH frames ---

namespace {

struct Chief {
    const char* name;
    Vector3d r, v;
};

Chief chiefFrom(const char* name, const Vector6d& el) {
    Chief c{name, {}, {}};
    vyx::coe2rv(el, c.r, c.v);
    return c;
}

}  // namespace

TEST(Lvlh, DirectionCosineMatrixAxes) {
    const Chief chiefs[] = {
        chiefFrom("circular LEO", elements(7000, 0, 0.9, 0.3, 0, 0.4)),
        chiefFrom("eccentric inclined", elements(12000, 0.5, 1.1, 4, 2, 2.5)),
        chiefFrom("retrograde hyperbola", elements(-9000, 1.8, 2.7, 1, 5, -0.7)),
    };
    for (const Chief& c : chiefs) {
        SCOPED_TRACE(c.name);
        Matrix3d M;
        Matrix3d Mt;
        vyx::DCM_J2000_to_LVLH(c.r, c.v, M);
        vyx::DCM_LVLH_to_J2000(c.r, c.v, Mt);
        EXPECT_EQ(Mt, M.transpose());
        EXPECT_TRUE((Mt * M).isApprox(Matrix3d::Identity(), 1e-14));
        EXPECT_NEAR(M.determinant(), 1, 1e-14);

        // x radial out, z along the angular momentum, velocity in the x-y plane moving +y.
        const Vector3d h = c.r.cross(c.v);
        EXPECT_TRUE((M * c.r).isApprox(Vector3d(c.r.norm(), 0, 0), 1e-14));
        EXPECT_TRUE((M * h).isApprox(Vector3d(0, 0, h.norm()), 1e-14));
        const Vector3d v_lvlh = M * c.v;
        EXPECT_NEAR(v_lvlh.z(), 0, 1e-14 * c.v.norm());
        EXPECT_GT(v_lvlh.y(), 0);
    }
}

TEST(Lvlh, ZeroLengthAxesStayZero) {
    Matrix3d M;
    vyx::DCM_J2000_to_LVLH(Vector3d::Zero(), Vector3d(1, 2, 3), M);
    EXPECT_EQ(M, Matrix3d::Zero());

    // Radial motion: no orbit plane, so only the radial axis exists.
    vyx::DCM_J2000_to_LVLH(Vector3d(0, 3, 4), Vector3d(0, 6, 8), M);
    Matrix3d expected = Matrix3d::Zero();
    expected.row(0) << 0, 0.6, 0.8;
    EXPECT_EQ(M, expected);
}

TEST(Lvlh, CircularFormationGeometry) {
    const double R = 7000;
    const double n = std::sqrt(vyx::mu / (R * R * R));
    const double u = 0.7;  // chief's argument of latitude
    const double incl = 0.5;
    // Position and velocity on the circle of radius rho at latitude argument w, rate n.
    const auto state = [&](double rho, double w, Vector3d& r, Vector3d& v) {
        const Eigen::AngleAxisd plane(incl, Vector3d::UnitX());
        r = plane * Vector3d(rho * std::cos(w), rho * std::sin(w), 0);
        v = plane * Vector3d(-rho * n * std::sin(w), rho * n * std::cos(w), 0);
    };
    Vector3d r_c;
    Vector3d v_c;
    state(R, u, r_c, v_c);

    struct Case {
        const char* name;
        double rho, w;
        Vector3d expected;
    };
    const double delta = 0.01;
    const double d = 2.5;
    const Case cases[] = {
        {"same orbit, delta ahead", R, u + delta,
         Vector3d(R * (std::cos(delta) - 1), R * std::sin(delta), 0)},
        {"same orbit, delta behind", R, u - delta,
         Vector3d(R * (std::cos(delta) - 1), -R * std::sin(delta), 0)},
        {"directly above, same rate", R + d, u, Vector3d(d, 0, 0)},
        {"the chief itself", R, u, Vector3d::Zero()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Vector3d r_d;
        Vector3d v_d;
        state(c.rho, c.w, r_d, v_d);
        Vector3d rho;
        Vector3d rho_dot;
        vyx::RV_J20002LVLH(r_c, v_c, r_d, v_d, rho, rho_dot);
        EXPECT_LT((rho - c.expected).norm(), 1e-9);
        EXPECT_LT(rho_dot.norm(), 1e-12);
    }
}

TEST(Lvlh, ImpulseBecomesAnInertialVelocityChange) {
    const Chief c = chiefFrom("eccentric inclined", elements(12000, 0.5, 1.1, 4, 2, 2.5));
    Matrix3d Mt;
    vyx::DCM_LVLH_to_J2000(c.r, c.v, Mt);
    const Vector3d dv(0.003, -0.01, 0.02);
    Vector3d r_d;
    Vector3d v_d;
    vyx::RV_LVLH2J2000(c.r, c.v, Vector3d::Zero(), dv, r_d, v_d);
    EXPECT_EQ(r_d, c.r);
    EXPECT_TRUE(v_d.isApprox(c.v + Mt * dv, 1e-15));
}

TEST(Lvlh, RoundTripsBothWays) {
    const Chief chiefs[] = {
        chiefFrom("circular LEO", elements(7000, 0, 0.9, 0.3, 0, 0.4)),
        chiefFrom("eccentric inclined", elements(12000, 0.5, 1.1, 4, 2, 2.5)),
        chiefFrom("GEO", elements(42164, 0, 0, 0, 0, 1)),
    };
    const Vector3d rho(12.5, -40, 3);
    const Vector3d rho_dot(0.01, -0.002, 0.03);
    for (const Chief& c : chiefs) {
        SCOPED_TRACE(c.name);
        Vector3d r_d;
        Vector3d v_d;
        vyx::RV_LVLH2J2000(c.r, c.v, rho, rho_dot, r_d, v_d);
        Vector3d rho_back;
        Vector3d rho_dot_back;
        vyx::RV_J20002LVLH(c.r, c.v, r_d, v_d, rho_back, rho_dot_back);
        EXPECT_LT((rho_back - rho).norm(), 1e-9);
        EXPECT_LT((rho_dot_back - rho_dot).norm(), 1e-12);

        // The other way, from an inertial deputy.
        const Vector3d r_dep = c.r + Vector3d(30, -5, 8);
        const Vector3d v_dep = c.v + Vector3d(-0.02, 0.01, 0.004);
        Vector3d rho2;
        Vector3d rho_dot2;
        vyx::RV_J20002LVLH(c.r, c.v, r_dep, v_dep, rho2, rho_dot2);
        vyx::RV_LVLH2J2000(c.r, c.v, rho2, rho_dot2, r_d, v_d);
        EXPECT_LT((r_d - r_dep).norm(), 1e-9);
        EXPECT_LT((v_d - v_dep).norm(), 1e-12);
    }
}

// --- Time scales ---

TEST(TimeScales, JulianDates) {
    struct Case {
        const char* name;
        long long seconds;  // since 1970-01-01 00:00:00 UTC
        double jd;
    };
    const Case cases[] = {
        {"Unix epoch", 0, 2440587.5},
        {"J2000.0, 2000-01-01 12:00", 946728000, 2451545.0},
        {"Meeus Example 7.a, 1957 Oct 4.81", -386310816, 2436116.31},
        {"Meeus Example 25.a date, 1992 Oct 13.0", 718934400, 2448908.5},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const TimePoint t{std::chrono::seconds(c.seconds)};
        EXPECT_NEAR(vyx::JulianDay(t), c.jd, 1e-9);
        EXPECT_NEAR(vyx::JulianDay_Modified(t), c.jd - 2400000.5, 1e-9);
        TimePoint back;
        vyx::MJD_UTC(vyx::JulianDay_Modified(t), back);
        EXPECT_EQ(back, t);
    }
    EXPECT_EQ(vyx::JulianDay(TimePoint{}), 2440587.5);
    EXPECT_EQ(vyx::JulianDay_Modified(TimePoint{}), 40587.0);
}

TEST(TimeScales, MjdToTimePointRoundsHalvesAwayFromZero) {
    struct Case {
        const char* name;
        double mjd;
        long long seconds;
    };
    const double s = 1.0 / 86400;
    const double half_step = 1.0 / 256;  // exactly 337.5 s, representable at these magnitudes
    const Case cases[] = {
        {"epoch", 40587.0, 0},
        {"+0.6 s", 40587.0 + 0.6 * s, 1},
        {"+0.4 s", 40587.0 + 0.4 * s, 0},
        {"-0.6 s", 40587.0 - 0.6 * s, -1},
        {"-0.4 s", 40587.0 - 0.4 * s, 0},
        {"+337.5 s", 40587.0 + half_step, 338},
        {"-337.5 s", 40587.0 - half_step, -338},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TimePoint t;
        vyx::MJD_UTC(c.mjd, t);
        EXPECT_EQ(t.time_since_epoch().count(), c.seconds);
    }
}

TEST(TimeScales, UtcTtOffsetAndRoundTrip) {
    for (double days : {0.0, 40587.0, 51544.5, 2451545.0, 2461000.25}) {
        SCOPED_TRACE(days);
        const double tt = vyx::UTC_TT(days);
        EXPECT_NEAR((tt - days) * 86400, 69.184, 1e-9 * std::max(1.0, days));
        EXPECT_NEAR(vyx::TT_UTC(tt), days, 1e-15 * std::max(1.0, days));
    }
}

// --- Sun ---

namespace {

// Ecliptic longitude (deg, [0, 360)), obliquity (deg) and distance (AU) of a Sun vector
// built as R (cos l, cos eps sin l, sin eps sin l).
struct Ecliptic {
    double longitude, obliquity, distance;
};

Ecliptic ecliptic(const Vector3d& sun) {
    const double eps = std::atan(sun.z() / sun.y());
    double l = std::atan2(sun.y() / std::cos(eps), sun.x());
    if (l < 0) {
        l += two_pi;
    }
    return {deg(l), deg(eps), sun.norm() / au_km};
}

}  // namespace

TEST(Sun, Meeus_Example_25_a_1992_October_13) {
    Vector3d sun;
    vyx::solar_position(2448908.5, sun);  // a date before J2000.0: T < 0
    const Ecliptic ecl = ecliptic(sun);
    // Printed: true longitude 199.90988 deg (= L0 + C from the rounded 201.80720 and
    // -1.89732, hence 1e-5), R = 0.99766 AU, mean obliquity 23 26' 24.83".
    EXPECT_NEAR(ecl.longitude, 199.90988, 1e-5);
    EXPECT_NEAR(ecl.distance, 0.99766, 5e-6);
    EXPECT_NEAR(ecl.obliquity, 23 + 26.0 / 60 + 24.83 / 3600, 1e-5);
}

TEST(Sun, AtJ2000) {
    Vector3d sun;
    vyx::solar_position(2451545.0, sun);
    // T = 0: lambda = 280.382 deg, R = 147100848 km, position to the kilometre.
    EXPECT_NEAR(sun.x(), 26509464, 0.5);
    EXPECT_NEAR(sun.y(), -132752736, 0.5);
    EXPECT_NEAR(sun.z(), -57555355, 0.5);
    EXPECT_NEAR(sun.norm(), 147100848, 0.5);
    const Ecliptic ecl = ecliptic(sun);
    EXPECT_NEAR(ecl.longitude, 280.382, 5e-4);
    EXPECT_NEAR(ecl.obliquity, 23.439291, 1e-9);

    Vector3d from_time;
    vyx::solar_position(TimePoint{std::chrono::seconds(946728000)}, from_time);
    EXPECT_EQ(from_time, sun);
}

TEST(Sun, YearlyPathAcrossJ2000) {
    // Daily steps from mid-1999 to mid-2000: distance within perihelion/aphelion, and the
    // direction advancing a steady ~1 degree a day, whatever the sign of T.
    const double start = 2451545.0 - 200;
    Vector3d previous;
    vyx::solar_position(start, previous);
    for (int day = 1; day <= 400; ++day) {
        SCOPED_TRACE(day);
        Vector3d sun;
        vyx::solar_position(start + day, sun);
        const double distance = sun.norm() / au_km;
        EXPECT_GT(distance, 0.983);
        EXPECT_LT(distance, 1.017);
        const double step = deg(std::acos(sun.normalized().dot(previous.normalized())));
        EXPECT_GT(step, 0.94);
        EXPECT_LT(step, 1.03);
        previous = sun;
    }
}
