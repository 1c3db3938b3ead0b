#!/usr/bin/python3
"""The tool's folders are layers: each may include only the folders below it (and itself), so
that a newcomer can read them bottom up and no change in a lower layer waits on a higher one.
Prints every include that crosses a layer the wrong way, and every folder under tools/ that
has no rule yet, and exits 1 if there is any."""
import pathlib
import re
import sys

# Folder -> what its sources may include from tools/ besides their own folder. A name with a
# slash allows that one header alone.
ALLOWED = {
    "host": set(),
    "pipeline": {"host"},
    "formats": {"host", "pipeline/block.h"},
    "sinks": {"host", "pipeline", "formats"},
    "instrument": {"host", "pipeline"},
    "session": set(),
    "panel": {"host", "pipeline", "formats", "sinks", "instrument", "session"},
    "cli": {"host", "pipeline", "formats", "sinks", "instrument", "session", "panel/server.h"},
}
INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.M)


def violations(tools):
    found = []
    for source in sorted(tools.rglob("*")):
        if source.suffix not in (".h", ".cpp") or "node_modules" in source.parts:
            continue
        rel = source.relative_to(tools)
        if len(rel.parts) < 2:
            found.append(f"{rel}: a source at the top of tools/ belongs in a layer's folder")
            continue
        layer = rel.parts[0]
        if layer not in ALLOWED:
            found.append(f"{rel}: the folder {layer}/ has no rule in {pathlib.Path(__file__).name}")
            continue
        for header in INCLUDE.findall(source.read_text()):
            if header == "vaxto.h":
                continue  # the library's public header, which every layer may use
            if "/" not in header:
                found.append(f"{rel}: includes \"{header}\" without its folder")
                continue
            folder = header.split("/")[0]
            if not (tools / header).exists():
                found.append(f"{rel}: includes \"{header}\", which is not under tools/")
                continue
            if folder != layer and folder not in ALLOWED[layer] and header not in ALLOWED[layer]:
                found.append(f"{rel}: {layer}/ may not include \"{header}\"")
    return found


def main():
    tools = pathlib.Path(sys.argv[1] if len(sys.argv) > 1 else
                         pathlib.Path(__file__).resolve().parents[2] / "tools")
    found = violations(tools)
    for line in found:
        print(line)
    print(f"layers: {len(found)} includes out of order" if found else "layers: in order")
    return 1 if found else 0


if __name__ == "__main__":
    sys.exit(main())
