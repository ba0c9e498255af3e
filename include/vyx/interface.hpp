#pragma once
// VYXInterface: owns one settings store and, after init(), one environment, and forwards
// the settings accessors and episode operations to them.

#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "vyx/environment.hpp"
#include "vyx/sat_state.hpp"
#include "vyx/settings.hpp"

namespace vyx {

class VYXInterface {
public:
    VYXInterface();

    // Builds a new environment from the current settings. On failure the exception leaves
    // and the previous environment (or none) stays in place, untouched.
    void init();

    int getInt(const std::string& key, bool strict = false) const;
    float getFloat(const std::string& key, bool strict = false) const;
    bool getBool(const std::string& key, bool strict = false) const;
    const std::string& getString(const std::string& key, bool strict = false) const;
    void setInt(const std::string& key, int value);
    void setFloat(const std::string& key, float value);
    void setBool(const std::string& key, bool value);
    void setString(const std::string& key, const std::string& value);

    // Episode operations; before the first successful init() they throw std::runtime_error.
    void reset();
    void resetWithStates(const std::unordered_map<std::string, SatState>& states);
    void act(const std::vector<Vector3d>& actions);
    void getRewards(const std::vector<Vector3d>& actions, std::vector<double>& rewards) const;
    void getObservations(std::vector<VectorXd>& observations) const;
    bool getTerminal() const;
    bool getTruncated() const;
    double getCurrentTime() const;
    bool isCaptured() const;
    std::unordered_map<std::string, SatState> getSatStates() const;

protected:
    // The environment, or std::runtime_error telling the caller to call init() first.
    Duelsphere& env() const;

    std::unique_ptr<Duelsphere> environment;
    std::unique_ptr<VYXSettings> settings;
};

}  // namespace vyx
