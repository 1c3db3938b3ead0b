"""What `-o` does with what is already at the path: files, links, pipes, the tool's own streams.

Run by CTest with VAXTO_TOOL set. Nothing here writes to the real /dev: the tool's standard
output is reached through /proc (where no file can be made) or inside a private mount namespace.
"""
import os
import shutil
import stat
import struct
import subprocess

import pytest

TOOL = os.environ.get("VAXTO_TOOL", "vaxto")
SAMPLES = 10
EXPECTED = {
    "csv": ("index,value\n" + "".join(f"{i},{i}\n" for i in range(SAMPLES))).encode(),
    "raw": struct.pack(f"<{SAMPLES}H", *range(SAMPLES)),
}


def capture(out, fmt, **kwargs):
    env = dict(os.environ)
    env.pop("VAXTO_SIM", None)
    return subprocess.run([TOOL, "capture", "--samples", str(SAMPLES), "--format", fmt, "-o",
                           str(out)], capture_output=True, env=env, timeout=60, **kwargs)


def tree(directory):
    """Every entry under `directory` but folders: name -> 'link to X', 'pipe' or the file's
    bytes."""
    found = {}
    for root, dirs, files in os.walk(directory):
        for name in dirs + files:
            path = os.path.join(root, name)
            key = os.path.relpath(path, directory)
            mode = os.lstat(path).st_mode
            if stat.S_ISLNK(mode):
                found[key] = "link to " + os.readlink(path)
            elif stat.S_ISFIFO(mode):
                found[key] = "pipe"
            elif stat.S_ISREG(mode):
                found[key] = open(path, "rb").read()
    return found


def make_regular(d):
    (d / "out").write_bytes(b"older data")
    return d / "out"


def make_link(d):
    (d / "data").mkdir()
    (d / "data" / "target").write_bytes(b"older data")
    os.symlink("data/target", d / "out")
    return d / "out"


def make_dangling_link(d):
    (d / "data").mkdir()
    os.symlink("data/target", d / "out")
    return d / "out"


def make_link_chain(d):
    (d / "data").mkdir()
    os.symlink("data/middle", d / "out")
    os.symlink(str(d / "data" / "target"), d / "data" / "middle")
    return d / "out"


# (name, set-up, the links there afterwards, the file the data ends in)
WRITTEN = [
    ("a regular file is replaced", make_regular, {}, "out"),
    ("a missing file is created", lambda d: d / "out", {}, "out"),
    ("a symlink is followed and kept", make_link, {"out": "link to data/target"}, "data/target"),
    ("a dangling symlink is followed and kept", make_dangling_link,
     {"out": "link to data/target"}, "data/target"),
]


@pytest.mark.parametrize("fmt", ["csv", "raw"])
@pytest.mark.parametrize("name,setup,links,data_at", WRITTEN, ids=[w[0] for w in WRITTEN])
def test_files_and_links_get_the_data_under_the_links_target(tmp_path, fmt, name, setup, links,
                                                             data_at):
    out = setup(tmp_path)
    r = capture(out, fmt)
    assert r.returncode == 0, r.stderr
    # No .part left, the link untouched, the data at its target.
    assert tree(tmp_path) == dict(links, **{data_at: EXPECTED[fmt]})


def test_a_chain_of_links_writes_the_part_beside_the_last_target(tmp_path):
    out = make_link_chain(tmp_path)
    r = capture(out, "raw")
    assert r.returncode == 0, r.stderr
    assert os.readlink(out) == "data/middle"
    assert os.readlink(tmp_path / "data" / "middle") == str(tmp_path / "data" / "target")
    assert (tmp_path / "data" / "target").read_bytes() == EXPECTED["raw"]
    assert sorted(os.listdir(tmp_path / "data")) == ["middle", "target"]


@pytest.mark.parametrize("fmt", ["csv", "raw", "wav", "npy", "sr"])
def test_a_named_pipe_is_written_directly_by_streaming_formats_and_refused_by_the_others(
        tmp_path, fmt):
    fifo = tmp_path / "pipe"
    os.mkfifo(fifo)
    # The reader is open before the tool starts, so the tool never waits for one; ten samples
    # fit in the pipe's buffer, so it never waits for the reader either.
    fd = os.open(fifo, os.O_RDONLY | os.O_NONBLOCK)
    try:
        r = capture(fifo, fmt)
        chunks = []
        try:
            while chunk := os.read(fd, 65536):
                chunks.append(chunk)
        except BlockingIOError:  # nothing was written (or the writer is still there)
            pass
    finally:
        os.close(fd)
    stderr = r.stderr.decode()
    assert stat.S_ISFIFO(os.lstat(fifo).st_mode)
    assert os.listdir(tmp_path) == ["pipe"]  # no .part, nothing renamed over the pipe
    if fmt in EXPECTED:
        assert r.returncode == 0, stderr
        assert b"".join(chunks) == EXPECTED[fmt]
    else:
        assert r.returncode == 2, stderr
        assert stderr.splitlines() == [
            f"vaxto: cannot write {fifo}: a named pipe takes only a format that streams (csv or "
            "raw): this one seeks back to complete its header"]
        assert chunks == []


