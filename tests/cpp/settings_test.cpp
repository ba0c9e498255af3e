#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

#include "vyx/catalogue.hpp"
#include "vyx/logger.hpp"
#include "vyx/settings.hpp"

using vyx::VYXSettings;

namespace {

const char* const catalogue_keys[] = {
    "random_seed", "year", "month", "day", "hour", "minute", "second", "sma_base", "ecc_base",
    "incl_base", "RA_base", "w_base", "TA_base", "dv_init_red", "dv_init_blue",
    "dv_max_per_step_red", "dv_max_per_step_blue", "capture_distance", "timestep",
    "terminal_time", "sma_perturb_max", "dist_init_offset_min", "dist_init_offset_max",
    "reward_time_weight", "reward_formation_weight", "reward_fuel_weight",
    "reward_capture_weight", "reward_timeout_weight", "reward_fuelout_weight",
    "reward_phase_dist_weight", "reward_far_sma_penalty_scale", "reward_far_drift_scale",
    "reward_far_drift_max", "reward_far_angle_weight", "reward_near_energy_scale",
    "reward_near_energy_weight", "reward_dist_capture_bonus", "reward_dist_min",
    "reward_alpha_scale"};

const char* const catalogue_texts[] = {
    "42", "2027", "9", "1", "16", "0", "0", "42164", "0", "0", "0", "0", "0", "0.2", "0.2",
    "0.01", "0.01", "5", "10", "3600", "10", "1", "20", "-0.01", "0.04", "-0.05", "10", "-2",
    "-1", "1", "10", "5", "2", "0.5", "10", "0.05", "0.1", "-1", "1"};

}  // namespace

TEST(SettingsCatalogue, KeysInOrderWithTheirTexts) {
    VYXSettings s;
    ASSERT_EQ(s.internalEntries().size(), 39u);
    for (int i = 0; i < 39; ++i) {
        SCOPED_TRACE(catalogue_keys[i]);
        const auto& e = s.internalEntries()[i];
        EXPECT_EQ(e.key, catalogue_keys[i]);
        EXPECT_EQ(e.value, catalogue_texts[i]);
        EXPECT_EQ(e.default_value, catalogue_texts[i]);
        EXPECT_EQ(s.getInternalPos(catalogue_keys[i]), i);
        EXPECT_EQ(s.getExternalPos(catalogue_keys[i]), -1);
    }
    EXPECT_TRUE(s.externalEntries().empty());
    EXPECT_NO_THROW(s.validate());
}

// The published catalogue is the one the store registers: same order, and each default
// reads back as the table holds it.
TEST(SettingsCatalogue, PublishedTableIsTheRegisteredOne) {
    VYXSettings s;
    const auto& table = vyx::settingsCatalogue();
    ASSERT_EQ(table.size(), s.internalEntries().size());
    for (std::size_t i = 0; i < table.size(); ++i) {
        const vyx::SettingInfo& info = table[i];
        SCOPED_TRACE(info.key);
        EXPECT_EQ(s.internalEntries()[i].key, info.key);
        EXPECT_STRNE(info.meaning, "");
        if (info.type == vyx::SettingType::Int) {
            EXPECT_EQ(s.getInt(info.key), info.int_default);
        } else {
            EXPECT_EQ(s.getFloat(info.key), info.float_default);
        }
    }
}

// Which keys change the game, and where: a key wrongly marked would mislead every reader of
// the settings reference.
TEST(SettingsCatalogue, ReadersOfEachKey) {
    using vyx::read_at_construction;
    using vyx::read_by_rewards;
    using vyx::read_every_reset;
    const unsigned rewards = read_at_construction | read_by_rewards;
    const struct {
        const char* key;
        unsigned read_by;
    } cases[] = {
        {"random_seed", read_at_construction},
        {"year", 0}, {"month", 0}, {"day", 0}, {"hour", 0}, {"minute", 0}, {"second", 0},
        {"sma_base", read_every_reset}, {"TA_base", read_every_reset},
        {"dv_init_red", read_at_construction}, {"timestep", read_at_construction},
        {"dv_max_per_step_red", rewards}, {"capture_distance", rewards},
        {"reward_time_weight", rewards}, {"reward_fuel_weight", rewards},
        {"reward_capture_weight", rewards}, {"reward_phase_dist_weight", rewards},
        {"reward_formation_weight", 0}, {"reward_timeout_weight", vyx::read_by_options},
        {"reward_fuelout_weight", vyx::read_by_options}, {"reward_far_sma_penalty_scale", 0},
        {"reward_near_energy_weight", 0}, {"reward_dist_min", 0}, {"reward_alpha_scale", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.key);
        const vyx::SettingInfo* found = nullptr;
        for (const auto& info : vyx::settingsCatalogue())
            if (std::string(info.key) == c.key) found = &info;
        ASSERT_NE(found, nullptr);
        EXPECT_EQ(found->read_by, c.read_by);
    }
    int unread = 0;
    for (const auto& info : vyx::settingsCatalogue()) unread += info.read_by == 0;
    EXPECT_EQ(unread, 6 + 1 + 9);  // the date keys, the formation weight, the element-based reward
}

