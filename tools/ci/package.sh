#!/usr/bin/env bash
# Stage package: what a user of the installed package gets, on both hosts.
#   - the package presets (Release) are built and installed into fresh
#     prefixes in a temporary folder; neither the install's output nor any
#     installed file may name the source or build tree;
#   - tests/package (a separate CMake project) and examples/using-it are
#     configured against each prefix with CMAKE_PREFIX_PATH, built, and run
#     from an empty folder with no module path set: on the emulated host
#     directly, for Windows under Wine beside the installed KORVAN.DLL;
#   - the consumer is also built with pkg-config (Linux) and against the
#     MSVC-style korvan.lib (Windows), and the Windows program's imports are
#     checked to be KORVAN.DLL's ordinals 10, 11 and 12;
#   - cpack writes the .tar.gz and .deb (Linux) and the ZIP (Windows).
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
cd "$ROOT"

step "package: tools"
need_build_tools
need_pkgs pkg-config dpkg-dev wine wine64 g++-mingw-w64-x86-64-posix binutils-mingw-w64-x86-64 llvm

stage=$(mktemp -d "${TMPDIR:-/tmp}/korvan-package.XXXXXX")
run_dir="$stage/run"
mkdir -p "$run_dir"
export WINEPREFIX="$stage/wineprefix" WINEDEBUG=-all
unset KORVAN_MODULE_PATH
server=/usr/lib/wine/wineserver64
[ -x "$server" ] || server=$(command -v wineserver || true)
wine=/usr/lib/wine/wine64
[ -x "$wine" ] || wine=$(command -v wine64 || command -v wine)
stop_wine() {
  [ -n "$server" ] && [ -d "$WINEPREFIX" ] && "$server" -k </dev/null >/dev/null 2>&1 || true
  rm -rf "$stage"
}
trap stop_wine EXIT

# Fails when a file under $1 names the source or a build tree.
no_tree_paths() {
  local hits
  hits=$(grep -rl -e "$ROOT" "$1" || true)
  if [ -n "$hits" ]; then
    echo "package: these installed files name $ROOT:" >&2
    echo "$hits" >&2
    return 1
  fi
  echo "no installed file names the source or build tree"
}

step "package: Linux install"
cmake --preset package >/dev/null
cmake --build --preset package -j"$JOBS"
linux="$stage/linux"
installed_from() {
  cmake --install "$1" --prefix "$2" >"$stage/install.log"
  if grep -e "$ROOT" "$stage/install.log"; then
    echo "package: the install output names the source or build tree" >&2
    return 1
  fi
  no_tree_paths "$2"
}
installed_from build/package "$linux"

step "package: Linux consumer against the installed package"
for project in tests/package examples/using-it; do
  name=$(basename "$project")
  cmake -S "$project" -B "$stage/build-linux-$name" -DCMAKE_PREFIX_PATH="$linux" \
    -DCMAKE_BUILD_TYPE=Release >/dev/null
  cmake --build "$stage/build-linux-$name" -j"$JOBS"
done
# From an empty folder that holds neither the module nor the build.
cp "$stage/build-linux-package/korvan-consumer" "$stage/build-linux-using-it/korvan-using-it" \
  "$run_dir/"
(cd "$run_dir" && timeout 60 ./korvan-consumer && timeout 60 ./korvan-using-it)
# KORVAN_MODULE_PATH still comes first: a folder with no module there is
# passed over for the installed one, a broken module there is refused.
(cd "$run_dir" && KORVAN_MODULE_PATH="$run_dir" timeout 60 ./korvan-consumer >/dev/null)
echo "not a module" >"$run_dir/korvan.so"
if (cd "$run_dir" && KORVAN_MODULE_PATH="$run_dir" timeout 60 ./korvan-consumer \
      2>"$run_dir/err.txt" >/dev/null); then
  echo "package: a broken korvan.so on KORVAN_MODULE_PATH was not used" >&2
  exit 1
