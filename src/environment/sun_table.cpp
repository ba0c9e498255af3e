// The Sun at the observation epochs of an episode, computed once per environment.

#include <chrono>
#include <cmath>
#include <cstdint>

#include "kernels.hpp"

namespace vyx::detail {

void sunAt(std::int64_t start_ms, double current_time, Vector3d& sun) {
    using std::chrono::seconds;
    const std::int64_t elapsed_s = static_cast<std::int64_t>(std::trunc(current_time));
    const std::int64_t epoch_ms = start_ms + elapsed_s * 1000;
    const TimePoint epoch{seconds(epoch_ms / 1000)};
    solar_position(JulianDay(epoch), sun);
}

SunTable::SunTable(std::int64_t start_ms_, double timestep, double terminal_time)
    : start_ms(start_ms_) {
    // Clock readings beyond this would not convert to whole seconds; later steps (and any
    // beyond max_steps) compute their Sun when asked.
    constexpr double last_time = 9.0e15;
    double t = 0.0;
    for (int step = 0; step < max_steps && t < last_time; ++step) {
        Entry e;
        e.second = static_cast<std::int64_t>(std::trunc(t));
        sunAt(start_ms, t, e.sun);
        entries.push_back(e);
        if (!(t < terminal_time)) break;  // the observation after the truncating step
        t = t + timestep;
    }
}

}  // namespace vyx::detail
