#pragma once
// Process-wide, level-gated writer to standard error, and the text form of a SatState.

#include <iostream>
#include <ostream>

#include "vyx/sat_state.hpp"

namespace vyx {

struct Logger {
    // Larger is more severe. Any int may be stored as a mode; `error` is the level the
    // settings store writes with.
    enum mode : int { debug = 0, info = 1, error = 2, silent = 3 };

    // Threshold: a link of a chain is written when its level is at least this. Starts at 0.
    static mode current_mode;

    static void setMode(mode m);

    Logger() = delete;
};

// Writes x to std::cerr when m >= Logger::current_mode; returns m so insertions chain.
template <class T>
Logger::mode operator<<(Logger::mode m, const T& x) {
    if (m >= Logger::current_mode) std::cerr << x;
    return m;
}

// Applies a manipulator (std::endl, ...) to std::cerr under the same gate.
Logger::mode operator<<(Logger::mode m, std::ostream& (*manip)(std::ostream&));

// "[SatState]\n    R: [...]    V: [...]    dv_remain: ...    Status: Alive|Dead\n", fixed with
// 4 decimals. Restores the stream's format flags; the precision stays at 4.
std::ostream& operator<<(std::ostream& os, const SatState& s);

}  // namespace vyx
