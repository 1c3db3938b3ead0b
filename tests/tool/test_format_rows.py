"""Every row of the tool's format table, as the built tool lists it (`vaxto formats`, hidden
from help), taken through what a recording promises in any format: files written and rotated
at exact positions, the last file of a recording whose disk fills cut back as the row says
(whole samples, whole lines, the last flush, or deleted), `vaxto verify` agreeing with all of
it, and the Python package's vaxto.Recording reading the counter back unbroken. A new row is
tested here without a change to this file; a row this build cannot write is skipped with the
row's own reason.
"""
import os
import subprocess
import sys

import pytest

from record_support import TOOL, files_of, ledger, vaxto

SOURCE_DIR = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, os.path.join(SOURCE_DIR, "python"))

import vaxto as package  # noqa: E402

# An odd size, so that the disk fills in the middle of a sample. HDF5 keeps room for its next
# chunk and a close ahead of what it holds, so the limit is one that takes it a few chunks.
FILE_SIZE_LIMIT = 1000001
# The longest CSV line the tool writes in these recordings: a 6-digit index, a 5-digit value.
LONGEST_LINE = len("999999,65535\n")


def format_rows():
    listed = subprocess.run([TOOL, "formats"], capture_output=True, text=True, timeout=30)
    assert listed.returncode == 0, listed.stderr
    rows = []
    for line in listed.stdout.splitlines():
        name, *fields = line.split("\t")
        row = dict(field.split("=", 1) for field in fields)
        row["name"] = name
        for key in ("header-bytes", "bytes-per-sample", "capacity"):
            row[key] = int(row[key])
        rows.append(row)
    assert rows, "the tool lists no formats"
    return rows


ROWS = format_rows()


def written(row):
    """Skips a row this build cannot write, with the row's reason; gives its extension."""
    if row["available"] != "yes":
        pytest.skip(f"{row['name']} is not written by this build: {row['platforms']}")
    if row["name"] == "h5":
        pytest.importorskip("h5py", reason="reading h5 recordings needs h5py (python3-h5py)")
    return row["extensions"].split(",")[0]


def read_back(name, start, count):
    """The recording's samples [start, start + count) through vaxto.Recording."""
    with package.Recording(str(name)) as rec:
        assert (rec.start, rec.stop) == (start, start + count)
        return rec.read(start, count).tolist()


def counter(start, count):
    return [i % 65536 for i in range(start, start + count)]


def packed(row):
    """True for a layout of a fixed header and fixed-size samples, whose size says its count."""
    return row["salvage"] == "whole-samples"


@pytest.mark.parametrize("row", ROWS, ids=[r["name"] for r in ROWS])
def test_each_format_rotates_at_exact_positions_verifies_and_reads_back(tmp_path, row):
    extension = written(row)
    out = tmp_path / f"rec.{extension}"
    # The format from the extension: the row's lookup by extension, not --format.
    result = vaxto("record", "-o", out, "--samples", 110000, "--rotate-samples", 25000)
    assert result.returncode == 0, result.stderr
    entries = ledger(tmp_path / "rec.ledger.jsonl")
    assert entries[0]["format"] == row["name"]
    files = files_of(entries)
    assert [(f["file"], f["first"], f["samples"], f["state"]) for f in files] == [
        (f"rec-{k:06d}.{extension}", 25000 * (k - 1), n, "closed")
        for k, n in enumerate([25000, 25000, 25000, 25000, 10000], start=1)]
    for f in files:
        size = os.path.getsize(tmp_path / f["file"])
        assert f["bytes"] == size
        if packed(row):
            assert size == row["header-bytes"] + row["bytes-per-sample"] * f["samples"]
    assert not list(tmp_path.glob("*.part"))
    verified = vaxto("verify", out)
    assert verified.returncode == 0, verified.stdout
    if row["verify-reads-samples"] == "yes":
        assert "counter: 110000 samples checked in 1 stretches, 0 breaks" in verified.stdout
    assert read_back(tmp_path / "rec", 0, 110000) == counter(0, 110000)


def limit_file_size(limit):
    def apply():
        import resource
        import signal
        resource.setrlimit(resource.RLIMIT_FSIZE, (limit, limit))
        signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
    return apply


@pytest.mark.parametrize("row", ROWS, ids=[r["name"] for r in ROWS])
def test_each_format_keeps_what_its_salvage_promises_of_a_file_the_disk_cut(tmp_path, row):
    extension = written(row)
    out = tmp_path / f"rec.{extension}"
    result = vaxto("record", "-o", out, "--format", row["name"], "--rotate-seconds", 600,
                   preexec_fn=limit_file_size(FILE_SIZE_LIMIT))
    name = tmp_path / f"rec-000001.{extension}"
    assert result.returncode == 1, result.stderr
    assert result.stderr.strip().splitlines() == [f"vaxto: cannot write {name}: File too large"]
    assert not list(tmp_path.glob("*.part"))
    entries = ledger(tmp_path / "rec.ledger.jsonl")
    assert entries[-1]["reason"] == "output-failed"
    (cut,) = files_of(entries)
    assert entries[-1]["samples"] == cut["samples"]

    salvage = row["salvage"]
    if salvage == "delete":
        assert cut["state"] == "deleted" and not name.exists()
    else:
        assert cut["state"] == "closed" and cut["samples"] > 0
        size = os.path.getsize(name)
        assert cut["bytes"] == size <= FILE_SIZE_LIMIT
        if salvage == "whole-samples":
            each = row["bytes-per-sample"]
            assert size == row["header-bytes"] + each * cut["samples"]
            assert FILE_SIZE_LIMIT - size < each, "more than the torn sample was cut"
        elif salvage == "whole-lines":
            with open(name, "rb") as f:
                text = f.read()
            assert text.endswith(b"\n") and text.count(b"\n") == cut["samples"] + 1
            assert FILE_SIZE_LIMIT - size < LONGEST_LINE, "more than the torn line was cut"
        else:
            assert salvage == "last-flush", f"a salvage this test does not know: {salvage}"
    verified = vaxto("verify", out)
    assert verified.returncode == 0, verified.stdout
    if cut["state"] == "closed":
        assert read_back(tmp_path / "rec", 0, cut["samples"]) == counter(0, cut["samples"])
