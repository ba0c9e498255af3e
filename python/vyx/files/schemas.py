"""One schema per file vyx reads, each declared once and used wherever the file is read:
a checkpoint's vyx.json, its progress.json (every record), its league.json, and the
metadata of a policy file. A value the engine or the trainer would refuse is refused here,
at the file, with the file's name and the field's path ('league.json:
members.red[1].rating is "high": Input should be a valid number').

Objects may hold keys beyond those named (a later vyx may add some); the named ones are
checked. Numbers that must be finite are refused as NaN or infinite, 1e400 included.
"""

from __future__ import annotations

import json
import math
import re
from pathlib import Path
from typing import Annotated, Any, Literal

from pydantic import (AfterValidator, BaseModel, ConfigDict, Field, ValidationError,
                      field_validator, model_validator)

from vyx.env_options import OPTIONS
from vyx.files.json_limits import MAX_RECORD_BYTES, FileFormatError, loads, read_json
from vyx.files.npz import MAX_HIDDEN_LAYERS, MAX_UNITS

Side = Literal["red", "blue"]
POLICY_FORMAT_VERSION = 1
# A policy's name plays as `pretrained:NAME` and names the shipped file NAME.npz.
POLICY_NAME = re.compile(r"[A-Za-z0-9][A-Za-z0-9_.-]{0,63}")


def _finite(value: float) -> float:
    if not math.isfinite(value):
        raise ValueError("a finite number is needed")
    return value


Finite = Annotated[float, Field(strict=True, allow_inf_nan=True), AfterValidator(_finite)]
Count = Annotated[int, Field(strict=True, ge=0)]
Share = Annotated[Finite, Field(ge=0.0, le=1.0)]


def _setting(value: Any) -> Any:
    """A settings value as the engine takes it: a finite number (within what a double
    holds) or its text; not a boolean, not null."""
    if isinstance(value, str):
        return value
    if isinstance(value, bool) or not isinstance(value, (int, float)):
        raise ValueError("a setting is a number or its text")
    try:
        finite = math.isfinite(float(value))
    except OverflowError:
        finite = False
    if not finite:
        raise ValueError("a setting must be a finite number")
    return value


Setting = Annotated[Any, AfterValidator(_setting)]


class _OptionError(ValueError):
    """An environment option's value refused; `key` extends the field's path."""

    def __init__(self, key: str, value: Any, message: str) -> None:
        super().__init__(message)
        self.key, self.value = key, value


def _options(options: dict[str, Any], unknown_allowed: bool) -> dict[str, Any]:
    """Environment options: each known one with one of its values (as
    vyx.env_options.OPTIONS lists them, of the same type: 1 is not True); unknown ones
    refused, or kept as written when `unknown_allowed`."""
    for key, value in options.items():
        option = OPTIONS.get(key)
        if option is None:
            if unknown_allowed:
                continue
            raise _OptionError(key, value, "an unknown option; the options are "
                               + ", ".join(OPTIONS))
        if not any(type(value) is type(v) and value == v for v in option.values):
            raise _OptionError(key, value, "it takes "
                               + " or ".join(json.dumps(v) for v in option.values))
    return options


class _Record(BaseModel):
    model_config = ConfigDict(extra="allow", strict=True)


class CurriculumState(_Record):
    """Where a curriculum's learner stood: `rung` indexes `rungs`, scenarios by name."""

    rungs: Annotated[list[str], Field(min_length=1)]
    rung: Count
    promote_at: Share
    keep_share: Share

    @model_validator(mode="after")
    def _on_a_rung(self) -> CurriculumState:
        if self.rung >= len(self.rungs):
            raise ValueError(f"rung {self.rung} is beyond the {len(self.rungs)} rungs")
        return self


