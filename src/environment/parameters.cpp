// The parameters a batch runs with, by settings key, for callers that present the game
// (action spaces, observation scales, terminal penalties) and must agree with the engine.

#include <string>
#include <utility>
#include <vector>

#include "game.hpp"
#include "vyx/batch.hpp"

namespace vyx {

std::vector<std::pair<std::string, double>> DuelsphereBatch::parameters() const {
    std::vector<std::pair<std::string, double>> out;
    out.reserve(1 + detail::num_real_params + 6);
    out.emplace_back("random_seed", params->random_seed);
    for (const detail::RealParam& r : detail::real_params) {
        out.emplace_back(r.key, params.get()->*r.field);
    }
    for (int i = 0; i < 6; ++i) out.emplace_back(detail::base_keys[i], params->draws.base[i]);
    return out;
}

}  // namespace vyx
