# Shared by the set-up and test scripts. Source it; it defines:
#   need_pkgs PKG...   installs with apt-get the Debian packages not yet installed;
#                      PKG:ARCH (wine32:i386) adds ARCH to dpkg's architectures first
#   korvan_wine ARCH loader|server|stop [PREFIX]
#                      the Wine for x86_64 or i686 programs: prints its loader or
#                      wineserver (fails when missing), or stops PREFIX's server
#   step NAME          prints a heading for the next stage
#   need_build_tools, need_windows_tools
#                      the packages of a native build; of the Windows builds (the
#                      MinGW-w64 cross compilers, llvm for korvan.lib) and Wine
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
  local arch
  for p in "${missing[@]}"; do
    case "$p" in *:*) arch=${p##*:} ;; *) continue ;; esac
    [ "$arch" = "$(dpkg --print-architecture)" ] && continue
    dpkg --print-foreign-architectures | grep -qx "$arch" && continue
    echo "adding the $arch architecture"
    $sudo dpkg --add-architecture "$arch" || return 1
    _korvan_apt_updated=""
  done
  if [ -z "$_korvan_apt_updated" ]; then
    $sudo apt-get update -qq || return 1
    _korvan_apt_updated=1
  fi
  echo "installing: ${missing[*]}"
  $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null || return 1
}

korvan_wine() {
  local arch=$1 what=$2 prefix=${3:-} loader server
  case "$arch" in
    x86_64) loader=/usr/lib/wine/wine64; [ -x "$loader" ] || loader=$(command -v wine64 || true) ;;
    i686) loader=/usr/lib/wine/wine; [ -x "$loader" ] || loader=$(command -v wine || true) ;;
    *) echo "korvan_wine: no such architecture: $arch" >&2; return 2 ;;
  esac
  for server in /usr/lib/wine/wineserver64 /usr/lib/wine/wineserver32 "$(command -v wineserver || true)"; do
    [ -n "$server" ] && [ -x "$server" ] && break
    server=""
  done
  case "$what" in
    loader) [ -n "$loader" ] && echo "$loader" ;;
    server) [ -n "$server" ] && echo "$server" ;;
    stop)
      [ -n "$server" ] && [ -d "$prefix" ] || return 0
      WINEPREFIX=$prefix "$server" -k </dev/null >/dev/null 2>&1 || true ;;
    *) echo "korvan_wine: loader, server or stop, not $what" >&2; return 2 ;;
  esac
}

step() {
  printf '\n=== %s ===\n' "$*"
}

# The tools every native build needs.
need_build_tools() {
  need_pkgs build-essential cmake libgtest-dev libgmock-dev googletest
}

# The tools the Windows builds and their runs need: the MinGW-w64 cross
# compilers with their binutils, llvm (llvm-dlltool makes korvan.lib), and
# 64-bit and 32-bit Wine. README.md lists the same.
need_windows_tools() {
  need_pkgs g++-mingw-w64-x86-64-posix binutils-mingw-w64-x86-64 \
    g++-mingw-w64-i686-posix binutils-mingw-w64-i686 llvm wine wine64 wine32:i386
}
