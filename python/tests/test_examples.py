"""The Python example runs on the simulated device and writes a real PNG."""

import os
import struct
import subprocess
import sys
import zlib

import pytest

from conftest import PYTHON_DIR, SOURCE_DIR

EXAMPLE = os.path.join(SOURCE_DIR, "examples", "python", "capture_sine.py")


def png_chunks(data):
    assert data[:8] == b"\x89PNG\r\n\x1a\n", "no PNG signature"
    at = 8
    while at < len(data):
        (length,) = struct.unpack(">I", data[at : at + 4])
        kind = data[at + 4 : at + 8]
        body = data[at + 8 : at + 8 + length]
        (crc,) = struct.unpack(">I", data[at + 8 + length : at + 12 + length])
        assert zlib.crc32(kind + body) == crc, "bad CRC in %r" % kind
        yield kind, body
        at += 12 + length


@pytest.mark.parametrize("mode", ["timer", "polled"])
def test_capture_sine_saves_a_valid_png(tmp_path, library_file, mode):
    output = tmp_path / "sine.png"
    env = dict(os.environ, VAXTO_LIBRARY=library_file, PYTHONPATH=PYTHON_DIR)
    env.pop("MPLBACKEND", None)
    env.pop("DISPLAY", None)
    result = subprocess.run(
        [sys.executable, EXAMPLE, str(output), "--mode", mode],
        env=env, capture_output=True, text=True, timeout=120,
    )
    assert result.returncode == 0, result.stderr
    assert "saved %s: 4096 samples" % output in result.stdout
    assert "BULK read" not in result.stdout  # the example silences the trace

    chunks = list(png_chunks(output.read_bytes()))
    kinds = [kind for kind, _ in chunks]
    assert kinds[0] == b"IHDR" and kinds[-1] == b"IEND" and b"IDAT" in kinds
    width, height = struct.unpack(">II", chunks[0][1][:8])

    import matplotlib.image

    pixels = matplotlib.image.imread(str(output))
    assert pixels.shape[:2] == (height, width)
    # The trace is drawn in matplotlib's first colour, #1f77b4: a plotted line, not a blank.
    line = (abs(pixels[..., :3] - (0x1F / 255, 0x77 / 255, 0xB4 / 255)) < 0.1).all(axis=-1)
    assert line.sum() > 500
