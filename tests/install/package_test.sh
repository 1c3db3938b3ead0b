#!/usr/bin/env bash
# Checks the Windows package: its contents, both DLLs' architectures (PE machine field), the
# MSVC import libraries (a program linked with lld-link against each binds to the DLL's
# undecorated C names), and the examples built against the mingw import libraries.
#
#   tests/install/package_test.sh            runs scripts/package, then checks its zip
#   tests/install/package_test.sh ZIP        checks an existing zip
#
# One "ok: ..." or "FAIL: ..." line per check, then "N passed, N failed".
set -u -o pipefail

source_dir=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
. "$source_dir/tests/install/checks.sh"
name=vaxto-$version-windows
if [ $# -ge 1 ]; then
  zip_file=$(realpath "$1")
else
  zip_file=$source_dir/build/package/$name.zip
  check "scripts/package makes $name.zip" "$source_dir/scripts/package" || finish
  grep '^SKIPPED' "$log" || true
fi
check "the zip is intact" unzip -tq "$zip_file" || finish
unzip -q "$zip_file" -d "$work/x"
root=$work/x/$name

EXPORTS="VAXTO_OpenDevice VAXTO_CloseDevice VAXTO_Info VAXTO_AD VAXTO_Read VAXTO_StopAD VAXTO_DI
VAXTO_DO VAXTO_AD_Pro VAXTO_Read_Pro VAXTO_StopAD_Pro VAXTO_PollAD_Pro VAXTO_inb VAXTO_outb
VAXTO_BulkRead VAXTO_ResetUSB"
EXAMPLES="timer_capture polled_capture digital_io capture digital_io_cpp"

has_files() {
  local f missing=0
  for f in "$@"; do
    [ -f "$root/$f" ] || {
      echo "missing: $f"
      missing=1
    }
  done
  return $missing
}
check "header, .def, README, examples' sources and the Python package" has_files \
  include/vaxto.h vaxto.def README.txt examples/CMakeLists.txt examples/c/timer_capture.c \
  examples/c/polled_capture.c examples/c/digital_io.c examples/cpp/capture.cpp \
  examples/cpp/digital_io.cpp examples/python/capture_sine.py python/vaxto/__init__.py \
  python/vaxto/loader.py
check "the packaged header and .def are the sources'" \
  bash -c "cmp '$source_dir/api/vaxto.h' '$root/include/vaxto.h' &&
           cmp '$source_dir/api/vaxto.def' '$root/vaxto.def'"

# Architecture from the PE header's machine field: PE ARCH (i386 or x86_64) FILE...
pe_arch() {
  PYTHONPATH=$source_dir/python /usr/bin/python3 - "$@" <<'EOT'
import sys
from vaxto.binformat import arch_of_file
want = sys.argv[1]
bad = 0
for path in sys.argv[2:]:
    arch = arch_of_file(path)
    print(path, arch)
    if arch is None or arch.format != "PE" or arch.machine != want:
        bad = 1
sys.exit(bad)
EOT
}

# The named exports (empty ordinal slots have an empty name).
dll_exports() { llvm-readobj --coff-exports "$1" | sed -n 's/^ *Name: \(..*\)$/\1/p' | LC_ALL=C sort; }

# folder  PE machine  lld-link /machine  C name prefix in objects (i386: an underscore)
for arch in "x86 i386 x86 _" "x64 x86_64 x64"; do
  read -r folder machine lld_machine prefix <<<"$arch"
  dir=$root/$folder
  check "$folder: vaxto.dll, vaxto.lib, libvaxto.a and the examples" has_files \
    "$folder/vaxto.dll" "$folder/vaxto.lib" "$folder/libvaxto.a" \
    $(for e in $EXAMPLES; do echo "$folder/$e.exe"; done)
  check "$folder: vaxto.dll is PE $machine" pe_arch "$machine" "$dir/vaxto.dll"
  check "$folder: the examples are PE $machine" \
    pe_arch "$machine" $(for e in $EXAMPLES; do echo "$dir/$e.exe"; done)
  check "$folder: vaxto.dll exports the 16 names" \
    test "$(dll_exports "$dir/vaxto.dll")" = "$(echo $EXPORTS | tr ' ' '\n' | LC_ALL=C sort)"

  # The MSVC import library: per name a thunk and an import pointer, with the object-file
  # decoration (a leading underscore on i386) stripped at load time.
  lib_symbols() {
    local name missing=0 symbols
    symbols=$(llvm-nm "$dir/vaxto.lib" 2>/dev/null)
    for name in $EXPORTS; do
      grep -qx "00000000 T ${prefix}$name" <<<"$symbols" &&
        grep -qx "00000000 T __imp_${prefix}$name" <<<"$symbols" || {
        echo "missing ${prefix}$name or __imp_${prefix}$name"
        missing=1
      }
    done
    return $missing
  }
  check "$folder: vaxto.lib defines ${prefix}VAXTO_* and __imp_${prefix}VAXTO_*" lib_symbols
  if [ "$folder" = x86 ]; then
    check "x86: vaxto.lib imports by name without the leading underscore" \
      bash -c "[ \$(llvm-readobj --coff-imports '$dir/vaxto.lib' | grep -c 'Name type: noprefix') -eq 16 ]"
  fi

  # A program that imports through __declspec(dllimport) (the header's default) and one that
  # calls the plain C names, linked with lld-link against vaxto.lib and nothing else.
  triple=$([ "$folder" = x86 ] && echo i686-w64-mingw32 || echo x86_64-w64-mingw32)
  probe=$work/probe-$folder
  mkdir -p "$probe"
  cat >"$probe/a.c" <<'EOT'
#include "vaxto.h"
int probe_plain(void);
int probe_entry(void) {
  HANDLE device = VAXTO_OpenDevice(0);
  VAXTO_CloseDevice(device);
  return probe_plain();
}
EOT
  cat >"$probe/b.c" <<'EOT'
#define VAXTO_API /* no dllimport: calls go to the import library's thunks */
#include "vaxto.h"
int probe_plain(void) { return VAXTO_DI((HANDLE)0) + VAXTO_Info((HANDLE)0, (char *)0); }
EOT
  link_probe() {
    "$triple-gcc" -O1 -fno-asynchronous-unwind-tables -I"$root/include" -c "$probe/a.c" \
      -o "$probe/a.obj" &&
      "$triple-gcc" -O1 -fno-asynchronous-unwind-tables -I"$root/include" -c "$probe/b.c" \
        -o "$probe/b.obj" &&
      llvm-nm "$probe/a.obj" "$probe/b.obj" &&
      llvm-nm "$probe/b.obj" | grep -qx "  *U ${prefix}VAXTO_Info" &&
      llvm-nm "$probe/a.obj" | grep -qx "  *U __imp_${prefix}VAXTO_OpenDevice" &&
      lld-link /nologo /entry:probe_entry /subsystem:console /nodefaultlib /safeseh:no \
        /machine:"$lld_machine" /out:"$probe/probe.exe" "$probe/a.obj" "$probe/b.obj" \
        "$dir/vaxto.lib"
  }
  check "$folder: lld-link links ${prefix}VAXTO_* references against vaxto.lib" link_probe
  imports_of() {
    llvm-readobj --coff-imports "$1" |
      awk '/Name: /{dll=tolower($2)} /Symbol: /{print dll, $2}' | sort
  }
  probe_imports() {
    local got
    got=$(imports_of "$probe/probe.exe")
    echo "$got"
    [ "$got" = "$(printf 'vaxto.dll %s\n' VAXTO_CloseDevice VAXTO_DI VAXTO_Info \
      VAXTO_OpenDevice | sort)" ] &&
      llvm-objdump -p "$probe/probe.exe" | grep -qE '^ +[0-9]+ +VAXTO_OpenDevice$'
  }
  check "$folder: the linked program imports VAXTO_OpenDevice & co. undecorated from vaxto.dll" \
    probe_imports
  examples_bind() {
    local e bad=0 names
    for e in $EXAMPLES; do
      names=$(imports_of "$dir/$e.exe" | awk '$1 == "vaxto.dll" {print $2}')
      [ -n "$names" ] || {
        echo "$e.exe imports nothing from vaxto.dll"
        bad=1
      }
      for n in $names; do
        grep -qx "$n" <<<"$(dll_exports "$dir/vaxto.dll")" || {
          echo "$e.exe imports $n, which vaxto.dll does not export"
          bad=1
        }
      done
    done
    return $bad
  }
  check "$folder: the examples (mingw, libvaxto.a) import only names vaxto.dll exports" \
    examples_bind
done

if [ -f "$root/x64/vaxto.exe" ]; then
  check "x64: vaxto.exe is PE x86_64" pe_arch x86_64 "$root/x64/vaxto.exe"
else
  echo "SKIPPED: x64/vaxto.exe not in the package (tools/ did not build for win64)"
fi

# The packaged Python package finds its own DLL: x64/ for 64-bit Python, x86/ for 32-bit.
python_layout() {
  PYTHONPATH=$root/python /usr/bin/python3 - <<'EOT'
import os
from vaxto import binformat, loader
for pointer_size, machine in ((4, "i386"), (8, "x86_64")):
    candidates = loader.library_candidates("Windows", pointer_size, loader.default_search_dirs())
    # Windows paths from a Linux folder: check them with this system's separator.
    found = next(c.replace("\\", "/") for c in candidates if os.path.isfile(c.replace("\\", "/")))
    arch = binformat.arch_of_file(found)
    print(pointer_size, found, arch)
    assert arch == binformat.expected_arch("Windows", "AMD64", pointer_size), arch
EOT
}
check "the packaged Python package picks the DLL of its own architecture" python_layout

finish
