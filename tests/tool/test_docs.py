"""The Markdown documentation holds together: every relative link in every Markdown file of the
tree reaches a file that exists (and, with `#anchor`, a heading of that file, by GitHub's anchor
rule), and every `vaxto SUBCOMMAND` a code block runs names a subcommand the built tool
(VAXTO_TOOL) answers `--help` for. The reference lives in several files that link to each
other; a page moved or renamed, or a command renamed, shows here instead of as a dead link."""
import os
import re
import subprocess
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[2]
TOOL = os.environ.get("VAXTO_TOOL")

# Trees of other people's Markdown and of build outputs are not ours to check.
SKIP_DIRS = {".git", "build", "node_modules"}


def markdown_files(root):
    found = []
    for folder, dirs, files in os.walk(root):
        dirs[:] = sorted(d for d in dirs if d not in SKIP_DIRS and not d.startswith("build"))
        found += [Path(folder) / f for f in sorted(files) if f.endswith(".md")]
    return found


FENCE = re.compile(r"^\s{0,3}(```|~~~)")
HEADING = re.compile(r"^\s{0,3}(#{1,6})\s+(.*?)\s*#*\s*$")
LINK = re.compile(r"!?\[(?:[^\]\\]|\\.)*\]\(\s*<?([^)\s>]*)>?(?:\s+\"[^\"]*\")?\s*\)")
CODE_SPAN = re.compile(r"(`+).*?\1")


def split_blocks(text):
    """(prose lines, code lines, line of a fence never closed or None) of a Markdown text,
    lines as (line number, line). Code is what a fenced block holds, and indented blocks (four
    spaces after a blank line)."""
    prose, code = [], []
    in_fence = False
    fence_line = None
    in_indented = False
    previous_blank = True
    for number, line in enumerate(text.split("\n"), 1):
        if FENCE.match(line):
            in_fence = not in_fence
            fence_line = number
            previous_blank = False
            continue
        if in_fence:
            code.append((number, line))
            continue
        if line.startswith("    ") and (previous_blank or in_indented) and line.strip():
            in_indented = True
            code.append((number, line))
            continue
        if line.strip():
            in_indented = False
        previous_blank = not line.strip()
        prose.append((number, line))
    return prose, code, fence_line if in_fence else None


def github_anchor(heading):
    """GitHub's anchor for a heading: the text as rendered (links and code marks gone),
    lower case, every character but letters, digits, spaces, hyphens and underscores removed,
    spaces turned into hyphens."""
    text = re.sub(r"!?\[([^\]]*)\]\([^)]*\)", r"\1", heading)
    text = text.replace("`", "").replace("*", "")
    text = re.sub(r"[^\w\- ]", "", text.lower())
    return text.replace(" ", "-")


def anchors_of(path):
    prose, _, _ = split_blocks(path.read_text(encoding="utf-8"))
    anchors, seen = set(), {}
    for _, line in prose:
        m = HEADING.match(line)
        if not m:
            continue
        base = github_anchor(m.group(2))
        count = seen.get(base, 0)
        seen[base] = count + 1
        anchors.add(base if count == 0 else f"{base}-{count}")
    return anchors


def broken_links(path):
    """One line per relative link in `path` that reaches no file, or no heading; and one for
    a code block never closed, which hides the links after it."""
    problems = []
    prose, _, unclosed = split_blocks(path.read_text(encoding="utf-8"))
    if unclosed is not None:
        problems.append(f"{path.relative_to(path_root(path))}:{unclosed}: a code block opened "
                        f"here is never closed")
    for number, line in prose:
        for m in LINK.finditer(CODE_SPAN.sub("", line)):
            target = m.group(1)
            if not target or re.match(r"^[a-zA-Z][a-zA-Z0-9+.-]*:", target):
                continue  # http:, https:, mailto: ...
            file_part, _, anchor = target.partition("#")
            destination = (path.parent / file_part).resolve() if file_part else path
            where = f"{path.relative_to(path_root(path))}:{number}: {target}"
            if not destination.exists():
                problems.append(f"{where}: no such file")
            elif anchor and destination.suffix == ".md" and anchor not in anchors_of(destination):
                problems.append(f"{where}: no heading with that anchor in {destination.name}")
    return problems


def path_root(path):
    for parent in path.parents:
        if (parent / "README.md").exists() and (parent / "CMakeLists.txt").exists():
            return parent
    return path.parent


# `vaxto` run as a command in a code block: at a line's start, after a prompt, a path or a
# space, followed by a space (so `vaxto:` messages, `vaxto.h` and `import vaxto` are not).
RUNS_TOOL = re.compile(r"(?:^|[\s/$])vaxto(?:\.exe)? +(.*)$")


