"""A run's curves as TensorBoard event files, written and read without TensorBoard.

An event file is a sequence of TFRecords (little-endian uint64 length, masked CRC-32C of
those 8 bytes, the data, masked CRC-32C of the data), each holding one serialised `Event`
protobuf: the first only `file_version` "brain.Event:2", the others a `Summary` of scalar
values (`simple_value`, a float32) at a `step` (here the training iteration) and a
`wall_time` (seconds since the epoch). The few protobuf fields needed are encoded by hand.

Values that are not finite (a loss gone NaN) are written as they are: TensorBoard shows
them, and they are what diagnoses a collapse; None means "no value at this step" and is left
out. The file is flushed after every call, so a crash of the process loses nothing written.
"""

from __future__ import annotations

import math
import os
import socket
import struct
import time
from collections.abc import Iterator, Mapping
from pathlib import Path
from typing import BinaryIO, Self

# The tags the training loop writes; the step of every value is the training iteration.
HELD_OUT_RATE = "held_out/rate"
HELD_OUT_LOW = "held_out/low"  # Wilson 95 % bounds of the held-out rate
HELD_OUT_HIGH = "held_out/high"
SAMPLED_RATE = "sampled/rate"  # the iteration's episodes, with PPO's exploration noise
SAMPLED_LOW = "sampled/low"
SAMPLED_HIGH = "sampled/high"
SAMPLED_RETURN = "sampled/return"
SAMPLED_LENGTH = "sampled/length"
POLICY_LOSS = "learner/policy_loss"
VALUE_LOSS = "learner/value_loss"
ENTROPY = "learner/entropy"
KL = "learner/kl"
ACTION_STD = "learner/action_std"
EXPLAINED_VARIANCE = "learner/explained_variance"
STEPS_PER_S = "speed/env_steps_per_s"
ENV_STEPS = "env_steps"
CURRICULUM_RUNG = "curriculum/rung"
LEAGUE_PREFIX = "league/"  # league/ANYTHING: the league's state
# The x axes of a plot other than the iteration: env steps so far and the run's seconds.
TIME_ENV_STEPS = "time/env_steps"
TIME_SECONDS = "time/seconds"

FILE_VERSION = "brain.Event:2"
# TensorBoard reads the files of a folder whose names hold this.
FILE_MARK = "tfevents"

_MASK_DELTA = 0xA282EAD8


def _crc32c_table() -> tuple[int, ...]:
    table = []
    for byte in range(256):
        crc = byte
        for _ in range(8):
            crc = (crc >> 1) ^ (0x82F63B78 if crc & 1 else 0)  # Castagnoli, reflected
        table.append(crc)
    return tuple(table)


_TABLE = _crc32c_table()


def crc32c(data: bytes) -> int:
    """CRC-32C (Castagnoli) of `data`, as TFRecord checks its records."""
    crc = 0xFFFFFFFF
    table = _TABLE
    for byte in data:
        crc = table[(crc ^ byte) & 0xFF] ^ (crc >> 8)
    return crc ^ 0xFFFFFFFF


def masked_crc32c(data: bytes) -> int:
    """The CRC as TFRecord stores it: rotated right by 15 bits plus a constant, so that a
    CRC of data holding CRCs stays well distributed."""
    crc = crc32c(data)
    return (((crc >> 15) | (crc << 17)) + _MASK_DELTA) & 0xFFFFFFFF


def record(data: bytes) -> bytes:
    """`data` framed as one TFRecord."""
    length = struct.pack("<Q", len(data))
    return (length + struct.pack("<I", masked_crc32c(length)) + data
            + struct.pack("<I", masked_crc32c(data)))


# -- protobuf, the few fields an Event of scalars needs ---------------------------------

_VARINT, _FIXED64, _BYTES, _FIXED32 = 0, 1, 2, 5


def _varint(value: int) -> bytes:
    value &= (1 << 64) - 1  # int64 as protobuf writes it: a negative one in ten bytes
    out = bytearray()
    while value > 0x7F:
        out.append(value & 0x7F | 0x80)
        value >>= 7
    out.append(value)
    return bytes(out)


def _key(field: int, wire: int) -> bytes:
    return _varint(field << 3 | wire)