def test_a_character_device_is_written_in_place(tmp_path):
    # /dev/null stands for every character device: written directly, never replaced.
    link = tmp_path / "sink"
    os.symlink("/dev/null", link)
    before = os.lstat("/dev/null")
    r = capture(link, "raw")
    assert r.returncode == 0, r.stderr
    after = os.lstat("/dev/null")
    assert stat.S_ISCHR(after.st_mode) and after.st_ino == before.st_ino
    assert os.readlink(link) == "/dev/null"
    refused = capture(link, "wav")
    assert refused.returncode == 2
    assert b"a character device takes only a format that streams" in refused.stderr


STREAM_REFUSALS = {
    1: "it is the tool's standard output, which carries the library's trace lines",
    2: "it is the tool's standard error, which carries progress and the summary",
}


@pytest.mark.parametrize("fmt", ["raw", "wav"])
@pytest.mark.parametrize("path,fd", [
    ("/dev/fd/1", 1),
    ("/dev/fd/2", 2),
    ("/proc/self/fd/1", 1),
    ("{dir}/stdout", 1),  # what /dev/stdout is: a link to /proc/self/fd/1
    ("{dir}/link-to-fd-2", 2),  # a link to /dev/fd/2
    ("{dir}/chain", 1),  # a link to a link to /dev/fd/1
])
def test_the_tools_own_streams_are_refused_however_named(tmp_path, fmt, path, fd):
    os.symlink("/proc/self/fd/1", tmp_path / "stdout")
    os.symlink("/dev/fd/2", tmp_path / "link-to-fd-2")
    os.symlink("inner", tmp_path / "chain")
    os.symlink("/dev/fd/1", tmp_path / "inner")
    before = tree(tmp_path)
    out = path.format(dir=tmp_path)
    r = capture(out, fmt)
    assert r.returncode == 2, r.stderr
    assert r.stderr.decode().splitlines() == [f"vaxto: cannot write {out}: {STREAM_REFUSALS[fd]}"]
    assert r.stdout == b""
    assert tree(tmp_path) == before


def test_a_file_the_tools_output_goes_to_is_refused(tmp_path):
    # Standard output redirected to a file, and -o naming that file: refused by its identity.
    log = tmp_path / "log"
    with open(log, "wb") as stdout:
        env = dict(os.environ)
        env.pop("VAXTO_SIM", None)
        r = subprocess.run([TOOL, "capture", "--samples", "10", "-o", str(log), "--format", "raw"],
                           stdout=stdout, stderr=subprocess.PIPE, env=env, timeout=60)
    assert r.returncode == 2
    assert r.stderr.decode().splitlines() == [f"vaxto: cannot write {log}: {STREAM_REFUSALS[1]}"]
    assert os.listdir(tmp_path) == ["log"]


def in_private_dev(script):
    """Runs a shell script with a private /dev holding null and the stdout/stderr/fd links."""
    if shutil.which("unshare") is None:
        pytest.skip("unshare is not installed")
    setup = ('set -e; d=$(mktemp -d); mount -t tmpfs none "$d"; touch "$d/null"; '
             'mount --bind /dev/null "$d/null"; ln -s /proc/self/fd/1 "$d/stdout"; '
             'ln -s /proc/self/fd/2 "$d/stderr"; ln -s /proc/self/fd "$d/fd"; '
             'mount --bind "$d" /dev; set +e; ')
    probe = subprocess.run(["unshare", "-rm", "sh", "-c", setup + "test -L /dev/stdout"],
                           capture_output=True)
    if probe.returncode != 0:
        pytest.skip("no private mount namespace here: " + probe.stderr.decode().strip())
    return subprocess.run(["unshare", "-rm", "sh", "-c", setup + script], capture_output=True,
                          text=True, timeout=60)


@pytest.mark.parametrize("name", ["stdout", "stderr"])
def test_dev_stdout_and_stderr_are_refused_and_stay_links(name):
    fd = 1 if name == "stdout" else 2
    r = in_private_dev(f'"{TOOL}" capture --samples 10 --format raw -o /dev/{name}; '
                       f'echo "status $?" >&2; test -L /dev/{name} && echo "still a link" >&2; '
                       f'ls /dev >&2')
    lines = r.stderr.splitlines()
    assert lines[:3] == [f"vaxto: cannot write /dev/{name}: {STREAM_REFUSALS[fd]}", "status 2",
                         "still a link"], r.stderr
    assert sorted(lines[3:]) == ["fd", "null", "stderr", "stdout"]


def test_a_folder_is_refused_before_capturing(tmp_path):
    (tmp_path / "folder").mkdir()
    os.symlink("folder", tmp_path / "link")
    for out in (tmp_path / "folder", tmp_path / "link"):
        r = capture(out, "csv")
        assert r.returncode == 2
        assert r.stderr.decode().splitlines() == [f"vaxto: cannot write {out}: it is a folder"]
    assert sorted(os.listdir(tmp_path)) == ["folder", "link"]
    assert os.listdir(tmp_path / "folder") == []


def test_a_link_into_a_missing_folder_names_the_file_that_could_not_be_made(tmp_path):
    os.symlink("gone/target", tmp_path / "out")
    r = capture(tmp_path / "out", "raw")
    assert r.returncode == 2
    assert r.stderr.decode().splitlines() == [
        f"vaxto: cannot write {tmp_path}/out: {tmp_path}/gone/target.part: No such file or "
        "directory"]
    assert os.listdir(tmp_path) == ["out"]