def subcommands_run(path):
    """(line number, subcommand) for each code-block line of `path` that runs the tool."""
    _, code, _ = split_blocks(path.read_text(encoding="utf-8"))
    found = []
    for number, line in code:
        m = RUNS_TOOL.search(line)
        if not m:
            continue
        words = m.group(1).split()
        i = 0
        while i < len(words) and words[i].startswith("-"):
            i += 2 if words[i] in ("-d", "--device") else 1
        if i < len(words) and re.fullmatch(r"[a-z][a-z0-9-]*", words[i]):
            found.append((number, words[i]))
    return found


def answers_help(tool, subcommand):
    """True when `tool SUBCOMMAND --help` exits 0 with that subcommand's usage: the tool
    answers an unknown subcommand's --help with its own, also with exit 0."""
    done = subprocess.run([tool, subcommand, "--help"], capture_output=True, text=True,
                          timeout=30)
    usage = f"Usage: vaxto {subcommand} "
    return done.returncode == 0 and (usage in done.stdout or usage in done.stderr)


def unknown_subcommands(paths, tool):
    problems, cache = [], {}
    for path in paths:
        for number, sub in subcommands_run(path):
            if sub not in cache:
                cache[sub] = answers_help(tool, sub)
            if not cache[sub]:
                problems.append(f"{path.relative_to(path_root(path))}:{number}: vaxto {sub}: "
                                f"no such subcommand (`vaxto {sub} --help` does not answer)")
    return problems


DOCS = markdown_files(ROOT)


def test_the_reference_pages_are_all_checked():
    # The walk finds the pages the README maps; a walk that found none would check nothing.
    names = {p.relative_to(ROOT).as_posix() for p in DOCS}
    for page in ("README.md", "docs/tool.md", "docs/recording.md", "docs/panel.md",
                 "python/README.md", "BENCHMARKS.md", "RELIABILITY.md"):
        assert page in names, page


@pytest.mark.parametrize("path", DOCS, ids=lambda p: p.relative_to(ROOT).as_posix())
def test_relative_links_reach_a_file_and_heading(path):
    problems = broken_links(path)
    assert not problems, "\n".join(problems)


@pytest.mark.skipif(not TOOL, reason="VAXTO_TOOL names no built tool")
def test_code_blocks_run_only_subcommands_the_tool_has():
    assert any(subcommands_run(p) for p in DOCS), "no code block runs the tool"
    problems = unknown_subcommands(DOCS, TOOL)
    assert not problems, "\n".join(problems)


@pytest.mark.parametrize("heading, anchor", [
    ("Long recording: `vaxto record` and `vaxto verify`",
     "long-recording-vaxto-record-and-vaxto-verify"),
    ("Reading recordings: `vaxto.Recording`", "reading-recordings-vaxtorecording"),
    ("The ledger: `NAME.ledger.jsonl`", "the-ledger-nameledgerjsonl"),
    ("Tests that can fail: `scripts/mutants`", "tests-that-can-fail-scriptsmutants"),
    ("A [linked](x.md) heading_with snake", "a-linked-heading_with-snake"),
])
def test_anchor_follows_githubs_rule(heading, anchor):
    assert github_anchor(heading) == anchor


@pytest.mark.skipif(not TOOL, reason="VAXTO_TOOL names no built tool")
def test_the_checks_name_each_fault_in_a_small_tree(tmp_path):
    # A tree with one of each fault, and a twin of each that is fine.
    (tmp_path / "CMakeLists.txt").write_text("")
    (tmp_path / "docs").mkdir()
    (tmp_path / "docs" / "a.md").write_text(
        "# A page\n\n## Same\n\n## Same\n\n[fine](../README.md#top) [gone](b.md) "
        "[self](#same-1) [nothing](#same-2) [web](https://example.org/x.md) `[in code](c.md)`\n\n"
        "```\n[in a block](d.md)\n$ vaxto --trace -d 1 info\nvaxto inventedthing --fast\n```\n\n"
        "    build/release/tools/vaxto record -o x.raw\n    vaxto: gap at sample 5\n",
        encoding="utf-8")
    (tmp_path / "README.md").write_text("# Top\n\n[a](docs/a.md#a-page) [b](docs/a.md#b)\n")
    (tmp_path / "docs" / "open.md").write_text("# Open\n\n```python\nx = 1\n\n[hidden](gone.md)\n")
    pages = markdown_files(tmp_path)
    links = [p for path in pages for p in broken_links(path)]
    assert sorted(links) == sorted([
        "README.md:3: docs/a.md#b: no heading with that anchor in a.md",
        "docs/a.md:7: b.md: no such file",
        "docs/a.md:7: #same-2: no heading with that anchor in a.md",
        "docs/open.md:3: a code block opened here is never closed",
    ])
    assert subcommands_run(tmp_path / "docs" / "a.md") == [
        (11, "info"), (12, "inventedthing"), (15, "record")]
    assert unknown_subcommands(pages, TOOL) == [
        "docs/a.md:12: vaxto inventedthing: no such subcommand "
        "(`vaxto inventedthing --help` does not answer)"]
