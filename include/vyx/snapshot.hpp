#pragma once
// Snapshots: the whole state of a Duelsphere or a DuelsphereBatch as bytes, so that a game can
// be rolled back, checkpointed or handed to another process and then continue bit for bit.
//
// Layout, every number little-endian:
//   header (36 bytes): magic "VYXSNAP\0", u32 format version, u32 kind (1 environment,
//   2 batch), u32 number of environments, u64 payload bytes, u64 checksum of the payload:
//   FNV-1a 64 in four lanes over 8-byte words (word i to lane i mod 4), the four lanes
//   hashed in order by one more FNV-1a 64, then the bytes after the last group of four
//   words one at a time
//   payload: the parameters in force (i32 seed, the 26 real parameters in reading order and
//   the base orbit sma, ecc, incl, RAAN, argp, TA, all f64); then for an environment the
//   entries of its settings store (internal, then external list: u32 count, each entry
//   key, value, default as u32 length + bytes) and its game; for a batch one u8 (bits 0-1
//   the autoreset mode, bit 2 set when red's fuel-out does not end episodes, bit 3 when
//   observations carry fuel and clock, bit 4 when red's reward is shaped: GameOptions)
//   and per environment its game,
//   u8 needs_reset and its last error text.
//   A game: per satellite r, v (3 f64 each), dv_remain (f64), is_alive (u8); the clock (f64),
//   the step count (i64) and the generator's next 624 outputs (u32 each), from which its
//   whole future follows. Frames and separation are recomputed from the satellites.
//
// The save and restore methods live on the classes (environment.hpp, batch.hpp). A restore
// reads and checks everything before it changes anything: bytes that are truncated,
// corrupted, of another format version or kind, or of a batch of another size throw
// std::invalid_argument and leave the target as it was.
//
// The checksum is unkeyed and its layout is above: it catches accidents (a truncated file, a
// flipped bit), not intent, since anyone can recompute it. What a restore trusts is what it
// checks in the values themselves, so that it takes only a state the engine could have
// produced:
//   - the parameters pass validate(), as any environment's do;
//   - each satellite passes the checks of an initial state (Duelsphere::resetWithStates:
//     finite position and velocity, a non-zero position, a finite budget >= 0 up to a
//     burn's rounding residue);
//   - the step count is in [0, 2^31 - 1] and the clock is finite, >= 0 and exactly the
//     running sum of that many timesteps, as the step computes it;
//   - in a batch, a game that has stepped (step count > 0) has been through the capture and
//     fuel-out rules: blue is not alive within capture_distance, red not alive with
//     |dv_remain| < 1e-12, and an episode that has ended (by the batch's options) has its
//     reset pending;
//   - the number of environments fits the payload (DuelsphereBatch::savedNumEnvs tells it
//     before anything is built).
// An environment's settings store is restored as it was saved: it is the user's store, which
// may have been changed (even to values validate() refuses) after the environment was built,
// and the environment checks it again whenever it reads it (reset, init).

#include <cstdint>
#include <vector>

#include "vyx/settings.hpp"

namespace vyx {

constexpr std::uint32_t snapshot_format_version = 1;

// A store holding exactly these entries (key, value, default_value), in this order: the
// catalogue's keys first, as every store has them, then any appended ones. Throws
// std::invalid_argument if the lists are not those of a store (a catalogue key missing or
// out of order, a key twice).
VYXSettings settingsFromEntries(const std::vector<SettingEntry>& internal_entries,
                                const std::vector<SettingEntry>& external_entries);

}  // namespace vyx