class CheckpointInfo(_Record):
    """A checkpoint folder's vyx.json: which side's module is which, and what made the
    run."""

    modules: Annotated[dict[Side, Annotated[str, Field(pattern=r"^[A-Za-z0-9_-]{1,64}$")]],
                       Field(min_length=1)]
    settings: dict[str, Setting]
    env_options: dict[str, Any]
    learner: Literal["red", "blue", "both"] = "red"
    opponent: str | None = None
    scenario: str | None = None
    self_play: Literal["league", "latest"] | None = None
    zero_sum: bool | None = None
    seed: Count | None = None
    hidden: Annotated[list[Annotated[int, Field(strict=True, ge=1, le=MAX_UNITS)]],
                      Field(max_length=MAX_HIDDEN_LAYERS)] | None = None
    hyperparameters: dict[str, Finite] | None = None
    iterations: Count | None = None
    env_steps: Count | None = None
    curriculum: CurriculumState | None = None

    @field_validator("env_options")
    @classmethod
    def _known_options(cls, value: dict[str, Any]) -> dict[str, Any]:
        return _options(value, unknown_allowed=False)


class Window(_Record):
    """A record's window of the latest sampled episodes."""

    episodes: Count
    captures: Count
    capture_rate: Share | None
    low: Share | None
    high: Share | None


class ProgressRecord(_Record):
    """One iteration of progress.json: what `vyx train` reads back of the records a
    resumed run carries on from (its window, its summary)."""

    iteration: Annotated[int, Field(strict=True, ge=1)]
    env_steps: Count
    wall_s: Annotated[Finite, Field(ge=0.0)]
    iteration_s: Annotated[Finite, Field(ge=0.0)]
    sampling_s: Annotated[Finite, Field(ge=0.0)]
    learning_s: Annotated[Finite, Field(ge=0.0)]
    episodes: Count
    captures: Count
    mean_return: Finite | None = None
    capture_rate: Share | None = None
    eval_episodes: Count | None
    eval_capture_rate: Share | None
    eval_mean_return: Finite | None
    eval_s: Annotated[Finite, Field(ge=0.0)]
    eval_low: Share | None = None
    eval_high: Share | None = None
    return_sum: Finite = 0.0
    length_sum: Annotated[Finite, Field(ge=0.0)] = 0.0
    window: Window | None = None


class Progress(BaseModel):
    records: list[ProgressRecord]

    @model_validator(mode="after")
    def _in_order(self) -> Progress:
        steps = 0
        for k, record in enumerate(self.records):
            if record.iteration != k + 1:
                raise ValueError(f"record {k} is of iteration {record.iteration}, not {k + 1}")
            if record.env_steps < steps:
                raise ValueError(f"record {k} counts fewer env steps than the one before")
            steps = record.env_steps
        return self


class Member(_Record):
    """A member of a league's pool. A snapshot's name makes its file name: the side and an
    iteration, nothing that could lead out of the league folder."""

    name: Annotated[str, Field(min_length=1, max_length=200)]
    side: Side
    kind: Literal["live", "snapshot", "fixed"]
    policy: str | None = None
    rating: Finite = 1000.0
    win_rate: Share = 0.5
    games: Count = 0
    iteration: Count | None = None

    @model_validator(mode="after")
    def _of_its_kind(self) -> Member:
        if self.kind == "live" and self.name != self.side:
            raise ValueError(f"the live learner of {self.side} is named {self.side}")
        if self.kind == "snapshot":
            if self.iteration is None or self.name != f"{self.side}-{self.iteration}":
                raise ValueError("a snapshot is named SIDE-ITERATION after its iteration")
        if self.kind == "fixed" and not self.policy:
            raise ValueError("a fixed member names its policy")
        return self


class LeagueState(_Record):
    """league.json: the pools of both sides and how they are drawn from."""

    members: dict[Side, list[Member]]
    live_share: Share
    fixed_share: Share
    snapshot_every: Annotated[int, Field(strict=True, ge=1)]
    beat_threshold: Annotated[Finite, Field(gt=0.0, le=1.0)]
    max_snapshots: Annotated[int, Field(strict=True, ge=1)]
    last_snapshot: dict[Side, Count]

    @model_validator(mode="after")
    def _both_sides(self) -> LeagueState:
        for side in ("red", "blue"):
            if side not in self.members or side not in self.last_snapshot:
                raise ValueError(f"members and last_snapshot hold both sides; {side} is missing")
            for member in self.members[side]:
                if member.side != side:
                    raise ValueError(f"{member.name} plays {member.side}, in the {side} pool")
        return self


class Training(_Record):
    command: str | None
    env_steps: Count | None
    iterations: Count | None
    wall_minutes: Finite | None
    machine: Any


