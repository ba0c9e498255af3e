"""The settings that trained players record, read as the engine stores them, and the one
game two trained players can agree on."""

from __future__ import annotations

from collections.abc import Mapping
from typing import Any

from _vyx_py import VYXSettings

from vyx.game import INT_KEYS, Game, SettingsError, apply_settings
from vyx.players.load import PolicyError, recorded_settings


def store_values(settings: dict[str, Any]) -> dict[str, int | float]:
    """Settings by key as the engine stores them (reals in single precision, widened), so
    that values given as text and as numbers compare. Raises SettingsError."""
    store = VYXSettings()
    apply_settings(store, settings)
    return {key: store.get_int(key) if key in INT_KEYS else store.get_float(key)
            for key in settings}


def default_value(key: str) -> int | float:
    store = VYXSettings()
    return store.get_int(key) if key in INT_KEYS else store.get_float(key)


def value_text(value: int | float) -> str:
    return str(value) if isinstance(value, int) else f"{value:g}"


def recorded_game_settings(red: str, blue: str, given: Mapping[str, str]
                           ) -> dict[str, tuple[int | float, str]]:
    """The settings that the trained policies among --red and --blue (checkpoints, exported
    files) were trained with, by key,
    each with its value and the checkpoint that recorded it; keys given with --set are left
    out, as --set overrides them. Raises PolicyError when the two checkpoints were trained
    on games that differ in a key that --set does not settle."""
    games: dict[str, tuple[str, dict[str, int | float]]] = {}
    for flag, name in (("--red", red), ("--blue", blue)):
        trained = recorded_settings(name)
        if trained is None:
            continue
        try:
            games[flag] = (name, store_values(trained))
            Game(trained)  # the checks that tie keys together, named with the checkpoint
        except SettingsError as e:
            raise PolicyError(f"{flag} {name} records settings the engine refuses: {e}") from None
    if len(games) == 2 and games["--red"][0] != games["--blue"][0]:
        (red, red_values), (blue, blue_values) = games["--red"], games["--blue"]
        for key in sorted((red_values.keys() | blue_values.keys()) - given.keys()):
            a, b = red_values.get(key, default_value(key)), blue_values.get(key, default_value(key))
            if a != b:
                raise PolicyError(
                    f"--red {red} was trained with {key}={value_text(a)} and --blue {blue} "
                    f"with {key}={value_text(b)}: choose the game with --set {key}=VALUE")
    recorded: dict[str, tuple[int | float, str]] = {}
    for name, values in games.values():
        for key, value in values.items():
            if key not in given:
                recorded.setdefault(key, (value, name))
    return recorded


__all__ = ["default_value", "recorded_game_settings", "value_text"]
