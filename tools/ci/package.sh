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
#   - Windows: both architectures, x64 (package-windows) and x86
#     (package-windows-i686), each run under its own Wine;
#   - cpack writes the .tar.gz and .deb (Linux) and the ZIP (Windows) with
#     both architectures, x64/ and x86/.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
cd "$ROOT"

step "package: tools"
need_build_tools
need_pkgs pkg-config dpkg-dev llvm wine wine64 wine32:i386 \
  g++-mingw-w64-x86-64-posix binutils-mingw-w64-x86-64 \
  g++-mingw-w64-i686-posix binutils-mingw-w64-i686

stage=$(mktemp -d "${TMPDIR:-/tmp}/korvan-package.XXXXXX")
run_dir="$stage/run"
mkdir -p "$run_dir"
export WINEDEBUG=-all
unset KORVAN_MODULE_PATH WINEPREFIX WINEARCH
# One Wine prefix per architecture, in the stage's folder.
clean_up() {
  korvan_wine x86_64 stop "$stage/wine-x64"
  korvan_wine i686 stop "$stage/wine-x86"
  rm -rf "$stage"
}
trap clean_up EXIT

# Fails when a file under $1 names the source or a build tree, also in the
# form with / made _ that tools use for symbol and member names.
no_tree_paths() {
  local hits
  hits=$(grep -rl -e "$ROOT" -e "${ROOT//\//_}" "$1" || true)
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

# Builds and installs a Windows package preset into $stage/windows-<folder>,
# builds tests/package against it with the matching toolchain and checks the
# program's imports, links the consumer against korvan.lib as well, and runs
# both under Wine from an empty folder that holds only them and KORVAN.DLL.
#   windows_package <preset> <mingw arch: x86_64|i686> <folder: x64|x86>
windows_package() {
  local preset=$1 arch=$2 folder=$3
  local prefix="$stage/windows-$folder" build="$stage/build-windows-$folder"
  local run="$stage/run-$folder" wineprefix="$stage/wine-$folder" wine server winearch

  step "package: Windows $folder install"
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset" -j"$JOBS"
  installed_from "build/$preset" "$prefix"

  step "package: Windows $folder consumer against the installed package, under Wine"
  # The toolchain keeps package searches inside the MinGW root, so the
  # package's folder is named as well.
  cmake -S tests/package -B "$build" -DCMAKE_TOOLCHAIN_FILE="$ROOT/cmake/mingw-w64-$arch.cmake" \
    -DCMAKE_PREFIX_PATH="$prefix" -Dkorvan_DIR="$prefix/lib/cmake/korvan" \
    -DCMAKE_BUILD_TYPE=Release >/dev/null
  cmake --build "$build" -j"$JOBS"
  local exe="$build/korvan-consumer.exe"
  # The MSVC-style import library serves a link by name too.
  "$arch-w64-mingw32-g++-posix" -std=c++17 -O2 -static tests/package/consumer.cpp \
    -I"$prefix/include" "$prefix/lib/korvan.lib" -luser32 -o "$build/consumer-msvc-lib.exe"
  # The calls by name are imports of KORVAN.DLL by ordinal, from either
  # import library. (objdump marks an import by ordinal with the top bit:
  # 8000000a, or 800000000000000a on x64, is @10.)
  local program imports ordinal
  for program in "$exe" "$build/consumer-msvc-lib.exe"; do
    imports=$("$arch-w64-mingw32-objdump" -p "$program" |
      awk '/DLL Name: KORVAN.DLL/{on=1; next} /DLL Name:/{on=0} on')
    echo "$(basename "$program") imports from KORVAN.DLL:"
    echo "$imports"
    for ordinal in 10 11 12; do
      if ! echo "$imports" | grep -Eq "^[[:space:]]*80*$(printf '%x' "$ordinal")[[:space:]]"; then
        echo "package: $(basename "$program") ($folder) does not import KORVAN.DLL by ordinal $ordinal" >&2
        return 1
      fi
    done
  done

  mkdir -p "$run" "$wineprefix"
  cp "$exe" "$build/consumer-msvc-lib.exe" "$prefix/bin/KORVAN.DLL" "$run/"
  wine=$(korvan_wine "$arch" loader) || { echo "package: no Wine for $arch programs" >&2; return 1; }
  server=$(korvan_wine "$arch" server) || { echo "package: no wineserver" >&2; return 1; }
  winearch=win64
  [ "$arch" = i686 ] && winearch=win32
  (
    export WINEPREFIX="$wineprefix" WINEARCH="$winearch" WINEDLLOVERRIDES="mscoree,mshtml="
    "$server" -p </dev/null >/dev/null 2>&1 || true
    timeout 120 "$wine" wineboot.exe -i </dev/null >/dev/null 2>&1 || true
    cd "$run"
    timeout 60 "$wine" ./korvan-consumer.exe
    timeout 60 "$wine" ./consumer-msvc-lib.exe
  )
  korvan_wine "$arch" stop "$wineprefix"
}
windows_package package-windows x86_64 x64
windows_package package-windows-i686 i686 x86

step "package: Windows ZIP, both architectures"
# The 64-bit tree's ZIP takes the 32-bit tree in as x86/.
cmake --preset package-windows -DKORVAN_PACKAGE_ALSO="$ROOT/build/package-windows-i686;x86" >/dev/null
(cd build/package-windows && cpack -G ZIP >/dev/null)
zip=$(ls build/package-windows/packages/*.zip)
echo "$zip"
python3 - "$zip" <<'PY'
import struct, sys, zipfile
archive = zipfile.ZipFile(sys.argv[1])
names = archive.namelist()
need = ["bin/KORVAN.DLL", "lib/libkorvan.dll.a", "lib/korvan.lib", "include/korvan/korvan.h",
        "include/korvan/client.h", "lib/cmake/korvan/korvanConfig.cmake",
        "lib/cmake/korvan/korvanConfigVersion.cmake", "USING.txt"]
missing = [f"{arch}/{n}" for arch in ("x64", "x86") for n in need
           if not any(x.endswith(f"{arch}/{n}") for x in names)]
if missing:
    sys.exit("package: the ZIP lacks " + ", ".join(missing))
# Each folder's DLL is built for its architecture (the PE header's machine).
for arch, machine in (("x64", 0x8664), ("x86", 0x14C)):
    dll = archive.read(next(x for x in names if x.endswith(f"{arch}/bin/KORVAN.DLL")))
    pe = struct.unpack_from("<I", dll, 0x3C)[0]
    found = struct.unpack_from("<H", dll, pe + 4)[0]
    if dll[pe:pe + 4] != b"PE\0\0" or found != machine:
        sys.exit(f"package: {arch}/bin/KORVAN.DLL is not built for {arch} (machine {found:#x})")
print("the ZIP holds", len(names), "files: x64/ and x86/, each all that a client needs")
PY
mkdir -p "$stage/zip"
python3 -c 'import sys, zipfile; zipfile.ZipFile(sys.argv[1]).extractall(sys.argv[2])' "$zip" "$stage/zip"
no_tree_paths "$stage/zip"
# Each folder of the unpacked ZIP is a prefix for its own architecture; the
# version file turns the other one away.
unpacked=$(echo "$stage"/zip/korvan-*-windows)
cmake -S tests/package -B "$stage/zip-build-x64" -DCMAKE_TOOLCHAIN_FILE="$ROOT/cmake/mingw-w64-x86_64.cmake" \
  -DCMAKE_PREFIX_PATH="$unpacked/x64" -Dkorvan_DIR="$unpacked/x64/lib/cmake/korvan" >/dev/null
if cmake -S tests/package -B "$stage/zip-build-mixed" -DCMAKE_TOOLCHAIN_FILE="$ROOT/cmake/mingw-w64-x86_64.cmake" \
     -DCMAKE_PREFIX_PATH="$unpacked/x86" -Dkorvan_DIR="$unpacked/x86/lib/cmake/korvan" \
     >"$stage/mixed.log" 2>&1; then
  echo "package: a 64-bit client accepted the ZIP's x86 package" >&2
  exit 1
fi
grep -q "(32bit)" "$stage/mixed.log"
echo "the ZIP's x64/ serves a 64-bit client; its x86/ is refused to one"
