"""Real settings that are not finite never reach an environment: validate, init and VYXBatch
refuse them naming the key (the property over random texts is in test_robustness.py)."""

import math

import pytest

from _vyx_py import VYXBatch, VYXInterface, VYXSettings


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
