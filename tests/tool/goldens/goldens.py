#!/usr/bin/python3
"""The tool's observable behaviour, pinned: every case of cases.txt run against the built tool,
its standard output, standard error, exit status and every file it leaves compared with the
goldens under expected/<case>/.

    goldens.py [--tool PATH] [--only NAME,...]          compare (the default)
    goldens.py [--tool PATH] --update DIR [--only ...]  write the goldens into DIR

The tool comes from --tool or VAXTO_TOOL. Each case runs in a fresh temporary folder as its
working directory, with TZ=UTC and LC_ALL=C and without VAXTO_SIM, so nothing of the caller's
environment reaches it; the files are found by listing that folder afterwards.

What truly varies from run to run is masked, and nothing else:
  - UTC times in text (stdout, stderr, csv, svg, the ledger): 2026-12-18T12:14:53.935515Z
    becomes <UTC>;
  - the wall time and effective rate of a capture's summary ("in 0.013 s: 75.25 kS/s
    effective"); the signal's own length ("0.010 s of signal") stays;
  - the case's temporary folder, wherever it is printed, becomes <CWD>;
  - a sigrok session (.sr, a zip) is compared byte for byte with the DOS time and date of
    each entry, in its local header and in the central directory, set to zero: the writer
    stamps each entry with the host's clock, and nothing else in the file depends on it;
  - an HDF5 file (.h5) is compared as a text dump read through h5py (every dataset's type,
    shape, chunking, extent and values, every attribute, with the same UTC mask on text
    attributes) instead of its bytes, since libhdf5 lays a file out with times and free space
    that vary; the golden is stored as NAME.h5.h5py.txt.
Binary formats (raw, npy, wav) are compared as they are.
"""

import argparse
import os
import re
import shlex
import shutil
import struct
import subprocess
import sys
import tempfile
from pathlib import Path

HERE = Path(__file__).resolve().parent
CASES = HERE / "cases.txt"
EXPECTED = HERE / "expected"

UTC = re.compile(rb"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z")
WALL = re.compile(rb"in \d+\.\d{3} s: \d+(?:\.\d+)? [kM]?S/s effective")
TEXT_SUFFIXES = {".csv", ".svg", ".jsonl", ".txt"}
H5_SUFFIX = ".h5py.txt"
STEP_TIMEOUT = 60

# Masks a case asks for by name (a step "@mask NAME"), for what its own table line says varies:
# a triggered capture reads past the edges it waits for in reads whose size the host's timing
# sets, so how much stream it saw (and the range of what it saw, named when it times out) is
# not the same from run to run; the segments, their places and their samples are.
CASE_MASKS = {
    "stream": [(re.compile(rb"stream    \d+ \(\d+\.\d{3} s of signal\)"),
                b"stream    <N> (<S> s of signal)"),
               (re.compile(rb"the signal stayed within \d+-\d+"),
                b"the signal stayed within <MIN>-<MAX>")],
    "delivered": [(re.compile(rb"\d+ samples delivered"), b"<N> samples delivered")],
}


class Case:
    def __init__(self, name, steps, line):
        self.line, self.name = line, name
        self.masks = [s[1] for s in steps if s and s[0] == "@mask"]
        self.steps = [s for s in steps if not s or s[0] != "@mask"]


def load_cases(path):
    """One case a line: NAME then steps separated by ';;'. A step is the tool's arguments
    (shell-quoted), or a fixture action starting with '@' (see FIXTURES)."""
    cases, seen = [], set()
    for number, raw in enumerate(path.read_text().splitlines(), 1):
        line = raw.strip()
        if not line or line.startswith("#"):
            continue
        name, _, rest = line.partition(" ")
        if not re.fullmatch(r"[a-z0-9][a-z0-9-]*", name) or name in seen:
            sys.exit(f"{path}:{number}: bad or repeated case name {name!r}")
        seen.add(name)
        # A name alone is one run of the tool with no arguments.
        steps = [shlex.split(s) for s in rest.split(";;")] if rest.strip() else [[]]
        if len(steps) > 1 and any(not s for s in steps):
            sys.exit(f"{path}:{number}: case {name} has an empty step")
        for s in steps:
            if s and s[0] == "@mask":
                if len(s) != 2 or s[1] not in CASE_MASKS:
                    sys.exit(f"{path}:{number}: @mask takes one of {', '.join(CASE_MASKS)}")
            elif s and s[0].startswith("@") and s[0] not in FIXTURES:
                sys.exit(f"{path}:{number}: unknown fixture action {s[0]}")
        cases.append(Case(name, steps, number))
    return cases


def _truncate(cwd, path, size):
    os.truncate(cwd / path, int(size))


def _remove(cwd, path):
    (cwd / path).unlink()


def _mkdir(cwd, path):
    (cwd / path).mkdir(parents=True)


