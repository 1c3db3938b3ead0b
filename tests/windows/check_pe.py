#!/usr/bin/python3
"""Checks the export directory and import list of the Windows DLLs, read from the files.

Hosts bind to vaxto.dll by name or by ordinal, and the DLL must load on a bare system, so the
binary contract is checked where it lives: in the PE file, not in the sources that made it.
The simulated kernel-mode driver is checked too: a native image that imports from the kernel
alone, since a driver that pulled in a C runtime or a user-mode DLL would not load.

    check_pe.py [BUILD_ROOT]              BUILD_ROOT/win32/vaxto.dll (i386),
                                          BUILD_ROOT/win64/vaxto.dll (x86-64) and
                                          BUILD_ROOT/win64/vaxtosim.sys; default build/
    check_pe.py --machine M --dll PATH    one DLL, M is i386 or x86-64
    check_pe.py --driver PATH             one driver (x86-64)

Prints one line per check ("ok" or "FAIL" first) and closes with "N passed, N failed". The exit
code is non-zero when any check failed.
"""

import argparse
import os
import struct
import sys

# The binary contract: ordinal base 1, 55 slots, these names at these ordinals, all else empty.
EXPORTS = {
    1: "VAXTO_OpenDevice",
    2: "VAXTO_CloseDevice",
    3: "VAXTO_Info",
    12: "VAXTO_AD",
    13: "VAXTO_Read",
    14: "VAXTO_StopAD",
    15: "VAXTO_DI",
    16: "VAXTO_DO",
    22: "VAXTO_AD_Pro",
    23: "VAXTO_Read_Pro",
    24: "VAXTO_StopAD_Pro",
    25: "VAXTO_PollAD_Pro",
    51: "VAXTO_inb",
    52: "VAXTO_outb",
    53: "VAXTO_BulkRead",
    55: "VAXTO_ResetUSB",
}
DLL_NAME = "vaxto.dll"
ORDINAL_BASE = 1
SLOTS = 55

# The kernel's own modules: everything a driver may import from.
DRIVER_IMPORTS = {"ntoskrnl.exe", "hal.dll"}
SUBSYSTEM_NATIVE = 1

# System DLLs present on every Windows; anything else (a C++ or GCC runtime DLL, the universal
# CRT's api-ms-win-crt-* sets) would make the DLL fail to load on a bare machine.
ALLOWED_IMPORTS = {"kernel32.dll", "user32.dll", "winmm.dll", "msvcrt.dll"}

MACHINES = {"i386": 0x014C, "x86-64": 0x8664}
IMAGE_FILE_DLL = 0x2000
IMAGE_SCN_MEM_EXECUTE = 0x20000000
DIR_EXPORT, DIR_IMPORT, DIR_DELAY_IMPORT = 0, 1, 13


class PeError(Exception):
    pass


