"""Which architecture a shared library is built for, read from its ELF or PE header.

Loading a library of the wrong architecture fails with a vague loader message (or none at
all on Windows); reading the header first lets the loader name the file and what it holds.
"""

import collections

Arch = collections.namedtuple("Arch", "format machine bits")
Arch.__str__ = lambda self: "%s %s (%d-bit)" % (self.format, self.machine, self.bits)

# e_machine values of ELF, and the machine field of PE/COFF.
ELF_MACHINES = {3: "i386", 40: "arm", 62: "x86_64", 183: "aarch64", 243: "riscv"}
PE_MACHINES = {0x014C: "i386", 0x01C4: "arm", 0x8664: "x86_64", 0xAA64: "aarch64"}
BITS = {"i386": 32, "arm": 32, "x86_64": 64, "aarch64": 64}


def arch_of_header(data):
    """The Arch of a file starting with `data` (its first 4 KiB serve), or None."""
    if data[:4] == b"\x7fELF" and len(data) >= 20:
        order = {1: "little", 2: "big"}.get(data[5])
        if order is None:
            return None
        bits = {1: 32, 2: 64}.get(data[4])
        if bits is None:
            return None
        code = int.from_bytes(data[18:20], order)
        return Arch("ELF", ELF_MACHINES.get(code, "machine %d" % code), bits)
    if data[:2] == b"MZ" and len(data) >= 0x40:
        pe = int.from_bytes(data[0x3C:0x40], "little")
        if data[pe : pe + 4] != b"PE\0\0" or len(data) < pe + 6:
            return None
        code = int.from_bytes(data[pe + 4 : pe + 6], "little")
        machine = PE_MACHINES.get(code, "machine 0x%04x" % code)
        return Arch("PE", machine, BITS.get(machine, 0))
    return None


def arch_of_file(path):
    """The Arch of the file at `path`, or None when it is neither ELF nor PE."""
    with open(path, "rb") as f:
        return arch_of_header(f.read(4096))


def expected_arch(system, machine, pointer_size):
    """The Arch a library must have to load into a process on `system` (platform.system()),
    on a `machine` (platform.machine()) with `pointer_size`-byte pointers.

    A 32-bit process on a 64-bit Windows reports machine AMD64, so the pointer size decides.
    """
    m = machine.lower()
    bits = 8 * pointer_size
    if m in ("x86_64", "amd64", "x64", "i386", "i486", "i586", "i686", "x86"):
        name = "x86_64" if bits == 64 else "i386"
    elif m in ("aarch64", "arm64", "armv8l", "armv8b") or m.startswith("arm"):
        name = "aarch64" if bits == 64 else "arm"
    elif m.startswith("riscv"):
        name = "riscv"
    else:
        name = m or "unknown"
    return Arch("PE" if system == "Windows" else "ELF", name, bits)
