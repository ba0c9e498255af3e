"""vyx: a two-satellite pursuit game in Earth orbit for reinforcement learning.

The engine is the extension module ``_vyx_py``; this package adds what training code
needs around it: settings by name, scripted policies, a Gymnasium environment for red
(``vyx.gymnasium_env``, registered as "vyx/Pursuit-v0") and its vector form on the native
batch (``vyx.vector_env``), a PettingZoo parallel environment for both agents
(``vyx.pettingzoo_env``), adapters for Stable-Baselines3 (``vyx.sb3``) and RLlib
(``vyx.rllib``), plots, and the commands ``python -m vyx run``, ``train`` and
``settings``. Gymnasium, PettingZoo, matplotlib and the training stacks are optional:
importing vyx needs only numpy.
"""

from _vyx_py import SatState, VYXInterface, VYXSettings, __version__

from vyx.game import AGENTS, BLUE, RED, Game, SettingsError, apply_settings, play_episode

__all__ = [
    "AGENTS",
    "BLUE",
    "GYMNASIUM_ID",
    "RED",
    "Game",
    "SatState",
    "SettingsError",
    "VYXInterface",
    "VYXSettings",
    "__version__",
    "apply_settings",
    "play_episode",
]

GYMNASIUM_ID = "vyx/Pursuit-v0"


def _register_gymnasium_env() -> None:
    # Registered at import when Gymnasium is present, so gymnasium.make(GYMNASIUM_ID)
    # works after `import vyx`; the environment module itself loads only on make().
    try:
        from gymnasium.envs.registration import register, registry
    except ImportError:
        return
    if GYMNASIUM_ID not in registry:
        register(id=GYMNASIUM_ID, entry_point="vyx.gymnasium_env:PursuitEnv",
                 vector_entry_point="vyx.vector_env:PursuitVectorEnv")


_register_gymnasium_env()
