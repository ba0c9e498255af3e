"""Real settings that are not finite never reach an environment: validate, init and VYXBatch
refuse the first one in catalogue order, before any range rule, naming its key."""

import math

import pytest
from hypothesis import given, settings
from hypothesis import strategies as st

from _vyx_py import VYXBatch, VYXInterface, VYXSettings

# The real keys in catalogue order (the order validate checks them in).
REAL_KEYS = [
    "second", "sma_base", "ecc_base", "incl_base", "RA_base", "w_base", "TA_base",
    "dv_init_red", "dv_init_blue", "dv_max_per_step_red", "dv_max_per_step_blue",
    "capture_distance", "timestep", "terminal_time", "sma_perturb_max",
    "dist_init_offset_min", "dist_init_offset_max", "reward_time_weight",
    "reward_formation_weight", "reward_fuel_weight", "reward_capture_weight",
    "reward_timeout_weight", "reward_fuelout_weight", "reward_phase_dist_weight",
    "reward_far_sma_penalty_scale", "reward_far_drift_scale", "reward_far_drift_max",
    "reward_far_angle_weight", "reward_near_energy_scale", "reward_near_energy_weight",
    "reward_dist_capture_bonus", "reward_dist_min", "reward_alpha_scale",
]

# Texts as a user may write them; those beyond single precision are stored as infinities.
NOT_FINITE = ["nan", "-nan", "inf", "-inf", "infinity", "1e308", "-1e39", "3.5e38"]
finite_texts = st.floats(width=32, allow_nan=False, allow_infinity=False).map(repr)
texts = st.one_of(st.sampled_from(NOT_FINITE), finite_texts)


def first_not_finite(changes):
    return next((key for key in REAL_KEYS if changes.get(key) in NOT_FINITE), None)


def store(changes):
    s = VYXSettings()
    for key, text in changes.items():
        s.set_string(key, text)
    return s


@settings(max_examples=300, deadline=None)
@given(changes=st.dictionaries(st.sampled_from(REAL_KEYS), texts, max_size=6))
def test_validate_names_the_first_real_setting_that_is_not_finite(changes):
    key = first_not_finite(changes)
    try:
        store(changes).validate()
    except ValueError as e:
        if key is None:
            assert "finite" not in str(e)
        else:
            assert str(e) == f"VYXSettings: {key} must be finite"
    else:
        assert key is None


@pytest.mark.parametrize("key", ["capture_distance", "terminal_time", "reward_far_drift_max"])
@pytest.mark.parametrize("value", [math.inf, -math.inf, math.nan, 1e308])
def test_every_front_end_refuses_a_setting_that_is_not_finite(key, value):
    message = f"^VYXSettings: {key} must be finite$"
    s = VYXSettings()
    s.set_float(key, value)  # narrowed to single precision: 1e308 becomes inf
    with pytest.raises(ValueError, match=message):
        s.validate()
    with pytest.raises(ValueError, match=message):
        VYXBatch(2, s, num_threads=1)
    env = VYXInterface()
    env.setFloat(key, value)
    with pytest.raises(ValueError, match=message):
        env.init()
