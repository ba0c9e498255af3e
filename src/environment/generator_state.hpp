#pragma once
// The state of an MT19937 in a portable form: its next 624 outputs, which determine every
// later one. Only the standard interface of std::mt19937 is used (no text form, which costs
// more than a hundred steps to write and read back).

#include <array>
#include <cstdint>
#include <random>

namespace vyx::detail {

using GeneratorWords = std::array<std::uint32_t, std::mt19937::state_size>;

// The next 624 outputs of rng, drawn from a copy; rng itself is untouched.
void saveGenerator(const std::mt19937& rng, GeneratorWords& next_outputs);

// A generator whose outputs start with next_outputs and then continue as the generator they
// were drawn from would.
void restoreGenerator(const GeneratorWords& next_outputs, std::mt19937& rng);

}  // namespace vyx::detail
