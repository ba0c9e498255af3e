"""What a release holds: the version from one place, the license, and a manylinux wheel that
installs and plays where no compiler, CMake or Eigen can be reached."""

import importlib.metadata
import os
import pathlib
import subprocess
import sys

import pytest

import _vyx_py

ROOT = pathlib.Path(__file__).resolve().parents[2]


def test_installed_version_is_the_modules():
    assert importlib.metadata.version("vyx") == _vyx_py.__version__
    metadata = importlib.metadata.metadata("vyx")
    assert metadata["License-Expression"] == "MIT"


def repaired_wheel():
    # One wheel per CPython version: the module uses the full C API of its interpreter.
    tag = f"cp{sys.version_info.major}{sys.version_info.minor}"
    found = sorted((ROOT / "dist").glob(f"vyx-{_vyx_py.__version__}-{tag}-{tag}-manylinux*.whl"))
    return found[-1] if found else None


SMOKE = """
import os, sys
import numpy as np
import _vyx_py, vyx
assert os.path.realpath(_vyx_py.__file__).startswith(os.path.realpath(sys.prefix)), _vyx_py.__file__
from vyx.policies import make_policy
game = vyx.Game()
result = vyx.play_episode(game, make_policy("pursuer", game, vyx.RED),
                          make_policy("passive", game, vyx.BLUE), seed=3)
import gymnasium
from gymnasium.utils.env_checker import check_env
from pettingzoo.test import parallel_api_test
from vyx.pettingzoo_env import parallel_env
env = gymnasium.make("vyx/Pursuit-v0")
check_env(env.unwrapped)  # with the rl extra alone, rendering included
parallel_api_test(parallel_env(), num_cycles=50)
obs, info = env.reset(seed=0)
obs, reward, terminated, truncated, info = env.step(np.zeros(3, dtype=np.float32))
import vyx.pretrained  # the shipped policies come with the wheel and play
assert {"red-passive", "red-evader", "blue-pursuer", "red-league", "blue-league"} <= set(
    vyx.pretrained.names())
assert vyx.pretrained.load("red-evader")(np.ones(12)).shape == (3,)
print(_vyx_py.__version__, result.captured, obs.shape)
"""


@pytest.mark.skipif(repaired_wheel() is None,
                    reason="no manylinux wheel for this Python in dist/: build it with "
                           "./dev wheel (./dev test does)")
def test_wheel_installs_and_plays_without_a_compiler(tmp_path):
    wheel = repaired_wheel()
    venv = tmp_path / "venv"
    subprocess.run([sys.executable, "-m", "venv", str(venv)], check=True, timeout=300)
    bindir = venv / "bin"
    nowhere = str(tmp_path / "nowhere")
    # Only the new environment's own programs: no compiler, no cmake, no Eigen headers.
    env = {"PATH": str(bindir), "HOME": os.environ.get("HOME", str(tmp_path)),  # pip's cache
           "CC": nowhere, "CXX": nowhere,
           "CMAKE": nowhere, "CPATH": nowhere, "PIP_DISABLE_PIP_VERSION_CHECK": "1"}
    for name in ("PIP_INDEX_URL", "PIP_EXTRA_INDEX_URL", "PIP_FIND_LINKS", "PIP_CONFIG_FILE"):
        if name in os.environ:
            env[name] = os.environ[name]
    install = subprocess.run(
        [str(bindir / "python"), "-m", "pip", "install", "-q", "--only-binary=:all:",
         f"{wheel}[rl]"], env=env, capture_output=True, text=True, timeout=600)
    assert install.returncode == 0, install.stderr
    assert not (bindir / "cmake").exists() and not (bindir / "c++").exists()
    done = subprocess.run([str(bindir / "python"), "-c", SMOKE], env=env, cwd=tmp_path,
                          capture_output=True, text=True, timeout=300)
    assert done.returncode == 0, done.stderr
    assert done.stdout.splitlines()[-1].split() == [_vyx_py.__version__, "True", "(12,)"]
