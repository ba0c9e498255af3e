// The learner's presentation (LearnerFormat, naturalObservationScale) and the one-environment
// step that the package's single environments take.

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <stdexcept>

#include "vyx/astro.hpp"
#include "vyx/learner.hpp"
#include "vyx/settings.hpp"

namespace vyx {
namespace {

constexpr int obs_size = DuelsphereBatch::obs_size;

TEST(LearnerFormat, DividesByTheScaleInEitherPrecision) {
    double raw[2 * obs_size];
    for (int k = 0; k < 2 * obs_size; ++k) raw[k] = 0.1 + k * 1000.3;
    LearnerFormat format;
    EXPECT_TRUE(format.identity());

    double scale[obs_size];
    for (int k = 0; k < obs_size; ++k) scale[k] = 3.0 + k;
    format.setObservationScale(scale);
    double out64[2 * obs_size];
    float out32[2 * obs_size];
    format.format(raw, 2, out64);
    format.format(raw, 2, out32);
    for (int k = 0; k < 2 * obs_size; ++k) {
        EXPECT_EQ(out64[k], raw[k] / scale[k % obs_size]);
        EXPECT_EQ(out32[k], static_cast<float>(raw[k] / scale[k % obs_size]));
    }

    format.setObservationScale(nullptr);
    format.format(raw, 2, out64);
    EXPECT_EQ(std::memcmp(out64, raw, sizeof raw), 0);
}

TEST(LearnerFormat, RefusesScalesThatAreNotFinitePositiveAndKeepsTheOldOnes) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    LearnerFormat format;
    double good[obs_size];
    for (double& v : good) v = 2.0;
    format.setObservationScale(good);
    format.setActionScale(0.5, 0.25);
    for (double bad : {0.0, -1.0, nan, inf}) {
        SCOPED_TRACE(bad);
        double scale[obs_size];
        for (double& v : scale) v = 1.0;
        scale[7] = bad;
        EXPECT_THROW(format.setObservationScale(scale), std::invalid_argument);
        EXPECT_THROW(format.setActionScale(bad, 1.0), std::invalid_argument);
        EXPECT_THROW(format.setActionScale(1.0, bad), std::invalid_argument);
        EXPECT_EQ(format.observationScale()[7], 2.0);
        EXPECT_EQ(format.actionScale(0), 0.5);
        EXPECT_EQ(format.actionScale(1), 0.25);
    }
}

TEST(NaturalObservationScale, FollowsTheSettingsInForce) {
    VYXSettings settings;
    settings.setFloat("sma_base", 7000.0f);
    settings.setFloat("capture_distance", 2.0f);
    settings.setFloat("dist_init_offset_max", 30.0f);
    settings.setFloat("dv_init_blue", 0.25f);  // the larger budget scales the fuel element
    settings.setFloat("terminal_time", 1800.0f);
    const DuelsphereBatch batch(settings, 1, 1);
    const auto scale = naturalObservationScale(batch);
    const double speed = std::sqrt(mu / 7000.0);
    const double expected[obs_size] = {7000, 7000, 7000, speed, speed, speed, 32, 32, 32,
                                       pi,   0.25f, 1800};
    for (int k = 0; k < obs_size; ++k) EXPECT_EQ(scale[k], expected[k]) << k;
}

// The single environments' step must be the batch's step, bit for bit, with the actions
// multiplied by their factors.
TEST(StepSingle, IsTheBatchStepOfTheScaledActions) {
    VYXSettings settings;
    settings.setFloat("terminal_time", 200.0f);
    DuelsphereBatch single(settings, 1, 1), reference(settings, 1, 1);
    LearnerFormat format;
    format.setActionScale(0.01, 0.02);
    const double blue[3] = {0.1, -0.3, 0.2};
    const double red[3] = {-0.5, 0.9, 0.05};
    for (int step = 0; step < 25; ++step) {
        SCOPED_TRACE(step);
        const SingleStep s = stepSingle(single, format, blue, step % 3 ? red : nullptr);
        double actions[2][3];
        for (int k = 0; k < 3; ++k) {
            actions[0][k] = blue[k] * 0.01;
            actions[1][k] = step % 3 ? red[k] * 0.02 : 0.0;
        }
        double obs[2][obs_size], rewards[2];
        bool terminated, truncated;
        reference.step(&actions[0][0], &obs[0][0], rewards, &terminated, &truncated);
        EXPECT_EQ(std::memcmp(s.observations, obs, sizeof obs), 0);
        EXPECT_EQ(s.reward, rewards[1]);
        EXPECT_EQ(s.terminated, terminated);
        EXPECT_EQ(s.truncated, truncated);
        EXPECT_EQ(s.time, reference.getCurrentTime(0));
        EXPECT_FALSE(s.failed);
    }
    DuelsphereBatch two(settings, 2, 1);
    EXPECT_THROW(stepSingle(two, format, nullptr, nullptr), std::invalid_argument);
}

}  // namespace
}  // namespace vyx
