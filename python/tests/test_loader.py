"""Finding the library, and telling a missing or wrong-architecture file apart."""

import pytest

import vaxto
from vaxto import binformat, loader


@pytest.mark.parametrize(
    "system, pointer_size, dirs, override, expected",
    [
        # Linux: the development name, then the runtime (SONAME) name, per folder; then the
        # system loader's own search.
        ("Linux", 8, ["/opt/a", "/b"], None,
         ["/opt/a/libvaxto.so", "/opt/a/libvaxto.so.0", "/b/libvaxto.so", "/b/libvaxto.so.0",
          "libvaxto.so.0", "libvaxto.so"]),
        ("Linux", 8, [], None, ["libvaxto.so.0", "libvaxto.so"]),
        # Windows: the package's folder for this process's architecture first.
        ("Windows", 4, ["C:\\vaxto"], None,
         ["C:\\vaxto\\x86\\vaxto.dll", "C:\\vaxto\\vaxto.dll", "vaxto.dll"]),
        ("Windows", 8, ["C:\\vaxto", "D:\\"], None,
         ["C:\\vaxto\\x64\\vaxto.dll", "C:\\vaxto\\vaxto.dll", "D:\\x64\\vaxto.dll",
          "D:\\vaxto.dll", "vaxto.dll"]),
        # VAXTO_LIBRARY is the only candidate, whatever the platform.
        ("Linux", 8, ["/opt/a"], "/x/libvaxto.so.0.1.0", ["/x/libvaxto.so.0.1.0"]),
        ("Windows", 4, ["C:\\vaxto"], "E:\\v.dll", ["E:\\v.dll"]),
        # Empty VAXTO_LIBRARY counts as unset.
        ("Linux", 8, ["/a"], "", ["/a/libvaxto.so", "/a/libvaxto.so.0", "libvaxto.so.0",
                                  "libvaxto.so"]),
        # No library is built for other systems.
        ("Darwin", 8, ["/opt/a"], None, []),
    ],
)
def test_candidates_per_platform(system, pointer_size, dirs, override, expected):
    assert loader.library_candidates(system, pointer_size, dirs, override) == expected


@pytest.mark.parametrize(
    "system, machine, pointer_size, expected",
    [
        ("Linux", "x86_64", 8, ("ELF", "x86_64", 64)),
        ("Linux", "i686", 4, ("ELF", "i386", 32)),
        ("Linux", "aarch64", 8, ("ELF", "aarch64", 64)),
        ("Linux", "armv7l", 4, ("ELF", "arm", 32)),
        # 32-bit Python on 64-bit Windows: the machine says AMD64, the pointers say i386.
        ("Windows", "AMD64", 4, ("PE", "i386", 32)),
        ("Windows", "AMD64", 8, ("PE", "x86_64", 64)),
        ("Windows", "ARM64", 8, ("PE", "aarch64", 64)),
    ],
)
def test_expected_architecture(system, machine, pointer_size, expected):
    assert tuple(binformat.expected_arch(system, machine, pointer_size)) == expected


def elf_header(bits, machine):
    data = bytearray(64)
    data[0:4] = b"\x7fELF"
    data[4] = {32: 1, 64: 2}[bits]
    data[5] = 1  # little-endian
    data[6] = 1
    data[18:20] = machine.to_bytes(2, "little")
    return bytes(data)


def pe_header(machine):
    data = bytearray(0x100)
    data[0:2] = b"MZ"
    data[0x3C:0x40] = (0x80).to_bytes(4, "little")
    data[0x80:0x84] = b"PE\0\0"
    data[0x84:0x86] = machine.to_bytes(2, "little")
    return bytes(data)


@pytest.mark.parametrize(
    "header, expected",
    [
        (elf_header(64, 62), ("ELF", "x86_64", 64)),
        (elf_header(32, 3), ("ELF", "i386", 32)),
        (elf_header(64, 183), ("ELF", "aarch64", 64)),
        (pe_header(0x014C), ("PE", "i386", 32)),
        (pe_header(0x8664), ("PE", "x86_64", 64)),
        (pe_header(0xAA64), ("PE", "aarch64", 64)),
        (b"not a library at all", None),
        (b"MZ" + bytes(0x40), None),  # a DOS stub with no PE signature behind it
        (b"\x7fELF" + bytes([7, 1]) + bytes(58), None),  # an unknown ELF class
    ],
)
def test_architecture_read_from_header(header, expected):
    found = binformat.arch_of_header(header)
    assert (tuple(found) if found else None) == expected


def test_built_library_matches_this_interpreter(library_file):
    assert binformat.arch_of_file(library_file) == loader.this_process_arch()


def other_arch_elf():
    """An ELF header for an architecture this process cannot load."""
    if loader.this_process_arch().machine == "x86_64":
        return elf_header(32, 3)
    return elf_header(64, 62)


def test_missing_library_names_every_path_tried(tmp_path):
    paths = [str(tmp_path / "a" / "libvaxto.so"), str(tmp_path / "libvaxto.so.0")]
    with pytest.raises(vaxto.LibraryNotFoundError) as error:
        loader.load(paths)
    assert [p for p, _ in error.value.tried] == paths
    for path in paths:
        assert path in str(error.value)
    assert "VAXTO_LIBRARY" in str(error.value)


@pytest.mark.parametrize("header", [other_arch_elf(), pe_header(0x014C)],
                         ids=["other-elf", "windows-dll"])
def test_wrong_architecture_names_file_and_expected(tmp_path, header):
    path = tmp_path / "libvaxto.so"
    path.write_bytes(header + bytes(4096))
    expected = loader.this_process_arch()
    with pytest.raises(vaxto.LibraryArchitectureError) as error:
        loader.load([str(path)])
    assert error.value.path == str(path)
    assert error.value.expected == expected
    assert error.value.found == binformat.arch_of_header(header)
    message = str(error.value)
    assert str(path) in message and str(expected) in message


def test_wrong_architecture_is_skipped_for_a_later_candidate(tmp_path, library_file):
    wrong = tmp_path / "libvaxto.so"
    wrong.write_bytes(other_arch_elf() + bytes(4096))
    _, path = loader.load([str(wrong), library_file])
    assert path == library_file


def test_refused_library_of_right_architecture_reports_loader_error(tmp_path):
    with open(vaxto.library_path(), "rb") as f:
        image = bytearray(f.read())
    image[6] = 0  # an ELF version the system loader does not accept; the machine is right
    broken = tmp_path / "libvaxto.so"
    broken.write_bytes(bytes(image))
    with pytest.raises(vaxto.LibraryLoadError) as error:
        loader.load([str(broken)])
    assert error.value.path == str(broken)
    assert str(broken) in str(error.value)


def test_environment_variable_chooses_the_file(run_python, library_file, tmp_path):
    found = run_python("import vaxto; print(vaxto.library_path())")
    assert found.returncode == 0, found.stderr
    assert found.stdout.strip() == library_file

    wrong = tmp_path / "libvaxto.so"
    wrong.write_bytes(other_arch_elf() + bytes(4096))
    for path, error in [
        (str(tmp_path / "nowhere" / "libvaxto.so"), "LibraryNotFoundError"),
        (str(wrong), "LibraryArchitectureError"),
    ]:
        refused = run_python(
            """
            import vaxto
            try:
                vaxto.Device(0)
            except vaxto.VaxtoError as e:
                print(type(e).__name__, e)
            """,
            env={"VAXTO_LIBRARY": path},
        )
        assert refused.returncode == 0, refused.stderr
        assert refused.stdout.startswith(error)
        assert path in refused.stdout
