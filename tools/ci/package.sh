#!/usr/bin/env bash
# Stage package: what a user of the installed package gets, on both hosts,
# and every code block of README.md, docs/using.md, docs/korvan-sim.md and
# docs/moving-to-win32.md built and run as it stands (tools/ci/doc_snippets.py
# takes them out; only the prefix /opt becomes a folder of the stage, and
# $(nproc) the stage's job count).
#   - the README's install lines: the package preset (Release, no tests)
#     into <stage>/opt/korvan, and the Windows ZIP with both architectures
#     through the workflow preset windows-zip, unpacked into <stage>/opt;
#     neither the install's output nor any installed file may name the
#     source or build tree;
#   - the Linux programs of docs/using.md, with CMake and with the pkg-config
#     line; the Windows ones with the MinGW line under Wine, the message-only
#     window with no display and the top-level window under Xvfb;
#   - tests/package (a separate CMake project) and examples/using-it are
#     configured against each prefix with CMAKE_PREFIX_PATH, built, and run
#     from an empty folder with no module path set: on the emulated host
#     directly, for Windows under Wine beside the installed KORVAN.DLL; the
#     consumer is also built with the documented pkg-config line (Linux) and
#     against the MSVC-style korvan.lib (Windows), and the Windows program's
#     imports are checked to be KORVAN.DLL's ordinals 10, 11 and 12;
#   - find_package pointed at a build tree fails, saying to install first;
#   - cpack writes the .tar.gz (whose top folder is a prefix) and .deb
#     (Linux) and the ZIP (Windows) with both architectures, x64/ and x86/,
#     each with korvan-sim.exe, its manual, using.md and the examples, and
#     refuses a ZIP that lacks one; korvan-sim.exe runs shipped scenarios
#     from the unpacked ZIP on x64 and x86, and --help on each host names
#     the folder that holds its manual and examples;
#   - every output block of the documents, and the trace quoted in each
#     example scenario's comment, is what the installed programs print
#     (doc_snippets.py --check-output).
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
cd "$ROOT"

step "package: tools"
need_build_tools
need_windows_tools
need_pkgs pkg-config dpkg-dev unzip xvfb xauth librsvg2-bin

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

step "package: the documents' code blocks"
snippets="$stage/snippets"
opt="$stage/opt"
mkdir -p "$opt"
docs=(README.md docs/using.md docs/korvan-sim.md docs/moving-to-win32.md)
python3 tools/ci/doc_snippets.py "$snippets" "${docs[@]}" \
  --subst "/opt=$opt" --subst "\$(nproc)=$JOBS" \
  --expect readme/install-linux.sh --expect readme/install-windows.sh \
  --expect linux/app.cpp --expect linux/CMakeLists.txt --expect linux/cmake.sh \
  --expect linux/pkg-config.sh --expect linux-realtime/app.cpp \
  --expect windows/app.cpp --expect windows/mingw.sh \
  --expect windows-window/app.cpp --expect windows-window/xvfb.sh \
  --expect windows-cmake/CMakeLists.txt --expect windows-cmake/cmake.sh \
  --expect sim-windows/run.sh --expect compare-windows/save.sh --expect compare-windows/run.sh

# Runs a block's commands in the folder of its group, with nothing of the
# caller's that a new user would lack, bounded in time.
#   run_block <group/file> [env settings...]
run_block() {
  local block=$1
  shift
  echo "+ $block"
  (cd "$snippets/$(dirname "$block")" &&
    env -u LD_LIBRARY_PATH -u KORVAN_MODULE_PATH -u PKG_CONFIG_PATH "$@" \
      timeout -k 5 240 bash -eu "$(basename "$block")")
}

