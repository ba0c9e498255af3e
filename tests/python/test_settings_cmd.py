"""python -m vyx settings and the settings reference generated from it."""

import json
import pathlib
import subprocess
import sys

import pytest

import _vyx_py
from vyx.commands import settings as settings_cmd

DOC = pathlib.Path(__file__).resolve().parents[2] / "docs" / "settings.md"


def vyx_settings(*args):
    return subprocess.run([sys.executable, "-m", "vyx", "settings", *args],
                          capture_output=True, text=True, timeout=120)


def test_committed_reference_is_current():
    assert DOC.read_text() == settings_cmd.render_markdown(), (
        "docs/settings.md is stale: regenerate it with "
        "python -m vyx settings --markdown > docs/settings.md")


def test_json_is_the_catalogue():
    done = vyx_settings("--json")
    assert done.returncode == 0, done.stderr
    entries = json.loads(done.stdout)
    assert entries == [{**e, "read_by": list(e["read_by"])} for e in _vyx_py.CATALOGUE]


def test_table_has_one_line_per_key_in_order():
    done = vyx_settings()
    assert done.returncode == 0, done.stderr
    lines = done.stdout.splitlines()[2:]
    assert [line.split()[0] for line in lines] == [e["key"] for e in _vyx_py.CATALOGUE]
    unread = {e["key"] for e in _vyx_py.CATALOGUE if not e["read_by"]}
    assert {line.split()[0] for line in lines if "no effect" in line} == unread
    assert "reward_formation_weight" in unread and "year" in unread


@pytest.mark.parametrize("entry, text", [
    ({"type": "int", "default": 42}, "42"),
    ({"type": "float", "default": 42164.0}, "42164"),
    ({"type": "float", "default": float.fromhex("0x1.47ae14p-7")}, "0.01"),  # float32 0.01
    ({"type": "float", "default": -1.0}, "-1"),
], ids=["int", "whole float", "float32 widened", "negative"])
def test_defaults_print_as_the_store_writes_them(entry, text):
    assert settings_cmd.default_text(entry) == text


def test_json_and_markdown_exclude_each_other():
    done = vyx_settings("--json", "--markdown")
    assert done.returncode == 2
    assert "not allowed with" in done.stderr
