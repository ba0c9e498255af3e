"""The trajectory picture: its legend explains every mark and hides no track."""

import numpy as np
import pytest

pytest.importorskip("matplotlib")
from vyx.plotting import trajectory_figure  # noqa: E402

TRACKS = [np.array([[10.0, 0, 0], [5, 3, 0], [1, 1, 0]]), np.array([[-10.0, 0, 0], [-12, 3, 0]])]


@pytest.mark.parametrize("captured, expected", [
    ([True, False], {"start", "end, captured", "end, no capture"}),
    ([True, True], {"start", "end, captured"}),
    ([False, False], {"start", "end, no capture"}),
], ids=["mixed", "all captured", "none captured"])
def test_legend_names_the_markers_and_sits_outside_the_axes(captured, expected):
    fig = trajectory_figure(TRACKS, 5.0, captured)
    fig.canvas.draw()
    (legend,) = fig.legends
    labels = {t.get_text() for t in legend.get_texts()}
    markers = {"start", "end, captured", "end, no capture"}
    assert labels & markers == expected
    box = legend.get_window_extent()
    for ax in fig.axes:
        assert not box.overlaps(ax.get_window_extent())
