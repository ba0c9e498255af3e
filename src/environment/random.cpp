// Uniform draws written out bit for bit, so that an episode depends only on the seed and
// MT19937, never on a particular standard library's distribution code.

#include <cstdint>
#include <random>

#include "vyx/environment.hpp"

namespace vyx {

namespace {
constexpr double two_pow_32 = 4294967296.0;
constexpr double two_pow_minus_64 = 5.421010862427522e-20;
// Largest double below 1: the canonical value must stay in [0, 1).
constexpr double below_one = 0.9999999999999999;
}  // namespace

double UniformRealDraw::operator()(std::mt19937& rng) const {
    // 53-bit canonical value from two 32-bit outputs, low word first.
    const double g1 = static_cast<double>(static_cast<std::uint32_t>(rng()));
    const double g2 = static_cast<double>(static_cast<std::uint32_t>(rng()));
    const double s = g2 * two_pow_32 + g1;
    double u = s * two_pow_minus_64;
    if (u >= 1.0) u = below_one;
    return u * (b - a) + a;
}

int UniformBitDraw::operator()(std::mt19937& rng) const {
    // Multiply-and-shift reduction to a range of two keeps the most significant bit.
    return static_cast<int>(static_cast<std::uint32_t>(rng()) >> 31);
}

}  // namespace vyx
