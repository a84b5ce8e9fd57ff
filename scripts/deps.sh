# Installs the Debian packages a step needs, when they are missing. Sourced by the scripts at
# the top of the tree.

native_packages="g++ cmake ninja-build pkg-config zlib1g-dev libdeflate-dev libgtest-dev libcli11-dev nlohmann-json3-dev clang libclang-rt-14-dev man-db zsh libfuse3-dev fuse3 python3 doxygen git"
windows_packages="g++-mingw-w64-x86-64-posix libz-mingw-w64-dev wine wine64 googletest"

missing_packages() {
  local p
  for p in "$@"; do
    dpkg-query -W -f='${db:Status-Status}\n' "$p" 2>/dev/null | grep -qx installed || printf '%s ' "$p"
  done
}

# ensure_packages PACKAGE... : installs what is missing, or explains and fails.
ensure_packages() {
  local missing
  missing=$(missing_packages "$@")
  [ -z "$missing" ] && return 0
  if [ "$(id -u)" != 0 ]; then
    echo "These Debian packages are missing: $missing" >&2
    echo "Install them as root (apt-get install $missing) and run this again." >&2
    exit 1
  fi
  echo "Installing: $missing" >&2
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq >&2 || { echo "apt-get update failed" >&2; exit 1; }
  # shellcheck disable=SC2086
  apt-get install -y -qq --no-install-recommends $missing >&2 || { echo "apt-get install failed" >&2; exit 1; }
}
