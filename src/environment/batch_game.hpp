#pragma once
// One environment of a DuelsphereBatch, shared by the batch's step and its snapshots.

#include "game.hpp"

namespace vyx::detail {

// A game's state and whether its episode ended at its last step.
struct alignas(64) BatchGame {
    GameState state;
    bool needs_reset = false;
};

}  // namespace vyx::detail