def _bytes_field(field: int, payload: bytes) -> bytes:
    return _key(field, _BYTES) + _varint(len(payload)) + payload


def _summary_value(tag: str, value: float) -> bytes:
    # Summary.Value: tag = 1, simple_value = 2 (float)
    try:
        simple = struct.pack("<f", value)
    except OverflowError:  # beyond float32's range: its infinity, as a cast would give
        simple = struct.pack("<f", math.copysign(math.inf, value))
    return _bytes_field(1, tag.encode()) + _key(2, _FIXED32) + simple


def encode_event(wall_time: float, step: int = 0, *, file_version: str | None = None,
                 scalars: Mapping[str, float] | None = None) -> bytes:
    """An Event: wall_time = 1 (double), step = 2 (int64), file_version = 3 (string),
    summary = 5 (Summary, its values field 1)."""
    out = _key(1, _FIXED64) + struct.pack("<d", wall_time)
    if step:
        out += _key(2, _VARINT) + _varint(step)
    if file_version is not None:
        out += _bytes_field(3, file_version.encode())
    if scalars:
        summary = b"".join(_bytes_field(1, _summary_value(tag, value))
                           for tag, value in scalars.items())
        out += _bytes_field(5, summary)
    return out


def _fields(data: bytes) -> Iterator[tuple[int, int, int | bytes]]:
    """(field, wire type, value) of a message: ints for varints and fixed widths (their
    raw bits), bytes for length-delimited fields. Raises ValueError on a malformed one."""
    at, end = 0, len(data)

    def varint() -> int:
        nonlocal at
        value = shift = 0
        while True:
            if at >= end or shift > 63:
                raise ValueError("truncated varint")
            byte = data[at]
            at += 1
            value |= (byte & 0x7F) << shift
            shift += 7
            if not byte & 0x80:
                return value

    while at < end:
        key = varint()
        field, wire = key >> 3, key & 7
        if wire == _VARINT:
            yield field, wire, varint()
        elif wire in (_FIXED64, _FIXED32):
            width = 8 if wire == _FIXED64 else 4
            if at + width > end:
                raise ValueError("truncated fixed field")
            yield field, wire, int.from_bytes(data[at:at + width], "little")
            at += width
        elif wire == _BYTES:
            length = varint()
            if at + length > end:
                raise ValueError("truncated field")
            yield field, wire, data[at:at + length]
            at += length
        else:
            raise ValueError(f"unsupported wire type {wire}")


def decode_event(data: bytes) -> tuple[float, int, list[tuple[str, float]]]:
    """(wall_time, step, [(tag, value)]) of an Event's scalar values (simple_value; other
    kinds of value are passed over)."""
    wall_time, step, scalars = 0.0, 0, []
    for field, wire, value in _fields(data):
        if field == 1 and wire == _FIXED64:
            wall_time = struct.unpack("<d", value.to_bytes(8, "little"))[0]
        elif field == 2 and wire == _VARINT:
            step = value - (1 << 64) if value >= 1 << 63 else value
        elif field == 5 and wire == _BYTES:
            for v_field, v_wire, entry in _fields(value):
                if v_field != 1 or v_wire != _BYTES:
                    continue
                tag, simple = None, None
                for e_field, e_wire, item in _fields(entry):
                    if e_field == 1 and e_wire == _BYTES:
                        tag = item.decode(errors="replace")
                    elif e_field == 2 and e_wire == _FIXED32:
                        simple = struct.unpack("<f", item.to_bytes(4, "little"))[0]
                if tag is not None and simple is not None:
                    scalars.append((tag, simple))
    return wall_time, step, scalars


# -- files ---------------------------------------------------------------------------

_written = 0  # files this process made, so that two in one second get different names


