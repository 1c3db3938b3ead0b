"""The tool's folders stay layers: the real tree is in order, and the rule sees each way an
include can cross a layer."""
import pathlib
import sys

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
import check_layers  # noqa: E402

ROOT = pathlib.Path(__file__).resolve().parents[2]


def test_the_tools_tree_is_in_layers():
    assert check_layers.violations(ROOT / "tools") == []


def test_every_way_of_crossing_a_layer_is_seen(tmp_path):
    files = {
        "host/os.h": "",
        "pipeline/block.h": "",
        "pipeline/stage.h": '#include "pipeline/block.h"\n#include "host/os.h"\n',
        "formats/ok.cpp": '#include "pipeline/block.h"\n#include "vaxto.h"\n',
        "formats/bad.cpp": '#include "pipeline/stage.h"\n',
        "host/bad.cpp": '#include "pipeline/block.h"\n',
        "panel/bare.cpp": '#include "stage.h"\n',
        "cli/missing.cpp": '#include "cli/gone.h"\n',
        "top.cpp": "",
        "attic/old.cpp": "",
    }
    for name, text in files.items():
        (tmp_path / name).parent.mkdir(parents=True, exist_ok=True)
        (tmp_path / name).write_text(text)
    found = check_layers.violations(tmp_path)
    assert found == [
        "attic/old.cpp: the folder attic/ has no rule in check_layers.py",
        'cli/missing.cpp: includes "cli/gone.h", which is not under tools/',
        'formats/bad.cpp: formats/ may not include "pipeline/stage.h"',
        'host/bad.cpp: host/ may not include "pipeline/block.h"',
        'panel/bare.cpp: includes "stage.h" without its folder',
        "top.cpp: a source at the top of tools/ belongs in a layer's folder",
    ]
