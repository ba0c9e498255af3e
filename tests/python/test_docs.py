"""The documentation of _vyx_py: named signatures, VYXBatch's docstrings, the module
reference, and the README's Python sessions run as shown."""

import pathlib
import re
import subprocess
import sys

import numpy as np
import pytest

import _vyx_py

ROOT = pathlib.Path(__file__).resolve().parents[2]
CLASSES = [_vyx_py.SatState, _vyx_py.VYXSettings, _vyx_py.VYXInterface, _vyx_py.VYXBatch]


def members(cls):
    return {name: value for name, value in vars(cls).items()
            if not name.startswith("_") or name == "__init__"}


def signatures(obj):
    if isinstance(obj, property):
        return [s for f in (obj.fget, obj.fset) if f is not None
                for s, *_ in f.__nb_signature__]
    return [s for s, *_ in obj.__nb_signature__]


@pytest.mark.parametrize("cls", CLASSES, ids=lambda c: c.__name__)
def test_every_parameter_has_a_name(cls):
    for name, member in members(cls).items():
        for signature in signatures(member):
            assert not re.search(r"\barg\d*:", signature), (name, signature)


@pytest.mark.parametrize("call", [
    lambda env: env.setInt(key="random_seed", value=7),
    lambda env: env.setFloat("timestep", value=5.0),
    lambda env: env.setBool(key="k", value=True),
    lambda env: env.setString(key="k", value="v"),
    lambda env: env.act(actions=np.zeros((2, 3))),
    lambda env: env.get_rewards(actions=np.zeros((2, 3))),
], ids=["setInt", "setFloat", "setBool", "setString", "act", "get_rewards"])
def test_named_positional_parameters_still_refuse_keywords(call):
    env = _vyx_py.VYXInterface()
    env.init()
    with pytest.raises(TypeError):
        call(env)


def docstring(member):
    """The text nanobind holds beside a member's signature (None when there is none)."""
    function = member.fget if isinstance(member, property) else member
    return function.__nb_signature__[0][1]


def test_value_classes_carry_no_docstrings_and_the_batch_does():
    for cls in CLASSES[:3]:
        assert cls.__doc__ is None
        for name, member in members(cls).items():
            assert docstring(member) is None, f"{cls.__name__}.{name}"
    assert _vyx_py.VYXBatch.__doc__
    for name, member in members(_vyx_py.VYXBatch).items():
        assert docstring(member), name


def test_module_reference_names_every_member():
    text = (ROOT / "docs" / "python-module.md").read_text()
    for cls in CLASSES:
        assert f"## `{cls.__name__}`" in text
        for name in members(cls):
            if name != "__init__":
                assert re.search(rf"`{name}\b", text), f"{cls.__name__}.{name}"
    for name in ("OBS_SIZE", "NUM_AGENTS", "AGENTS", "MU_EARTH", "DEFAULT_SEED", "CATALOGUE"):
        assert f"`{name}`" in text


def readme_sessions():
    """The README's ```python blocks written as interactive sessions (>>>)."""
    blocks = re.findall(r"```python\n(.*?)```", (ROOT / "README.md").read_text(), re.S)
    return [b for b in blocks if b.lstrip().startswith(">>>")]


RUN_SESSION = """
import doctest, sys
test = doctest.DocTestParser().get_doctest(sys.stdin.read(), {}, "README", "README.md", 0)
flags = doctest.NORMALIZE_WHITESPACE | doctest.ELLIPSIS
runner = doctest.DocTestRunner(optionflags=flags)
runner.run(test)
sys.exit(1 if runner.failures else 0)
"""


@pytest.mark.parametrize("session", readme_sessions(),
                         ids=lambda s: s.splitlines()[1].removeprefix(">>> ")[:40])
def test_readme_session_runs_as_shown(session):
    # Each in a new interpreter: a session may not lean on state (print options, names)
    # left by an earlier one.
    done = subprocess.run([sys.executable, "-c", RUN_SESSION], input=session,
                          capture_output=True, text=True, timeout=300, cwd=ROOT / "docs")
    assert done.returncode == 0, done.stdout + done.stderr


def test_readme_has_sessions():
    assert len(readme_sessions()) >= 2


@pytest.mark.parametrize("page", ["README.md", "docs/python-module.md"])
def test_the_docs_say_what_to_load_only_from_trusted_sources(page):
    """Pickles run code when loaded and a snapshot's checks find damage, not intent: a
    reader must meet that where loading them is explained."""
    paragraphs = [" ".join(p.split()).lower()
                  for p in (ROOT / page).read_text().split("\n\n")]
    warnings = [p for p in paragraphs if "trust" in p and "run" in p and "code" in p]
    for kind in ("pickle", "snapshot", "checkpoint"):
        assert any(kind in p for p in warnings), (page, kind)