class EventWriter:
    """Appends scalars to a new event file in `folder` (made if missing), named as
    TensorBoard expects: events.out.tfevents.TIME.HOST.PID.N."""

    def __init__(self, folder: str | Path) -> None:
        global _written
        self.folder = Path(folder)
        self.folder.mkdir(parents=True, exist_ok=True)
        now = time.time()
        _written += 1
        self.path = self.folder / (f"events.out.{FILE_MARK}.{int(now):010d}."
                                   f"{socket.gethostname()}.{os.getpid()}.{_written}")
        self._file: BinaryIO | None = open(self.path, "xb")  # noqa: SIM115 (closed by close)
        self._write(encode_event(now, file_version=FILE_VERSION))

    def _write(self, event: bytes) -> None:
        if self._file is None:
            raise ValueError(f"{self.path} is closed")
        self._file.write(record(event))
        self._file.flush()

    def scalars(self, step: int, values: Mapping[str, float | None],
                wall_time: float | None = None) -> None:
        """One event at `step` holding every value that is not None (stored as float32);
        wall_time defaults to now."""
        chosen = {}
        for tag, value in values.items():
            if value is None:
                continue
            try:
                chosen[tag] = float(value)
            except (TypeError, ValueError):
                raise TypeError(f"{tag}: {value!r} is not a number") from None
        if chosen:
            self._write(encode_event(time.time() if wall_time is None else wall_time,
                                     int(step), scalars=chosen))

    def close(self) -> None:
        if self._file is not None:
            self._file.close()
            self._file = None

    def __enter__(self) -> Self:
        return self

    def __exit__(self, *exc: object) -> None:
        self.close()


def read_records(path: str | Path) -> Iterator[bytes]:
    """The data of each whole, intact record of the file, stopping at the first one cut
    short (a crash while writing it) or failing its CRC."""
    with open(path, "rb") as f:
        while True:
            head = f.read(12)
            if len(head) < 12:
                return
            length = struct.unpack("<Q", head[:8])[0]
            if struct.unpack("<I", head[8:])[0] != masked_crc32c(head[:8]):
                return
            data = f.read(length)
            tail = f.read(4)
            if len(data) < length or len(tail) < 4:
                return
            if struct.unpack("<I", tail)[0] != masked_crc32c(data):
                return
            yield data


def event_files(folder: str | Path) -> list[Path]:
    """The event files directly in `folder`, oldest first (by their first record's time,
    then name)."""
    folder = Path(folder)
    if not folder.is_dir():
        return []
    files = [p for p in folder.iterdir() if FILE_MARK in p.name and p.is_file()]

    def started(path: Path) -> tuple[float, str]:
        for data in read_records(path):
            try:
                return decode_event(data)[0], path.name
            except ValueError:
                break
        return math.inf, path.name

    return sorted(files, key=started)


def read_events(folder: str | Path) -> Iterator[tuple[str, int, float, float]]:
    """(tag, step, wall_time, value) of every scalar of the event files in `folder`, file
    by file, oldest first; a malformed event ends its file."""
    for path in event_files(folder):
        for data in read_records(path):
            try:
                wall_time, step, scalars = decode_event(data)
            except ValueError:
                break
            for tag, value in scalars:
                yield tag, step, wall_time, value


Curves = dict[str, list[tuple[int, float, float]]]


def read_scalars(folder: str | Path) -> Curves:
    """Tag to its [(step, wall_time, value)] in step order. A step at or before one already
    seen for a tag (a run resumed from an earlier checkpoint) replaces the points from that
    step on, as TensorBoard drops what a restart makes stale."""
    curves: Curves = {}
    for tag, step, wall_time, value in read_events(folder):
        points = curves.setdefault(tag, [])
        if points and step <= points[-1][0]:
            points[:] = [p for p in points if p[0] < step]
        points.append((step, wall_time, value))
    return curves


__all__ = [
    "ACTION_STD", "CURRICULUM_RUNG", "ENTROPY", "ENV_STEPS", "EXPLAINED_VARIANCE",
    "FILE_MARK", "FILE_VERSION", "HELD_OUT_HIGH", "HELD_OUT_LOW", "HELD_OUT_RATE", "KL",
    "LEAGUE_PREFIX", "POLICY_LOSS", "SAMPLED_HIGH", "SAMPLED_LENGTH", "SAMPLED_LOW",
    "SAMPLED_RATE", "SAMPLED_RETURN", "STEPS_PER_S", "TIME_ENV_STEPS", "TIME_SECONDS",
    "VALUE_LOSS", "Curves", "EventWriter", "crc32c", "decode_event", "encode_event",
    "event_files", "masked_crc32c", "read_events", "read_records", "read_scalars", "record",
]
