# Running i386 programs where this machine's kernel refuses 32-bit code: sourced by scripts/i686
# and scripts/wine-e2e.
#
#   in_private_binfmt QEMU COMMAND...   runs COMMAND where every i386 program, and every one it
#                                       executes, starts under QEMU (exit 125: no such namespace)
#   system_i386_emulator                prints the interpreter this machine's binfmt_misc starts
#                                       i386 programs with; fails when none is registered

# The i386 ELF header (executables and position-independent ones) as qemu registers it.
vaxto_i386_magic='\x7fELF\x01\x01\x01\x00\x00\x00\x00\x00\x00\x00\x00\x00\x02\x00\x03\x00'
vaxto_i386_mask='\xff\xff\xff\xff\xff\xfe\xfe\x00\xff\xff\xff\xff\xff\xff\xff\xff\xfe\xff\xff\xff'

# A user namespace with its own binfmt_misc (Linux 6.7 or later), seen by nothing outside it.
in_private_binfmt() {
  local qemu=$1
  shift
  # shellcheck disable=SC2016 # expanded by the inner shell
  unshare --user --map-root-user --mount bash -c '
    mount -t binfmt_misc none /proc/sys/fs/binfmt_misc &&
      printf "%s" ":vaxto-i386:M::$1:$2:$3:FP" >/proc/sys/fs/binfmt_misc/register || exit 125
    shift 3
    exec "$@"' bash "$vaxto_i386_magic" "$vaxto_i386_mask" "$qemu" "$@"
}

# An emulator registered system-wide and enabled makes 32-bit code run where the kernel alone
# would refuse it.
system_i386_emulator() {
  local entry
  [[ $(cat /proc/sys/fs/binfmt_misc/status 2>/dev/null) == enabled ]] || return 1
  for entry in /proc/sys/fs/binfmt_misc/*; do
    if [[ -f $entry ]] && grep -qx enabled "$entry" 2>/dev/null &&
      grep -qE '^magic 7f454c4601[0-9a-f]{26}0300$' "$entry"; then
      sed -n 's/^interpreter //p' "$entry"
      return 0
    fi
  done
  return 1
}
