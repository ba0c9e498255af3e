// Julian dates of whole-second UTC time points and the fixed UTC/TT offset.

#include <cmath>

#include "vyx/astro.hpp"

namespace vyx {

namespace {

constexpr double seconds_per_day = 86400.0;
// Julian date of the Unix epoch, 1970-01-01 00:00:00 UTC.
constexpr double jd_unix_epoch = 2440587.5;
// MJD = JD - 2400000.5.
constexpr double jd_mjd_offset = 2400000.5;
// TT - UTC = 32.184 s + 37 leap seconds (the count since 2017), in days; no leap-second table.
constexpr double tt_minus_utc_days = 0.0008007407407407408;

}  // namespace

double JulianDay(const TimePoint& t) {
    return static_cast<double>(t.time_since_epoch().count()) / seconds_per_day + jd_unix_epoch;
}

double JulianDay_Modified(const TimePoint& t) { return JulianDay(t) - jd_mjd_offset; }

double UTC_TT(double utc_days) { return utc_days + tt_minus_utc_days; }

double TT_UTC(double tt_days) { return tt_days - tt_minus_utc_days; }

void MJD_UTC(double mjd, TimePoint& t) {
    const double seconds = ((mjd + jd_mjd_offset) - jd_unix_epoch) * seconds_per_day;
    // Nearest whole second, halves away from zero.
    t = TimePoint(std::chrono::seconds(std::llround(seconds)));
}

}  // namespace vyx