class PeFile:
    """The parts of a PE image this check needs: headers, sections, and reads by RVA."""

    def __init__(self, data):
        self.data = data
        if data[:2] != b"MZ":
            raise PeError("no MZ header")
        (pe_offset,) = self._unpack("<I", 0x3C)
        if data[pe_offset : pe_offset + 4] != b"PE\0\0":
            raise PeError("no PE signature")
        coff = pe_offset + 4
        (self.machine, sections, _, _, _, optional_size, self.characteristics) = self._unpack(
            "<HHIIIHH", coff
        )
        optional = coff + 20
        (magic,) = self._unpack("<H", optional)
        (self.entry,) = self._unpack("<I", optional + 16)
        (self.subsystem,) = self._unpack("<H", optional + 68)
        if magic == 0x10B:
            count_at, dirs_at = 92, 96
        elif magic == 0x20B:
            count_at, dirs_at = 108, 112
        else:
            raise PeError("unknown optional header magic 0x%x" % magic)
        (dir_count,) = self._unpack("<I", optional + count_at)
        self.directories = [
            self._unpack("<II", optional + dirs_at + 8 * i) for i in range(dir_count)
        ]
        self.sections = []
        table = optional + optional_size
        for i in range(sections):
            name, vsize, vaddr, raw_size, raw_ptr = self._unpack("<8sIIII", table + 40 * i)
            (flags,) = self._unpack("<I", table + 40 * i + 36)
            self.sections.append((name.rstrip(b"\0").decode("latin-1"), vaddr, vsize, raw_ptr,
                                  raw_size, flags))

    def _unpack(self, fmt, offset):
        size = struct.calcsize(fmt)
        if offset < 0 or offset + size > len(self.data):
            raise PeError("read past the end of the file at 0x%x" % offset)
        return struct.unpack_from(fmt, self.data, offset)

    def directory(self, index):
        return self.directories[index] if index < len(self.directories) else (0, 0)

    def section_of(self, rva):
        for section in self.sections:
            _, vaddr, vsize, _, raw_size, _ = section
            if vaddr <= rva < vaddr + max(vsize, raw_size):
                return section
        return None

    def offset(self, rva):
        section = self.section_of(rva)
        if section is None:
            raise PeError("RVA 0x%x lies in no section" % rva)
        _, vaddr, _, raw_ptr, _, _ = section
        return raw_ptr + (rva - vaddr)

    def read(self, fmt, rva):
        return self._unpack(fmt, self.offset(rva))

    def string(self, rva):
        start = self.offset(rva)
        end = self.data.find(b"\0", start)
        if end < 0:
            raise PeError("unterminated string at RVA 0x%x" % rva)
        return self.data[start:end].decode("latin-1")

    def exports(self):
        """(dll name, ordinal base, [function RVA per slot], {name: slot index}, directory span)."""
        rva, size = self.directory(DIR_EXPORT)
        if rva == 0:
            raise PeError("no export directory")
        (_, _, _, _, name_rva, base, functions, names, functions_rva, names_rva,
         ordinals_rva) = self.read("<IIHHIIIIIII", rva)
        slots = [self.read("<I", functions_rva + 4 * i)[0] for i in range(functions)]
        named = []
        for i in range(names):
            (entry,) = self.read("<I", names_rva + 4 * i)
            (index,) = self.read("<H", ordinals_rva + 2 * i)
            named.append((self.string(entry), index))
        return self.string(name_rva), base, slots, named, (rva, rva + size)

    def imports(self):
        """Names of the DLLs in the import directory and in the delay-load directory."""
        found = []
        rva, _ = self.directory(DIR_IMPORT)
        while rva:
            lookup, _, _, name_rva, thunks = self.read("<IIIII", rva)
            if (lookup, name_rva, thunks) == (0, 0, 0):
                break
            found.append(self.string(name_rva))
            rva += 20
        rva, _ = self.directory(DIR_DELAY_IMPORT)
        while rva:
            fields = self.read("<IIIIIIII", rva)
            if not any(fields):
                break
            found.append(self.string(fields[1]) + " (delay-loaded)")
            rva += 32
        return found


class Report:
    def __init__(self):
        self.passed = 0
        self.failed = 0

    def check(self, ok, text):
        print("%s %s" % ("ok  " if ok else "FAIL", text))
        if ok:
            self.passed += 1
        else:
            self.failed += 1
        return ok


def read_pe(report, label, path):
    """The parsed file, or None after reporting why it cannot be read."""
    try:
        with open(path, "rb") as f:
            return PeFile(f.read())
    except (OSError, PeError) as e:
        report.check(False, "%s: readable PE file %s (%s)" % (label, path, e))
        return None


def check_imports(report, label, pe, allowed, source, need_some):
    """Every imported DLL is in `allowed` (lower case); with need_some, there is at least one."""
    try:
        imports = pe.imports()
    except PeError as e:
        report.check(False, "%s: import directory (%s)" % (label, e))
        return
    foreign = [dll for dll in imports if dll.lower() not in allowed]
    report.check((imports or not need_some) and not foreign,
                 "%s: imports only from %s (%s)%s"
                 % (label, source, ", ".join(imports) or "none",
                    " -- not allowed: %s" % ", ".join(foreign) if foreign else ""))


