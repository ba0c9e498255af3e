"""A strict read of a missing key from Python writes the library's message and raises
SystemExit(255): uncaught, the interpreter exits with 255 after finally blocks and atexit
handlers; caught, it carries on. Each case runs in a child interpreter."""

import subprocess
import sys
import textwrap

import pytest

MESSAGE = "No value found for key: nokey. Make sure all the settings files are loaded.\n"

READS = {
    "get_int": "_vyx_py.VYXSettings().get_int('nokey', True)",
    "get_float": "_vyx_py.VYXSettings().get_float('nokey', strict=True)",
    "get_bool": "_vyx_py.VYXSettings().get_bool('nokey', True)",
    "get_string": "_vyx_py.VYXSettings().get_string(key='nokey', strict=True)",
    "getInt": "_vyx_py.VYXInterface().getInt('nokey', True)",
    "getFloat": "_vyx_py.VYXInterface().getFloat('nokey', True)",
    "getBool": "_vyx_py.VYXInterface().getBool('nokey', strict=True)",
    "getString": "_vyx_py.VYXInterface().getString('nokey', True)",
}


def child(code):
    return subprocess.run([sys.executable, "-c", textwrap.dedent(code)], capture_output=True,
                          text=True, timeout=60)


@pytest.mark.parametrize("read", READS.values(), ids=READS.keys())
def test_uncaught_strict_read_exits_255_after_finally_and_atexit(read):
    done = child(f"""
        import atexit
        import _vyx_py
        atexit.register(print, "atexit ran")
        try:
            {read}
            print("read returned")
        finally:
            print("finally ran")
    """)
    assert done.returncode == 255
    assert done.stdout == "finally ran\natexit ran\n"
    assert done.stderr == MESSAGE


@pytest.mark.parametrize("read", READS.values(), ids=READS.keys())
def test_caught_strict_read_lets_the_interpreter_carry_on(read):
    done = child(f"""
        import _vyx_py
        try:
            {read}
        except SystemExit as e:
            print("caught", e.code)
        print(_vyx_py.VYXSettings().get_int("random_seed", True))
    """)
    assert done.returncode == 0, done.stderr
    assert done.stdout == "caught 255\n42\n"
    assert done.stderr == MESSAGE


def test_strict_reads_of_present_keys_and_lenient_reads_are_unchanged():
    from _vyx_py import VYXInterface, VYXSettings

    s = VYXSettings()
    assert (s.get_int("random_seed", True), s.get_float("timestep", True),
            s.get_bool("timestep", True), s.get_string("dv_init_red", True)) == (
        42, 10.0, False, "0.2")
    assert VYXInterface().getString("random_seed", True) == "42"
    with pytest.raises(IndexError, match="unknown key 'nokey'"):
        s.get_int("nokey")
