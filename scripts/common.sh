# Shared by the scripts: Debian packages the project needs, and the build.
# Sourced, not run.

KORVANE_ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)

KORVANE_PACKAGES=(
  build-essential cmake ninja-build pkg-config
  dpkg-dev desktop-file-utils appstream
  qt6-base-dev qt6-svg-dev libgl-dev
  libusb-1.0-0-dev libudev-dev
  libgtest-dev libbenchmark-dev
  xvfb xauth dfu-util binutils file
  python3-intelhex
  umockdev libumockdev-dev
  openssl
  locales
)

# Installs whatever is missing; quiet and quick when nothing is.
korvane_install_packages() {
  local missing=()
  for p in "${KORVANE_PACKAGES[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  echo "Installing: ${missing[*]}"
  local sudo=()
  [ "$(id -u)" -eq 0 ] || sudo=(sudo)
  "${sudo[@]}" apt-get update -qq
  DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
}

# korvane_build BUILD_DIR [cmake options...] -- [targets...]
korvane_configure() {
  local dir=$1; shift
  cmake -S "$KORVANE_ROOT" -B "$dir" -G Ninja "$@" >/dev/null
}
