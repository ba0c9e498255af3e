// MT19937 state from its next outputs, and back.
//
// The standard's state of the generator is the last n = 624 untempered values
// X[i-n] .. X[i-1]; an output computes X[i] = X[i-n+m] ^ T((X[i-n] & upper) | (X[i-n+1] & lower))
// and tempers it. Untempering the next n outputs gives X[i] .. X[i+n-1]; running the
// recurrence backwards from them gives X[i-n] .. X[i-1], which seed() with a seed sequence
// installs word for word. Of X[i-n] only the top bit ever enters an output; its low bits are
// left zero.

#include "generator_state.hpp"

#include <cstddef>

namespace vyx::detail {
namespace {

constexpr std::size_t n = std::mt19937::state_size;   // 624
constexpr std::size_t m = std::mt19937::shift_size;   // 397
constexpr std::uint32_t matrix_a = std::mt19937::xor_mask;  // 0x9908b0df
constexpr std::uint32_t upper = 0x80000000u;
constexpr std::uint32_t lower = 0x7fffffffu;

std::uint32_t untemper(std::uint32_t y) {
    y ^= y >> 18;
    y ^= (y << 15) & 0xefc60000u;
    std::uint32_t t = y;
    for (int k = 0; k < 4; ++k) t = y ^ ((t << 7) & 0x9d2c5680u);
    y = t;
    t = y;
    for (int k = 0; k < 2; ++k) t = y ^ (t >> 11);
    return t;
}

// Hands prepared words to mersenne_twister_engine::seed, which stores them as the state.
struct WordSequence {
    using result_type = std::uint32_t;
    const std::uint32_t* words;
    template <class It>
    void generate(It begin, It end) const {
        for (std::size_t i = 0; begin != end; ++begin, ++i) *begin = words[i];
    }
    std::size_t size() const { return n; }
};

// The last generator saved or restored on this thread, with its words. The generator moves
// only when an episode starts, so rolling a game back within an episode converts the same
// generator again and again; comparing costs a tenth of converting.
struct Remembered {
    bool valid = false;
    std::mt19937 engine;
    GeneratorWords words;
};
thread_local Remembered last;

}  // namespace

void saveGenerator(const std::mt19937& rng, GeneratorWords& next_outputs) {
    if (last.valid && last.engine == rng) {
        next_outputs = last.words;
        return;
    }
    std::mt19937 copy = rng;
    for (std::uint32_t& w : next_outputs) w = static_cast<std::uint32_t>(copy());
    last.engine = rng;
    last.words = next_outputs;
    last.valid = true;
}

void restoreGenerator(const GeneratorWords& next_outputs, std::mt19937& rng) {
    if (last.valid && last.words == next_outputs) {
        rng = last.engine;
        return;
    }
    // z[0, n): the state to install; z[n, 2n): the untempered next outputs. Going down from
    // the last output, each yields y[k] = (z[k - n] & upper) | (z[k - n + 1] & lower); the
    // word z[k - n + m] it needs is an output or was finished at a higher k. A word is
    // written once, from two neighbouring y, so no iteration waits on the one before.
    std::uint32_t z[2 * n];
    for (std::size_t k = 0; k < n; ++k) z[n + k] = untemper(next_outputs[k]);
    std::uint32_t y_above = 0;
    for (std::size_t k = 2 * n - 1; k >= n; --k) {
        const std::uint32_t t = z[k] ^ z[k - n + m];
        const std::uint32_t y = (t & upper) ? (((t ^ matrix_a) << 1) | 1u) : (t << 1);
        if (k < 2 * n - 1) z[k - n + 1] = (y_above & upper) | (y & lower);
        y_above = y;
    }
    z[0] = y_above & upper;
    WordSequence words{z};
    rng.seed(words);
    last.engine = rng;
    last.words = next_outputs;
    last.valid = true;
}

}  // namespace vyx::detail