step "package: what the README says tools/test.sh installs"
# Every package that a stage script asks for, and no other, as the README
# lists them after its mark.
stage_pkgs=$(
  need_pkgs() { printf '%s\n' "$@"; }
  for script in tools/ci/*.sh tools/demo.sh; do
    eval "$(sed -n '/^need_\(pkgs\|build_tools\|windows_tools\)\( \|$\)/{:a;/\\$/{N;ba};p}' "$script")"
  done | sort -u)
readme_pkgs=$(python3 - README.md <<'PY'
import re, sys
text = open(sys.argv[1], encoding="utf-8").read()
listed = re.search(r"<!-- packages of tools/test.sh:[^>]*-->.*? and installs `([^`]*)`", text, re.S)
if not listed:
    sys.exit("package: README.md lacks the list of what tools/test.sh installs")
print("\n".join(sorted(set(listed.group(1).split()))))
PY
)
if [ "$stage_pkgs" != "$readme_pkgs" ]; then
  echo "package: README.md's list of what tools/test.sh installs is not the stages' (< stages, > README):" >&2
  diff <(echo "$stage_pkgs") <(echo "$readme_pkgs") >&2 || true
  exit 1
fi
echo "README.md lists the $(echo "$stage_pkgs" | wc -l) packages that the stages install"

step "package: Linux install (the README's lines)"
(cd "$ROOT" && timeout -k 5 600 bash -eu "$snippets/readme/install-linux.sh")
linux="$opt/korvan"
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
# The installed korvan-sim finds its host and the module by itself, and its
# examples and manual are installed with it.
(cd "$run_dir" && env -u LD_LIBRARY_PATH timeout 60 "$linux/bin/korvan-sim" --help >"$stage/help.txt" &&
  env -u LD_LIBRARY_PATH timeout 60 "$linux/bin/korvan-sim" \
    "$linux/share/doc/korvan/examples/two-schedules.scn" 2>/dev/null | tail -1)
# --help names the folder that holds them: "installed with it, in DIR/:"
# (Linux: share/doc/korvan of the prefix) or "in Z:\...\x64\:" (Windows, in
# Wine's drive for /, the ZIP's folder itself).
#   installed_docs_named <help output> <folder that must be named>
installed_docs_named() {
  local help=$1 want=$2 dir
  dir=$(sed -n 's|^installed with it, in \(.*\)[/\\]:$|\1|p' "$help")
  case $dir in Z:*) dir=$(echo "${dir#Z:}" | tr '\\' /) ;; esac
  if [ "$dir" != "$want" ] || [ ! -f "$dir/korvan-sim.md" ] || [ ! -f "$dir/using.md" ] ||
     [ ! -f "$dir/examples/demo.scn" ]; then
    echo "package: korvan-sim --help names '${dir:-no folder}' for its manual and examples, not $want:" >&2
    cat "$help" >&2
    return 1
  fi
  echo "korvan-sim --help names $dir, which holds its manual, using.md and the examples"
}
installed_docs_named "$stage/help.txt" "$linux/share/doc/korvan"

step "package: Linux programs of docs/using.md, with CMake and with pkg-config"
run_block linux/cmake.sh
# A program that leaves out host::Reset() runs with the defaults, as the
# page says.
mkdir -p "$snippets/linux-no-reset"
grep -v 'host::Reset();' "$snippets/linux/app.cpp" >"$snippets/linux-no-reset/app.cpp"
cp "$snippets/linux/CMakeLists.txt" "$snippets/linux/cmake.sh" "$snippets/linux-no-reset/"
run_block linux-no-reset/cmake.sh
run_block linux/pkg-config.sh
cp "$snippets/linux/pkg-config.sh" "$snippets/linux-realtime/"
run_block linux-realtime/pkg-config.sh
# The consumer, through exactly the documented pkg-config line.
mkdir -p "$snippets/consumer"
cp tests/package/consumer.cpp "$snippets/consumer/app.cpp"
cp "$snippets/linux/pkg-config.sh" "$snippets/consumer/"
run_block consumer/pkg-config.sh

step "package: find_package against a build tree says to install first"
for at in "-Dkorvan_DIR=$ROOT/build/package/package" "-Dkorvan_DIR=$ROOT/build/package" \
          "-DCMAKE_PREFIX_PATH=$ROOT/build/package"; do
  if cmake -S tests/package -B "$stage/from-build-tree" "$at" >"$stage/tree.log" 2>&1; then
    echo "package: find_package took the build tree ($at) for a package" >&2
    exit 1
  fi
  # CMake wraps the message: read it as one line.
  if ! tr -s ' \n' '  ' <"$stage/tree.log" | grep -q "not an installed package. Install it first"; then
    echo "package: find_package against the build tree ($at) did not say to install first:" >&2
    cat "$stage/tree.log" >&2
    exit 1
  fi
  rm -rf "$stage/from-build-tree"
done
echo "a build tree is refused, with what to do instead"

step "package: Linux archives"
(cd build/package && cpack -G TGZ >/dev/null && cpack -G DEB >/dev/null)
ls build/package/packages/*.tar.gz build/package/packages/*.deb
dpkg-deb -c build/package/packages/*.deb >"$stage/deb.txt"
grep -q "usr/lib/korvan/korvan.so" "$stage/deb.txt"
# The .tar.gz unpacks to one folder that is a prefix as it stands:
# find_package finds the package there, not another install.
mkdir -p "$stage/tgz"
tar -xzf build/package/packages/*.tar.gz -C "$stage/tgz"
tgz_top=$(ls -d "$stage"/tgz/*)
cmake -S tests/package -B "$stage/build-tgz" -DCMAKE_PREFIX_PATH="$tgz_top" \
  -DCMAKE_BUILD_TYPE=Release >/dev/null
found=$(sed -n 's/^korvan_DIR:PATH=//p' "$stage/build-tgz/CMakeCache.txt")
if [ "$found" != "$tgz_top/lib/cmake/korvan" ]; then
  echo "package: CMAKE_PREFIX_PATH at the unpacked .tar.gz ($tgz_top) found the package at '$found'" >&2
  exit 1
fi
cmake --build "$stage/build-tgz" -j"$JOBS" >/dev/null
(cd "$run_dir" && timeout 60 "$stage/build-tgz/korvan-consumer" >/dev/null)
echo "the .tar.gz unpacks to $(basename "$tgz_top")/, a prefix that find_package takes"

step "package: the Windows ZIP, both architectures (the README's lines)"
(cd "$ROOT" && timeout -k 5 900 bash -eu "$snippets/readme/install-windows.sh")
zip=$(ls build/windows-zip/packages/*.zip)
unpacked="$opt/korvan-0.1.0-windows"
[ -d "$unpacked/x64" ] && [ -d "$unpacked/x86" ]
# The README's unzip line run again, over what it unpacked, with no
# terminal to answer a prompt.
(cd "$ROOT" && timeout 60 bash -euc "$(grep '^unzip ' "$snippets/readme/install-windows.sh")" </dev/null)
echo "the README's unzip line runs twice without asking"

step "package: a Windows build without llvm-dlltool stops, saying what to install"
# As on a machine without Debian's llvm: korvan.lib, which USING.txt and the
# CMake package name, could not be made.
if cmake --preset package-windows -B "$stage/no-llvm" -DKORVAN_LLVM_DLLTOOL="$stage/absent/llvm-dlltool" \
     >"$stage/no-llvm.log" 2>&1; then
  echo "package: a Windows build went on without llvm-dlltool" >&2
  exit 1
fi
if ! tr -s ' \n' '  ' <"$stage/no-llvm.log" | grep -q "llvm-dlltool not found .*korvan.lib.* apt-get install llvm"; then
  echo "package: the Windows build without llvm-dlltool did not say what to install:" >&2
  cat "$stage/no-llvm.log" >&2
  exit 1
fi
grep -A3 "llvm-dlltool not found" "$stage/no-llvm.log"
rm -rf "$stage/no-llvm"

# Installs a Windows build tree (the ZIP's x64 tree or the x86 tree inside
# it) into $stage/windows-<folder>, builds tests/package against it with the
# matching toolchain and checks the program's imports, links the consumer
# against korvan.lib as well, and runs both under Wine from an empty folder
# that holds only them and KORVAN.DLL.
#   windows_package <build dir> <mingw arch: x86_64|i686> <folder: x64|x86>
windows_package() {
  local tree=$1 arch=$2 folder=$3
  local prefix="$stage/windows-$folder" build="$stage/build-windows-$folder"
  local run="$stage/run-$folder" wineprefix="$stage/wine-$folder" wine server winearch

  step "package: Windows $folder install"
  installed_from "$tree" "$prefix"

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
  cp "$exe" "$build/consumer-msvc-lib.exe" "$run/"
  wine=$(korvan_wine "$arch" loader) || { echo "package: no Wine for $arch programs" >&2; return 1; }
  server=$(korvan_wine "$arch" server) || { echo "package: no wineserver" >&2; return 1; }
  winearch=win64
  [ "$arch" = i686 ] && winearch=win32
  (
    export WINEPREFIX="$wineprefix" WINEARCH="$winearch" WINEDLLOVERRIDES="mscoree,mshtml="
    "$server" -p </dev/null >/dev/null 2>&1 || true
    timeout 120 "$wine" wineboot.exe -i </dev/null >/dev/null 2>&1 || true
    cd "$run"
    # Without KORVAN.DLL the program does not start: status 53 and nothing
    # more under WINEDEBUG=-all, Wine's import_dll line without it, as
    # USING.txt says.
    local status=0
    timeout 60 "$wine" ./korvan-consumer.exe >"$run/no-dll.txt" 2>&1 || status=$?
    if [ "$status" != 53 ] || [ -s "$run/no-dll.txt" ]; then
      echo "package: without KORVAN.DLL the $folder consumer ended with status $status, printing:" >&2
      cat "$run/no-dll.txt" >&2
      return 1
    fi
    WINEDEBUG= timeout 60 "$wine" ./korvan-consumer.exe >"$run/no-dll.txt" 2>&1 || true
    if ! grep -q "err:module:import_dll Library KORVAN.DLL (which is needed by .*) not found" "$run/no-dll.txt"; then
      echo "package: without KORVAN.DLL Wine did not say so for the $folder consumer:" >&2
      cat "$run/no-dll.txt" >&2
      return 1
    fi
    echo "without KORVAN.DLL the $folder consumer exits with status 53, and Wine's import_dll line says why"
    cp "$prefix/bin/KORVAN.DLL" .
    timeout 60 "$wine" ./korvan-consumer.exe
    timeout 60 "$wine" ./consumer-msvc-lib.exe
  )
  korvan_wine "$arch" stop "$wineprefix"
}
windows_package build/windows-zip x86_64 x64
windows_package build/windows-zip/x86 i686 x86

step "package: Windows programs of docs/using.md under Wine"
# The message-only window with no display; the top-level window under Xvfb.
# Each run starts the prefix's Wine afresh, so that the second one's desktop
# is made on Xvfb's display.
x64_wine=(WINEPREFIX="$stage/wine-x64" WINEARCH=win64 WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml=")
run_block windows/mingw.sh -u DISPLAY "${x64_wine[@]}"
korvan_wine x86_64 stop "$stage/wine-x64"
run_block windows-window/xvfb.sh -u DISPLAY "${x64_wine[@]}"
korvan_wine x86_64 stop "$stage/wine-x64"
# The MinGW consumer's CMake line, with the same program.
cp "$snippets/windows/app.cpp" "$snippets/windows-cmake/"
run_block windows-cmake/cmake.sh -u DISPLAY "${x64_wine[@]}"

step "package: korvan-sim.exe from the unpacked ZIP, x64 and x86 (docs/korvan-sim.md)"
for folder in x64 x86; do
  (cd "$run_dir" && env "${x64_wine[@]}" timeout 60 wine "$unpacked/$folder/bin/korvan-sim.exe" --help \
    >"$stage/help-$folder.txt" 2>/dev/null)
  tr -d '\r' <"$stage/help-$folder.txt" >"$stage/help-$folder.unix.txt"
  installed_docs_named "$stage/help-$folder.unix.txt" "$unpacked/$folder"
done
run_block sim-windows/run.sh -u DISPLAY "${x64_wine[@]}"
# korvan-sim.exe --save-trace, and --compare with the emulated host's saved
# traces that the ZIP ships, from the ZIP alone; the pictures it draws, and
# those of the docs, rendered by a real SVG renderer.
run_block compare-windows/save.sh -u DISPLAY "${x64_wine[@]}"
run_block compare-windows/run.sh -u DISPLAY "${x64_wine[@]}"
for svg in "$unpacked/x64/nested-loop.svg" "$unpacked/x64/two-schedules.svg" docs/compare/*.svg; do
  rsvg-convert -o "$stage/picture.png" "$svg"
  echo "$svg: rendered, $(stat -c %s "$stage/picture.png") bytes of PNG"
done
rm -f "$unpacked"/x64/*.svg "$unpacked"/x64/nested-loop.windows.trace
# Each runner beside the other architecture's KORVAN.DLL says so, and what
# to put there instead.
for pair in "x64 x86 64 32" "x86 x64 32 64"; do
  read -r own other own_bits other_bits <<<"$pair"
  wrong="$stage/wrong-$own"
  mkdir -p "$wrong"
  cp "$unpacked/$own/bin/korvan-sim.exe" "$unpacked/$other/bin/KORVAN.DLL" "$unpacked/$own/examples/demo.scn" \
    "$wrong/"
  status=0
  (cd "$wrong" && env "${x64_wine[@]}" timeout 60 wine korvan-sim.exe demo.scn >"$wrong/out.txt" 2>&1) || status=$?
  want="korvan-sim: the KORVAN.DLL found, .*KORVAN.DLL, is $other ($other_bits-bit), and this korvan-sim.exe is"
  want="$want $own ($own_bits-bit), which loads only a DLL of its own architecture (error [0-9]*): put the $own"
  if [ "$status" != 1 ] || ! grep -q "^$want KORVAN.DLL ($own.bin. of the ZIP) beside it" "$wrong/out.txt"; then
    echo "package: the $own korvan-sim.exe beside the $other KORVAN.DLL ended with status $status, saying:" >&2
    cat "$wrong/out.txt" >&2
    exit 1
  fi
  cat "$wrong/out.txt"
done

step "package: the documents' outputs, as the installed programs print them"
# The installed korvan-sim in the installed manual's folder; the ZIP's
# korvan-sim.exe in its x64 folder; the Linux program where its block built it.
env -u DISPLAY "${x64_wine[@]}" PATH="$linux/bin:$PATH" \
  python3 tools/ci/doc_snippets.py --check-output "${docs[@]}" examples/*.scn \
  --subst "/opt=$opt" --at scenarios="$linux/share/doc/korvan" \
  --at windows-x64="$unpacked/x64" --at linux="$snippets/linux" --at source="$ROOT"
korvan_wine x86_64 stop "$stage/wine-x64"

step "package: Windows ZIP checks"
echo "$zip"
python3 - "$zip" <<'PY'
import struct, sys, zipfile
archive = zipfile.ZipFile(sys.argv[1])
names = archive.namelist()
need = ["bin/KORVAN.DLL", "bin/korvan-sim.exe", "lib/libkorvan.dll.a", "lib/korvan.lib", "include/korvan/korvan.h",
        "include/korvan/client.h", "lib/cmake/korvan/korvanConfig.cmake",
        "lib/cmake/korvan/korvanConfigVersion.cmake", "USING.txt", "korvan-sim.md", "using.md",
        "examples/demo.scn", "examples/slow-procedure.scn", "examples/nested-loop.scn",
        "examples/emulated/nested-loop.trace", "examples/emulated/slow-procedure.trace",
        "examples/emulated/two-schedules.trace"]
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
# A readme at the top, beside the two folders; every text file with Windows
# line ends (korvan.pc aside, which pkg-config on the build host reads).
top = names[0].split("/")[0]
if f"{top}/README.txt" not in names:
    sys.exit(f"package: the ZIP has no README.txt at its top ({top}/)")
texts = [n for n in names if n.endswith((".txt", ".md", ".scn", ".h", ".cmake"))]
lf = [n for n in texts if archive.read(n).replace(b"\r\n", b"").count(b"\n")]
if lf:
    sys.exit("package: these text files of the ZIP have lines not ended with CRLF: " + ", ".join(lf))
print("the ZIP holds", len(names), "files: README.txt, x64/ and x86/, each all that a client needs;",
      len(texts), "text files, each with CRLF line ends")
PY
no_tree_paths "$unpacked"
# USING.txt names only what its package holds.
for using in "$unpacked/x64/USING.txt" "$linux/share/doc/korvan/USING.txt"; do
  case "$using" in */x64/*) other="libkorvanhost.so|host.h|korvan.so" ;; *) other="KORVAN.DLL|korvan.lib|dll.a" ;; esac
  if grep -Eq "$other" "$using"; then
    echo "package: $using names files of the other platform's package:" >&2
    grep -En "$other" "$using" >&2
    exit 1
  fi
done
echo "each USING.txt names only what its package holds"
# The ZIP's USING.txt shows the runner, the headless Wine line and the MinGW
# CMake line, and names the manual and the first programs beside it.
for line in "wine bin/korvan-sim.exe examples/demo.scn" "WINEDEBUG=-all wine bin/korvan-sim.exe" \
            "-DCMAKE_SYSTEM_NAME=Windows" "-DCMAKE_CXX_COMPILER=x86_64-w64-mingw32-g++" \
            "korvan-sim.md" "using.md in this folder"; do
  for folder in x64 x86; do
    if ! grep -qF -- "$line" "$unpacked/$folder/USING.txt"; then
      echo "package: $folder/USING.txt lacks '$line'" >&2
      exit 1
    fi
  done
done
grep -qF "share/doc/korvan/using.md" "$linux/share/doc/korvan/USING.txt"
echo "USING.txt shows the runner, the Wine lines and the MinGW CMake line, and names the manuals"

# A ZIP that would lack x86/ (the 32-bit tree left out) is refused, and no
# archive is written.
if (cd build/windows-zip && cpack -G ZIP -B "$stage/refused" \
      -D CPACK_INSTALL_CMAKE_PROJECTS="$ROOT/build/windows-zip;korvan;ALL;/x64" \
      >"$stage/refused.log" 2>&1); then
  echo "package: cpack wrote a Windows ZIP without x86/" >&2
  exit 1
fi
if ! tr -s ' \n' '  ' <"$stage/refused.log" | grep -q "the Windows ZIP would lack x86/; no archive is written"; then
  echo "package: cpack refused the ZIP without saying it lacks x86/:" >&2
  cat "$stage/refused.log" >&2
  exit 1
fi
if ls "$stage"/refused/*.zip >/dev/null 2>&1; then
  echo "package: a refused Windows ZIP was written all the same" >&2
  exit 1
fi
echo "a ZIP that lacks x86/ is refused, and none is written"
# Each folder of the unpacked ZIP is a prefix for its own architecture; the
# version file turns the other one away.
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
