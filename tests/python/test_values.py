"""The module frame and its value classes: SatState views, VYXSettings, exception mapping."""

import gc
import subprocess
import sys

import numpy as np
import pytest

import _vyx_py
from _vyx_py import SatState, VYXSettings


def test_version_and_classes_in_order():
    assert _vyx_py.__version__ == "0.1.0"
    names = [n for n in vars(_vyx_py) if not n.startswith("_")]
    assert names[:4] == ["SatState", "VYXSettings", "VYXInterface", "VYXBatch"]


def test_default_sat_state_and_repr():
    s = SatState()
    np.testing.assert_array_equal(s.r_j2000, [0, 0, 0])
    np.testing.assert_array_equal(s.v_j2000, [0, 0, 0])
    assert s.dv_remain == 0.0 and s.is_alive is False
    assert repr(s) == (
        "[SatState]\n    R: [0.0000, 0.0000, 0.0000]    V: [0.0000, 0.0000, 0.0000]"
        "    dv_remain: 0.0000    Status: Dead\n"
    )
    s.r_j2000 = np.array([42164.0, 0, 0])
    s.v_j2000 = np.array([0, 3.0747, 0])
    s.dv_remain, s.is_alive = 0.2, True
    assert repr(s) == (
        "[SatState]\n    R: [42164.0000,     0.0000,     0.0000]    V: [0.0000, 3.0747, 0.0000]"
        "    dv_remain: 0.2000    Status: Alive\n"
    )


def test_vector_properties_are_views_of_the_record():
    s = SatState()
    before = s.r_j2000
    assert before.shape == (3,) and before.dtype == np.float64
    assert before.flags.c_contiguous and before.flags.writeable
    before[1] = 5.0
    assert s.r_j2000[1] == 5.0
    s.r_j2000 = np.array([7.0, 8.0, 9.0])
    np.testing.assert_array_equal(before, [7, 8, 9])  # assigned in place


def test_view_keeps_its_record_alive():
    view = SatState().v_j2000
    gc.collect()
    view[:] = [1.0, 2.0, 3.0]
    np.testing.assert_array_equal(view, [1, 2, 3])


@pytest.mark.parametrize(
    "value",
    [
        np.arange(3, dtype=np.int32),  # converted
        np.arange(6.0)[::2],  # strided
        np.arange(3.0).reshape(3, 1)[:, 0],
        np.frombuffer(np.arange(3.0).tobytes()),  # read-only
        np.arange(3, dtype=np.float32),
    ],
    ids=["int32", "strided", "column", "readonly", "float32"],
)
def test_vector_setter_accepts_convertible_arrays(value):
    s = SatState()
    s.r_j2000 = value
    np.testing.assert_array_equal(s.r_j2000, np.asarray(value, dtype=np.float64))


@pytest.mark.parametrize(
    "value",
    [np.zeros(4), np.zeros((3, 1)), [0.0, 1.0, 2.0], None, "abc", np.array(["a", "b", "c"])],
    ids=["four", "column", "list", "none", "str", "text-array"],
)
def test_vector_setter_refuses(value):
    s = SatState()
    s.r_j2000 = np.array([1.0, 2.0, 3.0])
    with pytest.raises(TypeError):
        s.r_j2000 = value
    np.testing.assert_array_equal(s.r_j2000, [1, 2, 3])


def test_scalar_properties_convert_strictly():
    s = SatState()
    with pytest.raises(TypeError):
        s.is_alive = 1
    s.is_alive = True
    assert s.is_alive is True
    s.dv_remain = 1  # an int has a float conversion
    assert s.dv_remain == 1.0
    with pytest.raises(TypeError):
        s.dv_remain = "0.1"


def test_settings_round_trips():
    st = VYXSettings()
    assert st.get_int("random_seed") == 42
    assert st.get_string(key="dv_init_red") == "0.2"
    st.set_float("timestep", 0.1)
    assert st.get_float("timestep") == 0.10000000149011612
    assert st.get_string("timestep", False) == "0.1"
    st.set_int(key="random_seed", value=-2147483648)
    assert st.get_int("random_seed", strict=True) == -2147483648
    st.set_string("timestep", "abc")
    assert st.get_float("timestep") == 0.0
    st.set_bool("timestep", True)
    assert st.get_bool("timestep") is True


@pytest.mark.parametrize(
    "call",
    [
        lambda st: st.set_int("random_seed", 2147483648),
        lambda st: st.set_int("random_seed", 3.0),
        lambda st: st.set_float("timestep", "1.0"),
        lambda st: st.set_bool("timestep", 1),
        lambda st: st.set_bool("timestep", np.bool_(True)),
        lambda st: st.set_string("timestep", b"1.0"),
        lambda st: st.get_int(b"random_seed"),
        lambda st: st.get_int("random_seed", flag=True),
        lambda st: st.validate(1),
    ],
    ids=["int-overflow", "int-from-float", "float-from-text", "bool-from-int", "numpy-bool",
         "bytes-value", "bytes-key", "unknown-keyword", "extra-arg"],
)
def test_settings_refuse_unconvertible_arguments(call):
    with pytest.raises(TypeError):
        call(VYXSettings())


def test_settings_errors_map_to_python_exceptions():
    st = VYXSettings()
    with pytest.raises(RuntimeError) as e:
        st.set_int("abc", 1)
    assert str(e.value) == (
        "The key abc you are trying to set does not exist or has incorrect value type.\n"
    )
    with pytest.raises(IndexError, match=r"^VYXSettings: unknown key 'abc'$"):
        st.get_float("abc")
    st.set_float("timestep", -1.0)
    with pytest.raises(ValueError, match=r"^VYXSettings: timestep must be > 0$"):
        st.validate()
    st.set_string("timestep", "nan")
    with pytest.raises(ValueError, match=r"^VYXSettings: timestep must be finite$"):
        st.validate()


def test_strict_read_of_missing_key_ends_the_process():
    code = "import _vyx_py; _vyx_py.VYXSettings().get_int('abc', True); print('survived')"
    done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True)
    assert done.returncode == 255
    assert done.stdout == ""
    assert done.stderr == (
        "No value found for key: abc. Make sure all the settings files are loaded.\n"
    )
