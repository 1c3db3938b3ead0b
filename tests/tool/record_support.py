"""What the recording suites share: running the built tool (VAXTO_TOOL) against the simulated
devices, with or without VAXTO_SIM faults, and reading a recording's ledger as any reader must
(only a torn last line, from a kill, is left out)."""
import datetime
import json
import os
import subprocess
import time

TOOL = os.environ.get("VAXTO_TOOL", "vaxto")


def env_with(sim=None):
    """The environment with the simulated devices' faults set to `sim` (none when None)."""
    env = dict(os.environ)
    env.pop("VAXTO_SIM", None)
    if sim is not None:
        env["VAXTO_SIM"] = sim
    return env


def vaxto(*args, sim=None, cwd=None, timeout=120, preexec_fn=None):
    return subprocess.run([TOOL, *map(str, args)], capture_output=True, text=True,
                          env=env_with(sim), cwd=cwd, timeout=timeout, preexec_fn=preexec_fn)


def start(*args, sim=None):
    return subprocess.Popen([TOOL, *map(str, args)], stdout=subprocess.DEVNULL,
                            stderr=subprocess.PIPE, text=True, env=env_with(sim))


def wait_for(condition, timeout=20, step=0.02):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if condition():
            return True
        time.sleep(step)
    return False


def ledger(path):
    """The ledger's entries; only a torn last line (a killed recording) is left out."""
    with open(path) as f:
        lines = f.read().split("\n")
    entries = []
    for i, line in enumerate(lines):
        if not line:
            continue
        try:
            entries.append(json.loads(line))
        except ValueError:
            assert i == len(lines) - 1, f"line {i + 1} does not parse"
    return entries


def files_of(entries):
    """The latest entry of each file, in the order they first appeared."""
    latest = {}
    for e in entries:
        if e["type"] == "file":
            latest[e["file"]] = e
    return list(latest.values())


def gaps_of(entries):
    return [e for e in entries if e["type"] == "gap"]


def utc(text):
    """A ledger time as seconds since the epoch."""
    return datetime.datetime.strptime(text, "%Y-%m-%dT%H:%M:%S.%fZ").replace(
        tzinfo=datetime.timezone.utc).timestamp()