class PolicyMeta(_Record):
    """A policy file's metadata. env_options of a later vyx are kept as written; the known
    ones must hold one of their values."""

    format_version: Literal[1]
    name: str
    side: Side
    description: str
    scenario: str | None
    settings: dict[str, Setting]
    env_options: dict[str, Any]
    training: Training
    results: list[dict[str, Any]]

    @field_validator("env_options")
    @classmethod
    def _known_options(cls, value: dict[str, Any]) -> dict[str, Any]:
        return _options(value, unknown_allowed=True)

    @field_validator("name")
    @classmethod
    def _plays_as_pretrained(cls, value: str) -> str:
        if not POLICY_NAME.fullmatch(value):
            raise ValueError("a name is letters, digits, '_', '.' and '-', starting with a "
                             "letter or digit, at most 64 characters")
        return value


def _problem(error: ValidationError) -> str:
    """The first problem of a validation, as "FIELD.PATH is VALUE: what is wrong"."""
    first = error.errors(include_url=False)[0]
    path = "".join(f"[{part}]" if isinstance(part, int) else f".{part}"
                   for part in first["loc"]).lstrip(".").replace(".[key]", " (a key)")
    message = first["msg"].removeprefix("Value error, ")
    if not path:
        return message
    if first["type"] == "missing":
        return f"{path} is missing"
    value = first["input"]
    cause = (first.get("ctx") or {}).get("error")
    if isinstance(cause, _OptionError):
        path, value = f"{path}.{cause.key}", cause.value
    try:
        shown = json.dumps(value, allow_nan=True, default=str)
    except (TypeError, ValueError, RecursionError):
        shown = type(value).__name__
    if len(shown) > 60:
        shown = shown[:57] + "..."
    return f"{path} is {shown}: {message}"


def _json_kind(value: Any) -> str:
    if isinstance(value, bool):
        return "a boolean"
    for kind, name in ((list, "an array"), (str, "a string"), ((int, float), "a number"),
                       (type(None), "null")):
        if isinstance(value, kind):
            return name
    return type(value).__name__


def checked(model: type[BaseModel], data: Any, where: str) -> Any:
    """`data` (parsed JSON) checked by `model`; FileFormatError naming `where` and the
    field. Returns `data` itself, as it was read."""
    if not isinstance(data, dict):
        raise FileFormatError(f"{where} holds {_json_kind(data)}, not an object")
    try:
        model.model_validate(data)
    except ValidationError as e:
        raise FileFormatError(f"{where}: {_problem(e)}") from None
    return data


def read_checkpoint_info(path: Path) -> dict[str, Any]:
    """A checkpoint's vyx.json, checked. FileNotFoundError or FileFormatError."""
    return checked(CheckpointInfo, read_json(path), str(path))


def read_progress(path: Path) -> list[dict[str, Any]]:
    """A checkpoint's progress.json, every record checked. FileNotFoundError or
    FileFormatError."""
    records = read_json(path)
    if not isinstance(records, list):
        raise FileFormatError(f"{path} is not a list of records")
    try:
        Progress.model_validate({"records": records})
    except ValidationError as e:
        raise FileFormatError(f"{path}: {_problem(e).removeprefix('records')}") from None
    return records


def read_league(path: Path) -> dict[str, Any]:
    """A checkpoint's league.json, checked. FileNotFoundError or FileFormatError."""
    return checked(LeagueState, read_json(path), str(path))


def read_policy_meta(text: str, where: str) -> dict[str, Any]:
    """A policy file's metadata (the text of its "meta" member), checked."""
    meta = loads(text, f"{where}: meta", MAX_RECORD_BYTES)
    if not isinstance(meta, dict):
        raise FileFormatError(f"{where}: meta is not a JSON object")
    version = meta.get("format_version")
    if type(version) is int and version != POLICY_FORMAT_VERSION:
        raise FileFormatError(f"{where} has format_version {version}; this vyx reads version "
                              f"{POLICY_FORMAT_VERSION}")
    return checked(PolicyMeta, meta, f"{where}: meta")


__all__ = ["CheckpointInfo", "CurriculumState", "LeagueState", "Member", "PolicyMeta", "Progress",
           "ProgressRecord", "Window", "checked", "read_checkpoint_info", "read_league",
           "read_policy_meta", "read_progress"]
