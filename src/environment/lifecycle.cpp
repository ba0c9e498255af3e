// Duelsphere construction, episode starts, state read-out and the end-of-episode rules.

#include <cstdint>
#include <stdexcept>
#include <string>

#include "game.hpp"
#include "vyx/environment.hpp"
#include "vyx/settings.hpp"

namespace vyx {

namespace {

constexpr int blue = 0;
constexpr int red = 1;
constexpr int obs_size = 12;

}  // namespace

Duelsphere::Duelsphere(const VYXSettings& settings_)
    : settings(settings_), params(detail::readGameParams(settings_)) {
    // MT19937's standard initialisation; a negative seed counts as its bit pattern.
    rng.seed(static_cast<std::uint32_t>(params->random_seed));
    reset();
}

void Duelsphere::reset() {
    // The base orbit is read again every episode, so a change in the store applies to the
    // next reset without building a new environment. It is checked as validate() checks it
    // before anything changes: a value validate() would refuse leaves the episode as it was.
    detail::EpisodeDraws draws = params->draws;
    draws.base = detail::readBaseOrbit(settings);
    validatePerturbation(static_cast<float>(params->sma_perturb_max),
                         static_cast<float>(draws.base[0]));
    detail::startEpisode(draws, rng, state);
}

void Duelsphere::resetWithStates(const std::unordered_map<std::string, SatState>& states) {
    detail::checkSatStates(*params, states);
    for (int i = 0; i < num_agents; ++i) {
        const auto it = states.find(agent_keys[i]);
        if (it != states.end()) state.sat[i] = it->second;
    }
    state.current_time = 0.0;
    state.step_count = 0;
    detail::updateDerived(state);
}

std::unordered_map<std::string, SatState> Duelsphere::getSatStates() const {
    std::unordered_map<std::string, SatState> out;
    for (int i = 0; i < num_agents; ++i) out.emplace(agent_keys[i], state.sat[i]);
    return out;
}

void Duelsphere::checkAlive() {
    detail::checkAlive(state.sat[blue], state.sat[red], state.separation,
                       params->capture_distance);
}

bool Duelsphere::isCaptured() const { return detail::isCaptured(state); }

bool Duelsphere::isTerminal() const { return detail::isTerminal(state); }

bool Duelsphere::isTruncated() const { return detail::isTruncated(*params, state); }

int Duelsphere::getObsSize(int /*agent*/) const { return obs_size; }

const SatState& Duelsphere::agentState(int agent) const {
    if (agent != blue && agent != red) {
        throw std::out_of_range("Duelsphere: agent index " + std::to_string(agent) +
                                " out of range; expected 0 (blue) or 1 (red)");
    }
    return state.sat[agent];
}

}  // namespace vyx