def check_dll(report, label, path, machine):
    pe = read_pe(report, label, path)
    if pe is None:
        return

    report.check(pe.machine == MACHINES[machine],
                 "%s: machine %s (found 0x%04x)" % (label, machine, pe.machine))
    report.check(pe.characteristics & IMAGE_FILE_DLL != 0, "%s: marked as a DLL" % label)

    try:
        dll_name, base, slots, named, span = pe.exports()
    except PeError as e:
        report.check(False, "%s: export directory (%s)" % (label, e))
        return
    report.check(dll_name == DLL_NAME, "%s: export directory names %r (found %r)"
                 % (label, DLL_NAME, dll_name))
    report.check(base == ORDINAL_BASE, "%s: ordinal base %d (found %d)"
                 % (label, ORDINAL_BASE, base))
    report.check(len(slots) == SLOTS, "%s: %d ordinal slots (found %d)"
                 % (label, SLOTS, len(slots)))

    found = {base + index: name for name, index in named}
    names = [name for name, _ in named]
    report.check(found == EXPORTS, "%s: exactly the %d names at their ordinals%s"
                 % (label, len(EXPORTS), describe_name_mismatch(found)))
    # The loader looks names up by binary search: an unsorted table loses names.
    report.check(names == sorted(names, key=lambda n: n.encode("latin-1")),
                 "%s: name table in ascending order" % label)

    code = {base + i: rva for i, rva in enumerate(slots)}

    def holds_code(rva):
        # An RVA inside the export directory would be a forwarder string, not a function.
        section = pe.section_of(rva) if rva else None
        return (section is not None and section[5] & IMAGE_SCN_MEM_EXECUTE != 0
                and not span[0] <= rva < span[1])

    bad_named = [o for o in sorted(EXPORTS) if not holds_code(code.get(o, 0))]
    report.check(not bad_named, "%s: every named ordinal holds code%s"
                 % (label, " -- wrong: %s" % bad_named if bad_named else ""))
    named_rvas = [code.get(o, 0) for o in sorted(EXPORTS)]
    report.check(len(set(named_rvas)) == len(named_rvas),
                 "%s: the %d named ordinals hold %d different functions"
                 % (label, len(EXPORTS), len(set(named_rvas))))
    filled = sorted(o for o, rva in code.items() if rva != 0 and o not in EXPORTS)
    report.check(not filled, "%s: every other slot empty%s"
                 % (label, " -- filled: %s" % filled if filled else ""))

    check_imports(report, label, pe, ALLOWED_IMPORTS, "system DLLs", need_some=False)


def check_driver(report, label, path):
    pe = read_pe(report, label, path)
    if pe is None:
        return

    report.check(pe.machine == MACHINES["x86-64"],
                 "%s: machine x86-64 (found 0x%04x)" % (label, pe.machine))
    report.check(pe.subsystem == SUBSYSTEM_NATIVE,
                 "%s: native subsystem (found %d)" % (label, pe.subsystem))
    section = pe.section_of(pe.entry) if pe.entry else None
    report.check(section is not None and section[5] & IMAGE_SCN_MEM_EXECUTE != 0,
                 "%s: entry point in code (RVA 0x%x)" % (label, pe.entry))
    check_imports(report, label, pe, DRIVER_IMPORTS, "the kernel", need_some=True)


def describe_name_mismatch(found):
    missing = ["%s@%d" % (n, o) for o, n in sorted(EXPORTS.items()) if found.get(o) != n]
    extra = ["%s@%d" % (n, o) for o, n in sorted(found.items()) if EXPORTS.get(o) != n]
    parts = []
    if missing:
        parts.append("missing " + ", ".join(missing))
    if extra:
        parts.append("unexpected " + ", ".join(extra))
    return " -- " + "; ".join(parts) if parts else ""


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("build_root", nargs="?", default="build",
                        help="folder holding win32/ and win64/ (default: build)")
    parser.add_argument("--dll", help="check this one file instead")
    parser.add_argument("--machine", choices=sorted(MACHINES), help="machine of --dll")
    parser.add_argument("--driver", help="check this one driver instead")
    args = parser.parse_args()
    if (args.dll is None) != (args.machine is None):
        parser.error("--dll and --machine go together")

    dlls, drivers = [], []
    if args.dll:
        dlls = [(os.path.basename(args.dll), args.dll, args.machine)]
    if args.driver:
        drivers = [(os.path.basename(args.driver), args.driver)]
    if not dlls and not drivers:
        dlls = [("win32", os.path.join(args.build_root, "win32", "vaxto.dll"), "i386"),
                ("win64", os.path.join(args.build_root, "win64", "vaxto.dll"), "x86-64")]
        drivers = [("vaxtosim", os.path.join(args.build_root, "win64", "vaxtosim.sys"))]

    report = Report()
    for label, path, machine in dlls:
        check_dll(report, label, path, machine)
    for label, path in drivers:
        check_driver(report, label, path)
    print("%d passed, %d failed" % (report.passed, report.failed))
    return 1 if report.failed else 0


if __name__ == "__main__":
    sys.exit(main())
