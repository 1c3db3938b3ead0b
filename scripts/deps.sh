# Installs what the scripts need from Debian's packages, once: sourced by scripts/test,
# scripts/demo, scripts/bench, scripts/fuzz, scripts/soak, scripts/valgrind and scripts/web-deps.
# Usage: vaxto_install_deps PACKAGE...
vaxto_install_deps() {
  local missing=()
  local pkg
  for pkg in "$@"; do
    dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q "install ok installed" ||
      missing+=("$pkg")
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  echo "installing: ${missing[*]}"
  local sudo=""
  [ "$(id -u)" -ne 0 ] && sudo="sudo"
  if printf '%s\n' "${missing[@]}" | grep -q ':i386$'; then
    $sudo dpkg --add-architecture i386
  fi
  $sudo apt-get update -qq >/dev/null
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends \
    "${missing[@]}" >/dev/null
}

# What building and running the native library and tool needs: HDF5 for the h5 format (Linux
# only) and Eigen's header-only FFT for the panel's spectrum (both platforms).
VAXTO_BUILD_PACKAGES=(build-essential cmake ninja-build pkg-config libgtest-dev libgmock-dev
  libbenchmark-dev libcli11-dev libminizip-dev python3-numpy python3-matplotlib python3-pytest
  libboost-dev nlohmann-json3-dev libhdf5-dev libeigen3-dev)
# What the Windows builds and their runs under wine need, and the Windows package (llvm-dlltool
# for the MSVC import libraries, lld-link to check them, zip). qemu-user-static runs wine's
# 32-bit loader where the kernel refuses 32-bit code; libcli11-dev's headers build vaxto.exe.
VAXTO_WINDOWS_PACKAGES=(mingw-w64 wine wine64 wine32:i386 llvm lld zip unzip qemu-user-static
  libcli11-dev)
# What the i686 Linux build and its runs need: the cross compiler, the i386 runtime the programs
# load, GoogleTest for i386, and qemu-i386 for machines whose kernel refuses 32-bit code.
VAXTO_I686_PACKAGES=(g++-i686-linux-gnu libc6:i386 libstdc++6:i386 libgtest-dev:i386
  qemu-user-static)
# What the checks beyond the build need: sigrok-cli reads the tool's session files back, h5py
# and h5dump/h5clear read HDF5 recordings from outside; pip installs the Python package into a
# venv offline with Debian's setuptools and wheel; strace watches the order in which the recorder
# makes a closed file durable.
VAXTO_CHECK_PACKAGES=(spin clang-format clang libclang-rt-14-dev valgrind sigrok-cli python3-venv
  python3-setuptools python3-wheel python3-h5py hdf5-tools strace)
# What the panel's browser tests need: Debian's Chromium, its WebDriver and selenium.
VAXTO_PANEL_PACKAGES=(chromium chromium-driver python3-selenium)

# The panel page's packages from npm, pinned by tools/panel/web/package-lock.json, installed
# with `npm ci` into build/web, where the CMake build reads them (it never reaches the network
# itself). Node.js and npm come from Debian when the machine has no npm. Run from the top of
# the source tree.
vaxto_install_web_deps() {
  command -v npm >/dev/null 2>&1 || vaxto_install_deps nodejs npm
  local src=tools/panel/web dest=build/web
  if [ -f "$dest/node_modules/.package-lock.json" ] &&
    cmp -s "$src/package-lock.json" "$dest/package-lock.json"; then
    return 0
  fi
  echo "installing the panel page's npm packages into $dest"
  rm -rf "$dest"
  mkdir -p "$dest"
  cp "$src/package.json" "$src/package-lock.json" "$dest/"
  (cd "$dest" && npm ci --ignore-scripts --no-audit --no-fund --loglevel=error)
}
