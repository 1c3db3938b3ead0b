"""The library's "BULK read Length:<n>" line, and silencing it with quiet_trace()."""

TRACE = "BULK read Length:"

SCRIPT = """
import vaxto
with vaxto.Device(0) as dev:
    print("before", flush=True)
    dev.bulk_read(16)
    %s
    print("after", flush=True)
"""


def test_bulk_reads_print_the_trace_line(run_python):
    result = run_python(SCRIPT % "dev.bulk_read(16)")
    assert result.returncode == 0, result.stderr
    assert result.stdout.count(TRACE) == 2


def test_quiet_trace_hides_lines_inside_the_block_only(run_python):
    # Output through a pipe is block-buffered by the C library: lines written inside the
    # block must not escape later, and lines written after it must still appear.
    code = SCRIPT.replace("    dev.bulk_read(16)\n", "") % (
        "with vaxto.quiet_trace():\n"
        "        dev.bulk_read(16)\n"
        "        dev.bulk_read(16)\n"
        "    dev.bulk_read(16)"
    )
    result = run_python(code)
    assert result.returncode == 0, result.stderr
    assert result.stdout.count(TRACE) == 1
    lines = result.stdout.splitlines()
    assert lines[0] == "before" and "after" in lines
