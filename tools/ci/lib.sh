# Shared by the set-up and test scripts. Source it; it defines:
#   need_pkgs PKG...   installs with apt-get the Debian packages not yet installed
#   step NAME          prints a heading for the next stage
#   ROOT               the project's top folder
#   JOBS               parallel build jobs
ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
JOBS=${JOBS:-$(nproc 2>/dev/null || echo 2)}
export DEBIAN_FRONTEND=noninteractive

_korvan_apt_updated=""
need_pkgs() {
  local missing=() p
  for p in "$@"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  local sudo=""
  [ "$(id -u)" -ne 0 ] && sudo="sudo"
  if [ -z "$_korvan_apt_updated" ]; then
    $sudo apt-get update -qq || return 1
    _korvan_apt_updated=1
  fi
  echo "installing: ${missing[*]}"
  $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null || return 1
}

step() {
  printf '\n=== %s ===\n' "$*"
}

# The tools every native build needs.
need_build_tools() {
  need_pkgs build-essential cmake libgtest-dev libgmock-dev googletest
}
