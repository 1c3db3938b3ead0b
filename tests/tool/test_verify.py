"""`vaxto verify` end to end (run by CTest with VAXTO_TOOL set): small recordings made by the
built tool, their ledgers or files then changed one way each, and the exact problems verify
names for each change; and recordings whose files the recorder deleted, which must still verify.
"""
import json
import os
import shutil
import struct

import pytest

from record_support import files_of as latest_files, vaxto

# 0.3 s of the counter at the default rate, in three files.
PLAIN = ["--samples", 30000, "--rotate-samples", 10000]
# The same, with the two older files deleted as it goes.
KEEP_LAST = PLAIN + ["--keep-last", 1]
# Segments of 1 s at 400 kS/s from each rise of the counter through 5000, the first (12 ms into
# the stream, to 1012 ms) cut by an overrun: from 600 ms after the device's power-on its reads
# come back empty for 0.8 s, and its 328 ms of buffer fills. (The first segment is open then
# however long the tool takes to start sampling, up to half a second: a loaded machine's.) The
# cut segment's file is deleted; two whole ones follow.
TRIGGERED = ["--pacing", 100, "--trigger", "rising:5000", "--pre", 100, "--post", 400000,
             "--segments", 2]
STALL = "stall_at_ms=600,stall_ms=800"


def entries(directory):
    with open(directory / "rec.ledger.jsonl") as f:
        return [json.loads(line) for line in f]


def problems(stdout):
    return [line.strip()[len("PROBLEM "):] for line in stdout.splitlines()
            if line.strip().startswith("PROBLEM ")]


@pytest.fixture(scope="module")
def recordings(tmp_path_factory):
    """One recording per set of options, made once; each test works on a copy."""
    made = {}

    def make(args, sim=None):
        key = (tuple(map(str, args)), sim)
        if key not in made:
            directory = tmp_path_factory.mktemp("rec")
            result = vaxto("record", "-o", directory / "rec.raw", *args, sim=sim)
            assert result.returncode == 0, result.stderr
            made[key] = directory
        return made[key]
    return make


@pytest.fixture
def recording(recordings, tmp_path):
    def copy(args, sim=None):
        directory = tmp_path / "rec"
        shutil.copytree(recordings(args, sim), directory)
        return directory
    return copy


def edit(directory, kind, file=None, **fields):
    """Changes fields of the last ledger entry of that type (and file), the one that counts."""
    path = directory / "rec.ledger.jsonl"
    lines = path.read_text().splitlines()
    for i in reversed(range(len(lines))):
        e = json.loads(lines[i])
        if e["type"] == kind and (file is None or e.get("file") == file):
            e.update(fields)
            lines[i] = json.dumps(e, separators=(",", ":"))
            path.write_text("\n".join(lines) + "\n")
            return
    raise AssertionError(f"no {kind} entry for {file}")