def _write(cwd, path, text=""):
    (cwd / path).write_text(text)


def _flip(cwd, path, offset):
    """Changes one byte (xor 0xff) at offset: a damaged sample the counter check must find."""
    data = bytearray((cwd / path).read_bytes())
    data[int(offset)] ^= 0xFF
    (cwd / path).write_bytes(bytes(data))


def _chmod(cwd, path, mode):
    os.chmod(cwd / path, int(mode, 8))


FIXTURES = {"@truncate": _truncate, "@remove": _remove, "@mkdir": _mkdir, "@write": _write,
            "@flip": _flip, "@chmod": _chmod}


def mask_text(data, cwd):
    for folder in {str(cwd), os.path.realpath(cwd)}:
        data = data.replace(folder.encode(), b"<CWD>")
    data = UTC.sub(b"<UTC>", data)
    return WALL.sub(b"in <WALL> s: <RATE> effective", data)


def zero_zip_times(data):
    """The session file with each entry's DOS time and date set to zero, found through the
    end-of-central-directory record (not by scanning for signatures, which samples may hold)."""
    data = bytearray(data)
    eocd = data.rfind(b"PK\x05\x06")
    if eocd < 0:
        return bytes(data)  # not a zip: compared as it is, so the difference shows
    entries, _, cd_offset = struct.unpack_from("<H I I", data, eocd + 10)
    pos = cd_offset
    for _ in range(entries):
        if data[pos:pos + 4] != b"PK\x01\x02":
            break
        name_len, extra_len, comment_len = struct.unpack_from("<H H H", data, pos + 28)
        local = struct.unpack_from("<I", data, pos + 42)[0]
        data[pos + 12:pos + 16] = bytes(4)
        if data[local:local + 4] == b"PK\x03\x04":
            data[local + 10:local + 14] = bytes(4)
        pos += 46 + name_len + extra_len + comment_len
    return bytes(data)


def dump_h5(path):
    import h5py  # Debian's python3-h5py; only needed by the cases that write h5
    import numpy

    lines = []

    def value_text(value):
        if isinstance(value, bytes):
            value = value.decode()
        if isinstance(value, numpy.ndarray):
            value = value.tolist()
        elif isinstance(value, numpy.generic):
            value = value.item()
        return repr(value)

    def attrs(obj, indent):
        for key in sorted(obj.attrs):
            lines.append(f"{indent}@{key} = {value_text(obj.attrs[key])}")

    def visit(name, obj):
        if isinstance(obj, h5py.Dataset):
            lines.append(f"dataset /{name} dtype={obj.dtype} shape={obj.shape} "
                         f"chunks={obj.chunks} maxshape={obj.maxshape}")
            for field in obj.dtype.names or ():  # an enum's names and values are part of it
                enum = h5py.check_enum_dtype(obj.dtype[field])
                if enum is not None:
                    lines.append(f"  enum {field} = {sorted(enum.items(), key=lambda kv: kv[1])}")
            attrs(obj, "  ")
            for row in obj[()].tolist():
                lines.append("  " + value_text(row))
        else:
            lines.append(f"group /{name}")
            attrs(obj, "  ")

    with h5py.File(path, "r") as f:
        lines.append("group /")
        attrs(f, "  ")
        f.visititems(visit)
    return UTC.sub(b"<UTC>", ("\n".join(lines) + "\n").encode())


def run_case(case, tool):
    """{relative name: normalised bytes} for what the case produced."""
    out = {}
    with tempfile.TemporaryDirectory(prefix="vaxto-golden-") as tmp:
        cwd = Path(tmp)
        env = {k: v for k, v in os.environ.items() if k != "VAXTO_SIM"}
        env.update(TZ="UTC", LC_ALL="C")
        step = 0
        for args in case.steps:
            if args and args[0].startswith("@"):
                FIXTURES[args[0]](cwd, *args[1:])
                continue
            step += 1
            try:
                done = subprocess.run([tool] + args, cwd=cwd, env=env, capture_output=True,
                                      stdin=subprocess.DEVNULL, timeout=STEP_TIMEOUT)
                status = str(done.returncode).encode() + b"\n"
                stdout, stderr = done.stdout, done.stderr
            except subprocess.TimeoutExpired as e:
                status = b"timeout\n"
                stdout, stderr = e.stdout or b"", e.stderr or b""
            for name in case.masks:
                for pattern, replacement in CASE_MASKS[name]:
                    stdout = pattern.sub(replacement, stdout)
                    stderr = pattern.sub(replacement, stderr)
            out[f"{step}.stdout"] = mask_text(stdout, cwd)
            out[f"{step}.stderr"] = mask_text(stderr, cwd)
            out[f"{step}.status"] = status
        for path in sorted(p for p in cwd.rglob("*") if not p.is_dir()):
            rel = "files/" + path.relative_to(cwd).as_posix()
            if path.is_symlink():
                out[rel + ".link"] = os.readlink(path).encode()
            elif path.suffix in (".h5", ".hdf5"):
                out[rel + H5_SUFFIX] = dump_h5(path)
            elif path.suffix == ".sr":
                out[rel] = zero_zip_times(path.read_bytes())
            elif path.suffix in TEXT_SUFFIXES:
                out[rel] = mask_text(path.read_bytes(), cwd)
            else:
                out[rel] = path.read_bytes()
    return out