TEST(SettingsStore, TypedWritesStoreStreamText) {
    struct Case {
        const char* name;
        void (*write)(VYXSettings&);
        const char* key;
        const char* text;
    };
    const Case cases[] = {
        {"float 0.1", [](VYXSettings& s) { s.setFloat("timestep", 0.1f); }, "timestep", "0.1"},
        {"float 1e-5", [](VYXSettings& s) { s.setFloat("timestep", 1e-5f); }, "timestep", "1e-05"},
        {"float beyond 6 digits",
         [](VYXSettings& s) { s.setFloat("sma_base", 1234567.0f); }, "sma_base", "1.23457e+06"},
        {"int on a real key", [](VYXSettings& s) { s.setInt("timestep", 7); }, "timestep", "7"},
        {"negative int", [](VYXSettings& s) { s.setInt("random_seed", -12); }, "random_seed", "-12"},
        {"bool true", [](VYXSettings& s) { s.setBool("timestep", true); }, "timestep", "1"},
        {"bool false", [](VYXSettings& s) { s.setBool("timestep", false); }, "timestep", "0"},
        {"string kept as is", [](VYXSettings& s) { s.setString("timestep", "abc"); }, "timestep",
         "abc"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        VYXSettings s;
        const std::string before = s.internalEntries()[s.getInternalPos(c.key)].default_value;
        c.write(s);
        EXPECT_EQ(s.getString(c.key), c.text);
        // A typed write never touches the recorded default.
        EXPECT_EQ(s.internalEntries()[s.getInternalPos(c.key)].default_value, before);
        EXPECT_TRUE(s.externalEntries().empty());
    }
    VYXSettings s;
    s.setFloat("sma_base", 1234567.0f);
    EXPECT_EQ(s.getFloat("sma_base"), 1234570.0f);
    s.setInt("timestep", 7);
    EXPECT_EQ(s.getFloat("timestep"), 7.0f);
}

TEST(SettingsStore, UndeclaredKeyIsRefusedAndNothingStored) {
    VYXSettings s;
    const std::string message =
        "The key nope you are trying to set does not exist or has incorrect value type.\n";
    const auto expect_refused = [&](auto&& write) {
        try {
            write();
            ADD_FAILURE() << "no exception";
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(e.what(), message);
        }
    };
    expect_refused([&] { s.setInt("nope", 1); });
    expect_refused([&] { s.setFloat("nope", 1.0f); });
    expect_refused([&] { s.setBool("nope", true); });
    expect_refused([&] { s.setString("nope", "x"); });
    EXPECT_EQ(s.internalEntries().size(), 39u);
    EXPECT_TRUE(s.externalEntries().empty());
}

TEST(SettingsStore, ListWritesAndHints) {
    VYXSettings s;
    EXPECT_EQ(s.setInternal("extra", "a"), 39);
    for (int hint : {-1, 39, 1000, -5, 3}) {
        SCOPED_TRACE(hint);
        EXPECT_EQ(s.setInternal("extra", "b", hint), 39);
    }
    EXPECT_EQ(s.internalEntries().size(), 40u);
    EXPECT_EQ(s.internalEntries()[39].value, "b");
    EXPECT_EQ(s.internalEntries()[39].default_value, "");
    EXPECT_EQ(s.setInternal("extra", "c", 39, true), 39);
    EXPECT_EQ(s.internalEntries()[39].default_value, "c");

    // An external entry for an internal key is stored but never read.
    EXPECT_EQ(s.setExternal("timestep", "99", -1, true), 0);
    EXPECT_EQ(s.getExternalPos("timestep"), 0);
    EXPECT_EQ(s.externalEntries()[0].default_value, "99");
    EXPECT_EQ(s.getFloat("timestep"), 10.0f);
    s.setExternal("only_external", "2.5");
    EXPECT_EQ(s.getFloat("only_external"), 2.5f);
}

TEST(SettingsStore, ParsingRules) {
    struct Case {
        const char* text;
        int as_int;
        float as_float;
        bool as_bool;
    };
    const float inf = std::numeric_limits<float>::infinity();
    const Case cases[] = {
        {"42", 42, 42.0f, false},
        {"3.9", 3, 3.9f, false},
        {"-12abc", -12, -12.0f, false},
        {"  7", 7, 7.0f, false},
        {"abc", 0, 0.0f, false},
        {"", 0, 0.0f, false},
        {"1", 1, 1.0f, true},
        {"true", 0, 0.0f, true},
        {"True", 0, 0.0f, true},
        {"TRUE", 0, 0.0f, false},
        {"true ", 0, 0.0f, false},
        {"2", 2, 2.0f, false},
        {"inf", 0, inf, false},
        {"1e3", 1, 1000.0f, false},
        // Beyond the 32-bit range an int saturates.
        {"99999999999", std::numeric_limits<int>::max(), 99999999999.0f, false},
        {"-99999999999", std::numeric_limits<int>::min(), -99999999999.0f, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        VYXSettings s;
        s.setString("timestep", c.text);
        EXPECT_EQ(s.getInt("timestep"), c.as_int);
        EXPECT_EQ(s.getFloat("timestep"), c.as_float);
        EXPECT_EQ(s.getBool("timestep"), c.as_bool);
    }
    VYXSettings s;
    s.setString("timestep", "nan");
    EXPECT_TRUE(std::isnan(s.getFloat("timestep")));
}

TEST(SettingsStore, TrueIsOnlyTrueForInternalKeys) {
    VYXSettings s;
    s.setExternal("ext_upper", "True");
    s.setExternal("ext_lower", "true");
    EXPECT_FALSE(s.getBool("ext_upper"));
    EXPECT_TRUE(s.getBool("ext_lower"));
}

TEST(SettingsStore, MissingKeyNonStrictThrowsOutOfRange) {
    VYXSettings s;
    try {
        s.getInt("abc", false);
        FAIL() << "no exception";
    } catch (const std::out_of_range& e) {
        EXPECT_STREQ(e.what(), "VYXSettings: unknown key 'abc'");
    }
    EXPECT_THROW(s.getFloat("abc"), std::out_of_range);
    EXPECT_THROW(s.getBool("abc"), std::out_of_range);
    EXPECT_THROW(s.getString("abc"), std::out_of_range);
}

TEST(SettingsStoreDeathTest, MissingKeyStrictLogsAndExits255) {
    VYXSettings s;
    EXPECT_EXIT(s.getFloat("abc", true), testing::ExitedWithCode(255),
                "^No value found for key: abc\\. Make sure all the settings files are loaded\\.\n$");
    // Silenced by the logger's threshold, yet the process still ends.
    EXPECT_EXIT(
        {
            vyx::Logger::setMode(static_cast<vyx::Logger::mode>(3));
            s.getInt("abc", true);
        },
        testing::ExitedWithCode(255), "^$");
}

TEST(SettingsStore, CopyToCopiesValuesNotDefaults) {
    VYXSettings source;
    source.setFloat("timestep", 2.5f);
    source.setExternal("ext", "x");
    VYXSettings target;
    target.setInternal("target_only", "t");
    source.copyTo(target);
    for (const auto& e : source.internalEntries()) {
        SCOPED_TRACE(e.key);
        EXPECT_EQ(target.getString(e.key), e.value);
    }
    EXPECT_EQ(target.getString("ext"), "x");
    EXPECT_EQ(target.getString("target_only"), "t");
    EXPECT_EQ(target.internalEntries()[target.getInternalPos("timestep")].default_value, "10");
    EXPECT_EQ(target.externalEntries()[0].default_value, "");
}

namespace {

struct ValidateCase {
    const char* name;
    void (*change)(VYXSettings&);
    const char* message;  // nullptr: passes
};

const ValidateCase validate_cases[] = {
    {"sma_base 0", [](VYXSettings& s) { s.setFloat("sma_base", 0.0f); },
     "VYXSettings: sma_base must be > 0"},
    {"ecc_base 1", [](VYXSettings& s) { s.setFloat("ecc_base", 1.0f); },
     "VYXSettings: ecc_base must be in [0, 1)"},
    {"ecc_base -0.1", [](VYXSettings& s) { s.setFloat("ecc_base", -0.1f); },
     "VYXSettings: ecc_base must be in [0, 1)"},
    {"ecc_base 0.999", [](VYXSettings& s) { s.setFloat("ecc_base", 0.999f); }, nullptr},
    {"incl_base float pi passes",
     [](VYXSettings& s) { s.setFloat("incl_base", 3.14159265358979f); }, nullptr},
    {"incl_base text above pi", [](VYXSettings& s) { s.setString("incl_base", "3.1415927"); },
     "VYXSettings: incl_base must be in [0, pi] rad"},
    {"incl_base -1", [](VYXSettings& s) { s.setFloat("incl_base", -1.0f); },
     "VYXSettings: incl_base must be in [0, pi] rad"},
    {"RA_base float 2pi stored above 2pi",
     [](VYXSettings& s) { s.setFloat("RA_base", 6.28318530717959f); },
     "VYXSettings: RA_base must be in [0, 2*pi] rad"},
    {"w_base 7", [](VYXSettings& s) { s.setFloat("w_base", 7.0f); },
     "VYXSettings: w_base must be in [0, 2*pi] rad"},
    {"TA_base -0.5", [](VYXSettings& s) { s.setFloat("TA_base", -0.5f); },
     "VYXSettings: TA_base must be in [0, 2*pi] rad"},
    {"dv_init_red 0", [](VYXSettings& s) { s.setFloat("dv_init_red", 0.0f); },
     "VYXSettings: dv_init_red must be > 0"},
    {"dv_init_blue 0", [](VYXSettings& s) { s.setFloat("dv_init_blue", 0.0f); },
     "VYXSettings: dv_init_blue must be > 0"},
    {"dv_max_per_step_red 0", [](VYXSettings& s) { s.setFloat("dv_max_per_step_red", 0.0f); },
     "VYXSettings: dv_max_per_step_red must be > 0"},
    {"dv_max_per_step_blue 0", [](VYXSettings& s) { s.setFloat("dv_max_per_step_blue", 0.0f); },
     "VYXSettings: dv_max_per_step_blue must be > 0"},
    {"capture_distance 0", [](VYXSettings& s) { s.setFloat("capture_distance", 0.0f); },
     "VYXSettings: capture_distance must be > 0"},
    {"timestep abc reads 0", [](VYXSettings& s) { s.setString("timestep", "abc"); },
     "VYXSettings: timestep must be > 0"},
    {"terminal_time 0", [](VYXSettings& s) { s.setFloat("terminal_time", 0.0f); },
     "VYXSettings: terminal_time must be > 0"},
    {"terminal_time == timestep", [](VYXSettings& s) { s.setFloat("terminal_time", 10.0f); },
     nullptr},
    {"terminal_time < timestep", [](VYXSettings& s) { s.setFloat("terminal_time", 9.0f); },
     "VYXSettings: terminal_time must be >= timestep"},
    {"sma_perturb_max 0", [](VYXSettings& s) { s.setFloat("sma_perturb_max", 0.0f); },
     "VYXSettings: sma_perturb_max must be > 0"},
    {"sma_perturb_max == sma_base",
     [](VYXSettings& s) { s.setFloat("sma_perturb_max", 42164.0f); },
     "VYXSettings: sma_perturb_max must be < sma_base"},
    {"dist_init_offset_min -1", [](VYXSettings& s) { s.setFloat("dist_init_offset_min", -1.0f); },
     "VYXSettings: dist_init_offset_min must be >= 0"},
    {"dist_init_offset_min 0", [](VYXSettings& s) { s.setFloat("dist_init_offset_min", 0.0f); },
     "VYXSettings: dist_init_offset_min must be > 0"},
    {"dist_init_offset_max == min",
     [](VYXSettings& s) { s.setFloat("dist_init_offset_max", 1.0f); },
     "VYXSettings: dist_init_offset_min must be < dist_init_offset_max"},
    {"reward_time_weight 0", [](VYXSettings& s) { s.setFloat("reward_time_weight", 0.0f); },
     nullptr},
    {"reward_time_weight 0.001", [](VYXSettings& s) { s.setFloat("reward_time_weight", 0.001f); },
     "VYXSettings: reward_time_weight (penalty) must be <= 0"},
    {"reward_formation_weight -1",
     [](VYXSettings& s) { s.setFloat("reward_formation_weight", -1.0f); },
     "VYXSettings: reward_formation_weight must be >= 0"},
    {"reward_fuel_weight 1", [](VYXSettings& s) { s.setFloat("reward_fuel_weight", 1.0f); },
     "VYXSettings: reward_fuel_weight (penalty) must be <= 0"},
    {"reward_capture_weight -1",
     [](VYXSettings& s) { s.setFloat("reward_capture_weight", -1.0f); },
     "VYXSettings: reward_capture_weight must be >= 0"},
    {"reward_timeout_weight 1", [](VYXSettings& s) { s.setFloat("reward_timeout_weight", 1.0f); },
     "VYXSettings: reward_timeout_weight (penalty) must be <= 0"},
    {"reward_fuelout_weight 1", [](VYXSettings& s) { s.setFloat("reward_fuelout_weight", 1.0f); },
     "VYXSettings: reward_fuelout_weight (penalty) must be <= 0"},
    {"reward_phase_dist_weight -1",
     [](VYXSettings& s) { s.setFloat("reward_phase_dist_weight", -1.0f); },
     "VYXSettings: reward_phase_dist_weight must be >= 0"},
    {"first failing rule wins",
     [](VYXSettings& s) {
         s.setFloat("ecc_base", -1.0f);
         s.setFloat("sma_base", 0.0f);
     },
     "VYXSettings: sma_base must be > 0"},
    {"keys without a rule accept anything",
     [](VYXSettings& s) {
         s.setString("random_seed", "junk");
         s.setFloat("second", -1e30f);
         s.setFloat("reward_dist_min", 1e30f);
         s.setFloat("reward_alpha_scale", -5.0f);
     },
     nullptr},
    // Real values that are not finite are refused before any range rule, each key in
    // catalogue order, whether or not the key has a rule; text that overflows single
    // precision reads as an infinity.
    {"NaN timestep", [](VYXSettings& s) { s.setString("timestep", "nan"); },
     "VYXSettings: timestep must be finite"},
    {"NaN dist_init_offset_max",
     [](VYXSettings& s) { s.setString("dist_init_offset_max", "nan"); },
     "VYXSettings: dist_init_offset_max must be finite"},
    {"NaN incl_base", [](VYXSettings& s) { s.setString("incl_base", "nan"); },
     "VYXSettings: incl_base must be finite"},
    {"inf capture_distance",
     [](VYXSettings& s) {
         s.setFloat("capture_distance", std::numeric_limits<float>::infinity());
     },
     "VYXSettings: capture_distance must be finite"},
    {"text 1e308 terminal_time", [](VYXSettings& s) { s.setString("terminal_time", "1e308"); },
     "VYXSettings: terminal_time must be finite"},
    {"-inf reward_time_weight, which its rule would take",
     [](VYXSettings& s) { s.setString("reward_time_weight", "-inf"); },
     "VYXSettings: reward_time_weight must be finite"},
    {"inf on keys without a rule",
     [](VYXSettings& s) { s.setString("reward_far_drift_max", "inf"); },
     "VYXSettings: reward_far_drift_max must be finite"},
    {"inf second", [](VYXSettings& s) { s.setString("second", "-1e39"); },
     "VYXSettings: second must be finite"},
    {"not finite before any range rule",
     [](VYXSettings& s) {
         s.setFloat("sma_base", 0.0f);
         s.setString("reward_alpha_scale", "inf");
     },
     "VYXSettings: reward_alpha_scale must be finite"},
    {"first key in catalogue order",
     [](VYXSettings& s) {
         s.setString("TA_base", "nan");
         s.setString("sma_base", "inf");
     },
     "VYXSettings: sma_base must be finite"},
    {"largest finite floats pass",
     [](VYXSettings& s) {
         s.setFloat("reward_far_drift_max", std::numeric_limits<float>::max());
         s.setFloat("reward_dist_min", std::numeric_limits<float>::lowest());
         s.setFloat("terminal_time", std::numeric_limits<float>::max());
     },
     nullptr},
    {"integer keys are not real settings",
     [](VYXSettings& s) { s.setString("year", "inf"); },
     nullptr},
};

}  // namespace

TEST(SettingsValidate, RulesAndMessages) {
    for (const ValidateCase& c : validate_cases) {
        SCOPED_TRACE(c.name);
        VYXSettings s;
        c.change(s);
        if (c.message == nullptr) {
            EXPECT_NO_THROW(s.validate());
            continue;
        }
        try {
            s.validate();
            ADD_FAILURE() << "validate passed";
        } catch (const std::invalid_argument& e) {
            EXPECT_STREQ(e.what(), c.message);
        }
    }
}