def tear(directory, number, newline):
    """Cuts ledger line `number` (from 1) in half; with `newline` false it is the file's end."""
    path = directory / "rec.ledger.jsonl"
    lines = path.read_text().splitlines()
    torn = lines[number - 1][: len(lines[number - 1]) // 2]
    if newline:
        path.write_text("\n".join(lines[: number - 1] + [torn] + lines[number:]) + "\n")
    else:
        assert number == len(lines)
        path.write_text("\n".join(lines[: number - 1] + [torn]))


def open_entry_of_the_second_file(directory):
    # Superseded by its closed entry: tearing it loses nothing but the line itself.
    line = (directory / "rec.ledger.jsonl").read_text().splitlines()[3]
    assert json.loads(line)["file"] == "rec-000002.raw" and '"state":"open"' in line
    tear(directory, 4, newline=True)


def put_back(directory, name, first, samples):
    """The counter's values where the deleted file stood, as the recorder wrote them."""
    values = [(first + i) % 65536 for i in range(samples)]
    (directory / name).write_bytes(struct.pack(f"<{samples}H", *values))


@pytest.mark.parametrize("args,tamper,status,expected,says", [
    # Every position is in a file and the first file starts the stream.
    (PLAIN, lambda d: edit(d, "file", "rec-000001.raw", first=1), 1,
     ["rec-000001.raw: starts at position 1, expected 0",
      "rec-000002.raw: starts at position 10000, inside the file before it"], None),
    (PLAIN, lambda d: edit(d, "file", "rec-000003.raw", first=19000), 1,
     ["rec-000003.raw: starts at position 19000, inside the file before it"], None),
    (PLAIN, lambda d: edit(d, "file", "rec-000003.raw", first=21000), 1,
     ["rec-000003.raw: starts at position 21000, expected 20000"], None),
    # A file's samples: its length, where the next one starts, and the end entry's sum.
    (PLAIN, lambda d: edit(d, "file", "rec-000002.raw", samples=9000), 1,
     ["rec-000002.raw: its length is not 2 bytes per sample",
      "rec-000003.raw: starts at position 20000, expected 19000",
      "the end entry says 30000 samples, the file entries hold 29000"], None),
    (PLAIN, lambda d: edit(d, "end", samples=30001), 1,
     ["the end entry says 30001 samples, the file entries hold 30000"], None),
    (PLAIN, lambda d: edit(d, "end", samples=29999), 1,
     ["the end entry says 29999 samples, the file entries hold 30000"], None),
    # A deleted file's samples count in the sum: only it and the file after it can tell.
    (KEEP_LAST, lambda d: edit(d, "file", "rec-000001.raw", samples=10001), 1,
     ["rec-000002.raw: starts at position 10000, inside the file before it",
      "the end entry says 30000 samples, the file entries hold 30001"], None),
    (KEEP_LAST, lambda d: put_back(d, "rec-000001.raw", 0, 10000), 1,
     ["rec-000001.raw: the ledger says deleted, the file is there"], "DELETED BUT PRESENT"),
    # A torn line is accepted only as the last one without its newline: what a kill leaves.
    (PLAIN, open_entry_of_the_second_file, 1, ["ledger line 4 does not parse"], None),
    (PLAIN, lambda d: tear(d, 8, newline=True), 1, ["ledger line 8 does not parse"], None),
    (PLAIN, lambda d: tear(d, 8, newline=False), 0, [],
     "the ledger's last line is torn (the recording was killed)"),
], ids=["first-file-moved", "overlap", "hole", "file-samples-changed", "end-samples-more",
        "end-samples-fewer", "deleted-file-samples-changed", "deleted-but-present",
        "torn-middle-line", "torn-last-line-with-newline", "torn-last-line"])
def test_verify_names_each_change_to_a_recording(recording, args, tamper, status, expected,
                                                  says):
    directory = recording(args)
    before = vaxto("verify", directory / "rec.raw")
    assert before.returncode == 0 and problems(before.stdout) == [], before.stdout
    tamper(directory)
    check = vaxto("verify", directory / "rec.raw")
    assert check.returncode == status, check.stdout + check.stderr
    assert problems(check.stdout) == expected, check.stdout
    if says is not None:
        assert says in check.stdout
    if status == 0:
        assert check.stdout.rstrip().endswith("verify: consistent")
        # A torn end entry is no end entry: the recording reads as killed.
        assert "no end entry" in check.stdout


def test_without_a_ledger_verify_exits_2(recording):
    directory = recording(PLAIN)
    os.remove(directory / "rec.ledger.jsonl")
    for name in ["rec", "rec.raw", "rec.ledger.jsonl"]:
        check = vaxto("verify", directory / name)
        assert check.returncode == 2, check.stdout + check.stderr
        assert f"no recording ledger for {directory / name}" in check.stderr
        assert check.stdout == ""


@pytest.mark.parametrize("args,sim", [(KEEP_LAST, None), (TRIGGERED, STALL)],
                         ids=["keep-last", "discarded-segment"])
def test_deleted_files_count_in_the_end_entrys_samples(recording, args, sim):
    # Files --keep-last deleted, and a triggered segment a gap cut short: their samples were
    # kept and reached a file, so the end entry counts them, and verify with it.
    directory = recording(args, sim)
    ledger = entries(directory)
    files = latest_files(ledger)
    deleted = [f for f in files if f["state"] == "deleted"]
    closed = [f for f in files if f["state"] == "closed"]
    assert deleted and all(f["samples"] > 0 for f in deleted), files
    assert not any((directory / f["file"]).exists() for f in deleted)
    assert ledger[-1]["samples"] == sum(f["samples"] for f in files)
    check = vaxto("verify", directory / "rec.raw")
    assert check.returncode == 0, check.stdout
    assert problems(check.stdout) == [] and "verify: consistent" in check.stdout
    # A deleted file's samples, changed: in a triggered recording no file follows on from
    # another, and only the end entry's sum can tell.
    total = ledger[-1]["samples"]
    edit(directory, "file", deleted[0]["file"], samples=deleted[0]["samples"] + 5)
    check = vaxto("verify", directory / "rec.raw")
    assert check.returncode == 1, check.stdout
    assert problems(check.stdout)[-1] == (
        f"the end entry says {total} samples, the file entries hold {total + 5}")
    if "--trigger" in args:
        assert len(problems(check.stdout)) == 1, check.stdout
        assert [f["samples"] for f in closed] == [400100, 400100]