fi
grep -q "cannot load the module KORVAN" "$run_dir/err.txt"
rm -f "$run_dir/korvan.so" "$run_dir/err.txt" "$run_dir"/korvan-*

step "package: Linux consumer through pkg-config"
flags=$(PKG_CONFIG_PATH="$linux/lib/pkgconfig" pkg-config --cflags --libs korvan)
echo "pkg-config korvan: $flags"
# shellcheck disable=SC2086
g++ -std=c++17 tests/package/consumer.cpp $flags -Wl,-rpath,"$linux/lib" -o "$run_dir/pc-consumer"
(cd "$run_dir" && timeout 60 ./pc-consumer)

step "package: Linux archives"
(cd build/package && cpack -G TGZ >/dev/null && cpack -G DEB >/dev/null)
ls build/package/packages/*.tar.gz build/package/packages/*.deb
dpkg-deb -c build/package/packages/*.deb >"$stage/deb.txt"
grep -q "usr/lib/korvan/korvan.so" "$stage/deb.txt"

step "package: Windows install"
cmake --preset package-windows >/dev/null
cmake --build --preset package-windows -j"$JOBS"
windows="$stage/windows-x64"
installed_from build/package-windows "$windows"

step "package: Windows consumer against the installed package, under Wine"
toolchain="$ROOT/cmake/mingw-w64-x86_64.cmake"
# The toolchain keeps package searches inside the MinGW root, so the
# package's folder is named as well.
cmake -S tests/package -B "$stage/build-windows-x64" -DCMAKE_TOOLCHAIN_FILE="$toolchain" \
  -DCMAKE_PREFIX_PATH="$windows" -Dkorvan_DIR="$windows/lib/cmake/korvan" \
  -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$stage/build-windows-x64" -j"$JOBS"
exe="$stage/build-windows-x64/korvan-consumer.exe"
# The calls by name are imports of KORVAN.DLL by ordinal.
# (objdump marks an import by ordinal with the top bit: 8000...000a is @10)
imports=$(x86_64-w64-mingw32-objdump -p "$exe" |
  awk '/DLL Name: KORVAN.DLL/{on=1; next} /DLL Name:/{on=0} on')
echo "$imports"
for ordinal in 10 11 12; do
  if ! echo "$imports" | grep -Eq "^[[:space:]]*80*$(printf '%x' "$ordinal")[[:space:]]"; then
    echo "package: korvan-consumer.exe does not import KORVAN.DLL by ordinal $ordinal" >&2
    exit 1
  fi
done
# The MSVC-style import library serves a link by name too.
x86_64-w64-mingw32-g++-posix -std=c++17 -O2 -static tests/package/consumer.cpp -I"$windows/include" \
  "$windows/lib/korvan.lib" -luser32 -o "$run_dir/consumer-msvc-lib.exe"
cp "$exe" "$windows/bin/KORVAN.DLL" "$run_dir/"
mkdir -p "$WINEPREFIX"
"$server" -p </dev/null >/dev/null 2>&1 || true
timeout 120 "$wine" wineboot.exe -i </dev/null >/dev/null 2>&1 || true
(cd "$run_dir" && timeout 60 "$wine" ./korvan-consumer.exe && timeout 60 "$wine" ./consumer-msvc-lib.exe)

step "package: Windows ZIP"
(cd build/package-windows && cpack -G ZIP >/dev/null)
zip=$(ls build/package-windows/packages/*.zip)
echo "$zip"
python3 - "$zip" <<'PY'
import sys, zipfile
names = zipfile.ZipFile(sys.argv[1]).namelist()
need = ["x64/bin/KORVAN.DLL", "x64/lib/libkorvan.dll.a", "x64/lib/korvan.lib",
        "x64/include/korvan/korvan.h", "x64/include/korvan/client.h",
        "x64/lib/cmake/korvan/korvanConfig.cmake", "x64/USING.txt"]
missing = [n for n in need if not any(x.endswith(n) for x in names)]
if missing:
    sys.exit("package: the ZIP lacks " + ", ".join(missing))
print("the ZIP holds", len(names), "files, all that a client needs")
PY
