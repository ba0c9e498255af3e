// VYXInterface: ownership of the settings store and the environment, and one-call forwarders.

#include <memory>
#include <stdexcept>

#include "vyx/interface.hpp"

namespace vyx {

VYXInterface::VYXInterface() : settings(std::make_unique<VYXSettings>()) {}

void VYXInterface::init() {
    // Build first, install second: a constructor that throws (validation, missing key) leaves
    // the previous environment and its episode untouched.
    auto fresh = std::make_unique<Duelsphere>(*settings);
    environment = std::move(fresh);
}

Duelsphere& VYXInterface::env() const {
    if (!environment) {
        throw std::runtime_error("VYXInterface: no environment; call init() first");
    }
    return *environment;
}

int VYXInterface::getInt(const std::string& key, bool strict) const {
    return settings->getInt(key, strict);
}
float VYXInterface::getFloat(const std::string& key, bool strict) const {
    return settings->getFloat(key, strict);
}
bool VYXInterface::getBool(const std::string& key, bool strict) const {
    return settings->getBool(key, strict);
}
const std::string& VYXInterface::getString(const std::string& key, bool strict) const {
    return settings->getString(key, strict);
}
void VYXInterface::setInt(const std::string& key, int value) { settings->setInt(key, value); }
void VYXInterface::setFloat(const std::string& key, float value) {
    settings->setFloat(key, value);
}
void VYXInterface::setBool(const std::string& key, bool value) { settings->setBool(key, value); }
void VYXInterface::setString(const std::string& key, const std::string& value) {
    settings->setString(key, value);
}

void VYXInterface::reset() { env().reset(); }
void VYXInterface::resetWithStates(const std::unordered_map<std::string, SatState>& states) {
    env().resetWithStates(states);
}
void VYXInterface::act(const std::vector<Vector3d>& actions) { env().act(actions); }
void VYXInterface::getRewards(const std::vector<Vector3d>& actions,
                              std::vector<double>& rewards) const {
    env().getRewards(actions, rewards);
}
void VYXInterface::getObservations(std::vector<VectorXd>& observations) const {
    env().getObservations(observations);
}
bool VYXInterface::getTerminal() const { return env().isTerminal(); }
bool VYXInterface::getTruncated() const { return env().isTruncated(); }
double VYXInterface::getCurrentTime() const { return env().getCurrentTime(); }
bool VYXInterface::isCaptured() const { return env().isCaptured(); }
std::unordered_map<std::string, SatState> VYXInterface::getSatStates() const {
    return env().getSatStates();
}

}  // namespace vyx