def read_expected(folder):
    return {p.relative_to(folder).as_posix(): p.read_bytes()
            for p in sorted(folder.rglob("*")) if p.is_file()}


def is_text(name, data):
    if name.endswith((".stdout", ".stderr", ".status", H5_SUFFIX)) or \
            Path(name).suffix in TEXT_SUFFIXES:
        try:
            data.decode()
            return True
        except UnicodeDecodeError:
            return False
    return False


def describe(name, want, got):
    """One readable line or two: the first differing line of a text, the first differing byte
    of a binary file."""
    if is_text(name, want) and is_text(name, got):
        a, b = want.decode().splitlines(), got.decode().splitlines()
        for i in range(max(len(a), len(b))):
            x = a[i] if i < len(a) else "<no line>"
            y = b[i] if i < len(b) else "<no line>"
            if x != y:
                return f"{name}: line {i + 1} differs\n      expected: {x!r}\n      actual:   {y!r}"
        return f"{name}: differs in line endings"
    n = min(len(want), len(got))
    offset = next((i for i in range(n) if want[i] != got[i]), n)
    if offset == n:
        return f"{name}: {len(want)} bytes expected, {len(got)} written (same up to there)"
    return (f"{name}: first differing byte at offset {offset}: expected 0x{want[offset]:02x}, "
            f"actual 0x{got[offset]:02x} ({len(want)} bytes expected, {len(got)} written)")


def compare(expected, actual):
    problems = []
    for name in sorted(set(expected) | set(actual)):
        if name not in actual:
            problems.append(f"{name}: expected, not produced")
        elif name not in expected:
            problems.append(f"{name}: produced, not expected")
        elif expected[name] != actual[name]:
            problems.append(describe(name, expected[name], actual[name]))
    return problems


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--tool", default=os.environ.get("VAXTO_TOOL"))
    parser.add_argument("--update", metavar="DIR", type=Path,
                        help="write the goldens into DIR (normally tests/tool/goldens/expected)")
    parser.add_argument("--only", help="comma-separated case names")
    parser.add_argument("--cases", type=Path, default=CASES)
    parser.add_argument("--expected", type=Path, default=EXPECTED)
    opts = parser.parse_args()
    if not opts.tool:
        sys.exit("goldens.py: give --tool or set VAXTO_TOOL")
    tool = os.path.abspath(opts.tool)
    cases = load_cases(opts.cases)
    if opts.only:
        wanted = set(opts.only.split(","))
        unknown = wanted - {c.name for c in cases}
        if unknown:
            sys.exit(f"goldens.py: no such case: {', '.join(sorted(unknown))}")
        cases = [c for c in cases if c.name in wanted]

    if opts.update:
        for case in cases:
            folder = opts.update / case.name
            shutil.rmtree(folder, ignore_errors=True)
            for name, data in run_case(case, tool).items():
                (folder / name).parent.mkdir(parents=True, exist_ok=True)
                (folder / name).write_bytes(data)
        if not opts.only:  # goldens of cases no longer in the table go too
            for folder in opts.update.iterdir():
                if folder.is_dir() and folder.name not in {c.name for c in cases}:
                    shutil.rmtree(folder)
        print(f"goldens.py: wrote the goldens of {len(cases)} cases to {opts.update}")
        return 0

    failed = 0
    if not opts.only:
        stale = sorted(p.name for p in opts.expected.iterdir()
                       if p.is_dir() and p.name not in {c.name for c in cases})
        for name in stale:
            print(f"FAIL {name}: goldens without a case in {opts.cases.name}")
            failed += 1
    for case in cases:
        folder = opts.expected / case.name
        if not folder.is_dir():
            print(f"FAIL {case.name} (cases.txt:{case.line}): no goldens in {folder}")
            failed += 1
            continue
        problems = compare(read_expected(folder), run_case(case, tool))
        if problems:
            failed += 1
            print(f"FAIL {case.name} (cases.txt:{case.line})")
            for p in problems:
                print("    " + p)
    print(f"goldens.py: {len(cases) - failed if failed <= len(cases) else 0} of {len(cases)} "
          f"cases as expected" + (f", {failed} failed" if failed else ""))
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
