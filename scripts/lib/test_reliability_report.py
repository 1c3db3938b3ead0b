"""The report step of scripts/reliability: RELIABILITY.md from the logs the checks left."""

import os
import sys

import pytest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import reliability_report as report  # noqa: E402

FUZZ_LOG = """\
# scripts/fuzz 30
# started 2026-01-02 10:00:00 UTC
# load at start: 1.00, 1.00, 1.00
fuzz_driver_replies: 90000 executions in 30s, coverage 663, 0 crashes, corpus 10 inputs (exit 0)
fuzz_api_sequence: 60000 executions in 30s, coverage 801, 1 crashes, corpus 20 inputs (exit 1)
1 passed, 1 failed
# ended 2026-01-02 10:01:00 UTC
# load at end: 1.50, 1.00, 1.00
# exit 1 after 60 s
"""

SOAK_LOG = """\
# scripts/soak 0.5
# started 2026-01-02 10:02:00 UTC
soak: ok
1 passed, 0 failed
# exit 0 after 31 s
"""

# A check that started and never wrote its exit line did not finish: it has not passed.
UNFINISHED_LOG = "# scripts/valgrind\n# started 2026-01-02 10:03:00 UTC\n"


@pytest.mark.parametrize(
    "logs, status, rows",
    [
        ({"soak": SOAK_LOG}, 0, ["| Soak | 1 passed, 0 failed |", "| Fuzzing | not run |"]),
        ({"soak": SOAK_LOG, "fuzz": FUZZ_LOG}, 1,
         ["| Fuzzing | 1 passed, 1 failed |", "| `fuzz_api_sequence` |",
          "Result: 1 passed, 1 failed."]),
        ({"valgrind": UNFINISHED_LOG}, 1, ["| Memcheck | 0 passed, 1 failed |"]),
    ],
    ids=["a clean check", "a failed check", "a check that did not finish"],
)
def test_report_is_written_from_the_logs_alone(tmp_path, monkeypatch, logs, status, rows):
    out = tmp_path / "build" / "reliability"
    out.mkdir(parents=True)
    for name, text in logs.items():
        (out / f"{name}.log").write_text(text)
    monkeypatch.setattr(report, "ROOT", str(tmp_path))
    monkeypatch.setattr(report, "OUT", str(out))
    assert report.main([]) == status
    text = (tmp_path / "RELIABILITY.md").read_text()
    for row in rows:
        assert row in text
    missing = [n for n in report.CHECKS if n not in logs]
    assert f"Not part of this run: {', '.join(missing)} (`--skip`)" in text


if __name__ == "__main__":
    sys.exit(pytest.main(["-q", "-p", "no:cacheprovider", __file__]))
