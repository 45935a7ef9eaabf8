#!/usr/bin/env bash
# Builds the two packages with the packaging presets, twice each in different directories, and checks
# what a distribution and a player would: lintian on the .deb, its layout and control fields, the
# identical bytes of both builds, the dates taken from SOURCE_DATE_EPOCH, the debug symbols, the
# hardening, the start script, and the portable archive started where it was unpacked.
set -euo pipefail
src=$1
work=$2
mkdir -p "$work"
build="$work/build"
# Hosts that refuse at once, so the start-up's news fetch does not wait.
hosts=(-DPKV_WEB_HOST=127.0.0.1:9 -DPKV_DOWNLOAD_HOST=127.0.0.1:9 -DPKV_CDN_HOST=127.0.0.1:9
       -DPKV_SITE_HOST=127.0.0.1:9 -DPKV_STATUS_HOST=127.0.0.1:9)
# The second build of each package reuses the compiler cache when there is one: paths are made
# relative to the sources, so a build-directory path that leaked into a binary would still differ.
if command -v ccache >/dev/null && [ -z "${CMAKE_CXX_COMPILER_LAUNCHER-}" ]; then
  export CMAKE_CXX_COMPILER_LAUNCHER=ccache CMAKE_C_COMPILER_LAUNCHER=ccache CCACHE_BASEDIR=$src
fi
unset SOURCE_DATE_EPOCH

fail() { echo "FAIL: $*" >&2; exit 1; }

# make_package PRESET DIR [cmake arguments]: configures with the preset, builds its default targets
# (everything the package holds, nothing else) and runs cpack.
make_package() {
  local preset=$1 dir=$2
  shift 2
  rm -rf "$dir"  # a cache left by an earlier configuration would hide what this one looks for
  (cd "$src" && cmake --preset "$preset" -B "$dir" "${hosts[@]}" "$@" >/dev/null)
  cmake --build "$dir" -j 2 >/dev/null
  (cd "$dir" && cpack >/dev/null)
}

make_package package-portable "$build-portable"
make_package package-deb "$build-deb"
tarball=$(ls "$build-portable"/pellwick-launcher-*.tar.gz)
deb=$(ls "$build-deb"/pellwick-launcher_*.deb)

# The package builds build the launcher alone: no sandbox (cpp-httplib, bsdiff), tools or benchmarks.
for dir in "$build-portable" "$build-deb"; do
  for tool in pellwick-sandbox pellwick-patch pkv-apply-patch pkv-make-resources; do
    [ -z "$(find "$dir" -name "$tool" -type f)" ] || fail "$tool is built with the package ($dir)"
  done
  grep -q '^CPPHTTPLIB' "$dir/CMakeCache.txt" && fail "the package build looks for cpp-httplib ($dir)"
done

# Desktop integration, validated by their own tools.
desktop-file-validate "$build-deb/share/pellwick-launcher.desktop" || fail "desktop file"
appstreamcli validate --no-net --pedantic "$build-deb/share/net.pellwickoskaval.launcher.metainfo.xml" \
  || fail "metainfo"

# lintian: no error, no warning (an override needs a line in the sources saying why).
lintian_out=$(lintian --fail-on error,warning "$deb" 2>/dev/null) || { echo "$lintian_out"; fail "lintian"; }
grep -qE '^[EW]: ' <<<"$lintian_out" && { echo "$lintian_out"; fail "lintian"; }

# The .deb's layout: the standard places, nothing under /opt.
listing=$(dpkg-deb -c "$deb")
for path in ./usr/bin/pellwick-launcher ./usr/lib/pellwick-launcher/pellwick-launcher \
            ./usr/share/pellwick-launcher/resources/Background.png \
            ./usr/share/pellwick-launcher/resources/Background@2x.png \
            ./usr/share/pellwick-launcher/resources/GoButton/normal@2x.png \
            ./usr/share/applications/pellwick-launcher.desktop \
            ./usr/share/metainfo/net.pellwickoskaval.launcher.metainfo.xml \
            ./usr/share/man/man1/pellwick-launcher.1.gz \
            ./usr/share/doc/pellwick-launcher/changelog.gz ./usr/share/doc/pellwick-launcher/copyright; do
  grep -q " $path\$" <<<"$listing" || fail "$path missing from the .deb"
done
for size in 16 32 48 64 96 128 256; do
  grep -q " ./usr/share/icons/hicolor/${size}x${size}/apps/pellwick-launcher.png\$" <<<"$listing" \
    || fail "icon ${size} missing from the .deb"
done
grep -q ' \./opt/' <<<"$listing" && fail "the .deb installs into /opt"

# Control fields: a setting for the maintainer (not made from a host:port), ca-certificates in Depends,
# the computed library dependencies, a long description.
field() { dpkg-deb -f "$1" "$2"; }
[ "$(field "$deb" Maintainer)" = "Pellwick Oskaval Support <support@pellwickoskaval.example>" ] \
  || fail "default maintainer: $(field "$deb" Maintainer)"
depends=$(field "$deb" Depends)
grep -qE '(^|, )ca-certificates(,|$)' <<<"$depends" || fail "ca-certificates not in Depends: $depends"
grep -q 'libqt5widgets5' <<<"$depends" || fail "library dependencies not computed: $depends"
[ "$(field "$deb" Description | wc -l)" -ge 4 ] || fail "no long description"

# Reproducible: a second build of each package, from scratch in another directory, gives the same bytes.
rm -rf "$build-portable-again" "$build-deb-again"
make_package package-portable "$build-portable-again"
make_package package-deb "$build-deb-again"
cmp "$tarball" "$build-portable-again/$(basename "$tarball")" || fail "two portable builds differ"
cmp "$deb" "$build-deb-again/$(basename "$deb")" || fail "two .deb builds differ"

# The package date: the changelog's newest entry, or SOURCE_DATE_EPOCH when given; the maintainer setting.
changelog_day=$(date -u -d "@$(dpkg-parsechangelog -l "$src/packaging/changelog" -S Timestamp)" +%F)
release_day() { dpkg-deb --fsys-tarfile "$1" | tar -xO ./usr/share/metainfo/net.pellwickoskaval.launcher.metainfo.xml \
                  | sed -n 's/.*<release version="[^"]*" date="\([^"]*\)".*/\1/p'; }
[ "$(release_day "$deb")" = "$changelog_day" ] || fail "release date $(release_day "$deb"), changelog $changelog_day"
(cd "$src" && SOURCE_DATE_EPOCH=1700000000 cmake --preset package-deb -B "$build-deb-again" "${hosts[@]}" \
   "-DPKV_PACKAGE_MAINTAINER=Zoë Ñandú <zoe@packages.example.org>" >/dev/null)
cmake --build "$build-deb-again" -j 2 >/dev/null
(cd "$build-deb-again" && cpack >/dev/null)
dated="$build-deb-again/$(basename "$deb")"
[ "$(release_day "$dated")" = 2023-11-14 ] || fail "SOURCE_DATE_EPOCH not honoured: $(release_day "$dated")"
newest=$(TZ=UTC dpkg-deb -c "$dated" | awk '{print $4 " " $5}' | sort | tail -1)
[ "$newest" = "2023-11-14 22:13" ] || fail "file times not clamped to SOURCE_DATE_EPOCH: newest $newest"
[ "$(field "$dated" Maintainer)" = "Zoë Ñandú <zoe@packages.example.org>" ] || fail "maintainer setting ignored"

# Debug symbols: DWARF in the separate file, which maps the entry point to its source line.
for dir in "$build-portable" "$build-deb"; do
  exe="$dir/src/app/pellwick-launcher"
  [ -f "$exe.debug" ] || fail "no separate debug symbols"
  debug_sections=$(readelf -SW "$exe.debug" 2>/dev/null); shipped_sections=$(readelf -SW "$exe")
  grep -q ' \.debug_info ' <<<"$debug_sections" || fail "no DWARF in $exe.debug"
  main=$(nm "$exe.debug" | awk '$3 == "main" { print $1 }')
  line=$(addr2line -e "$exe.debug" "0x$main")
  grep -qE 'src/app/main\.cpp:[0-9]+$' <<<"$line" || fail "main maps to $line"
  grep -q ' \.debug_info ' <<<"$shipped_sections" && fail "the shipped executable keeps its DWARF"
  grep -q ' \.gnu_debuglink ' <<<"$shipped_sections" || fail "no debuglink to the symbols"
done

# Hardening of the shipped executable: stripped, PIE, full RELRO, stack protector, fortified calls.
exe="$build-portable/src/app/pellwick-launcher"
kind=$(file -L "$exe")
segments=$(readelf -lW "$exe"); dynamic=$(readelf -dW "$exe"); header=$(readelf -hW "$exe")
symbols=$(readelf -sW --dyn-syms "$exe")
grep -q "not stripped" <<<"$kind" && fail "not stripped"
grep -q "stripped" <<<"$kind" || fail "not stripped"
grep -q GNU_RELRO <<<"$segments" || fail "no RELRO"
grep -qE 'BIND_NOW|FLAGS.*NOW' <<<"$dynamic" || fail "RELRO not full (no BIND_NOW)"
grep -q 'DYN' <<<"$header" || fail "not PIE"
grep -q '__stack_chk_fail' <<<"$symbols" || fail "no stack protector"
grep -q '_chk@' <<<"$symbols" || fail "no fortified calls"

# The .deb's start script and program, unpacked under a scratch root: the script runs the program
# from there; the program finds its pictures in /usr/share; the game goes to XDG_DATA_HOME when that
# is absolute, to ~/.local/share when it is relative or unset, and to PATCHER_BASE when given.
root="$work/root"
rm -rf "$root" "$work/home" "$work/data" "$work/base"; mkdir -p "$root" "$work/home" "$work/base"
dpkg-deb -x "$deb" "$root"
script="$work/pellwick-launcher-script"
sed "s|/usr/lib/pellwick-launcher/|$root/usr/lib/pellwick-launcher/|" "$root/usr/bin/pellwick-launcher" >"$script"
chmod +x "$script"
sh -n "$script" || fail "start script syntax"
elsewhere="$work/elsewhere"; rm -rf "$elsewhere"; mkdir -p "$elsewhere"
start_script() {  # start_script XDG_DATA_HOME PATCHER_BASE EXPECTED_BASE
  local status
  rm -rf "$work/home/.local" "$work/data" "$work/base"/* "$elsewhere"/*
  set +e
  (cd "$elsewhere" && env -u PATCHER_BASE -u XDG_DATA_HOME -u RESOURCES_BASE HOME="$work/home" \
     ${1:+XDG_DATA_HOME=$1} ${2:+PATCHER_BASE=$2} QT_QPA_PLATFORM=offscreen \
     strace -f -qq -e trace=openat -o "$work/trace" timeout -s TERM 6 "$script" >"$work/stdout" 2>"$work/stderr")
  status=$?
  set -e
  [ "$status" -eq 124 ] || [ "$status" -eq 0 ] || { cat "$work/stderr"; fail "installed launcher ended with status $status"; }
  ls "$3"/logs_launcher/*.log >/dev/null 2>&1 || fail "XDG_DATA_HOME='$1' PATCHER_BASE='$2': no run log in $3"
  [ -z "$(ls -A "$elsewhere")" ] || fail "XDG_DATA_HOME='$1': files made in the current directory"
}
start_script "$work/data" "" "$work/data/pellwick-oskaval"
opened=$(grep -v ENOENT "$work/trace")
grep -qE "\"$root/usr/(lib/pellwick-launcher/\.\./\.\./)?share/pellwick-launcher/resources/Background\.png\"" <<<"$opened" \
  || fail "the installed program did not open its pictures in /usr/share/pellwick-launcher"
start_script "relative/data" "" "$work/home/.local/share/pellwick-oskaval"
start_script "" "" "$work/home/.local/share/pellwick-oskaval"
start_script "$work/data" "$work/base" "$work/base"
version=$(HOME="$work/home" "$script" --version) || fail "--version through the start script"
grep -qx "pellwick-launcher $(field "$deb" Version)" <<<"$version" || fail "--version printed: $version"

# The portable archive: the launcher, its pictures, a README naming what it needs, the licence, and
# no desktop entry that nothing could start.
unpack="$work/unpacked"
rm -rf "$unpack"; mkdir -p "$unpack"
tar -xzf "$tarball" -C "$unpack"
dir=$(ls -d "$unpack"/pellwick-launcher-*)
[ -x "$dir/pellwick-launcher" ] || fail "executable not at the top of the portable package"
[ -f "$dir/resources/Background.png" ] || fail "resources not beside the executable"
[ -f "$dir/resources/Background@2x.png" ] && [ -f "$dir/resources/GoButton/normal@2x.png" ] \
  || fail "double-size pictures not in the portable package"
[ -f "$dir/LICENSE" ] && [ -f "$dir/README" ] || fail "no README or LICENSE in the portable package"
[ -z "$(find "$dir" -name '*.desktop')" ] || fail "a desktop entry in the portable package"
# Every package the .deb's computed dependencies name (the first of alternatives) is in the README,
# and so is the oldest glibc they allow.
for dep in $(tr ',' '\n' <<<"$depends" | sed 's/|.*//; s/(.*//' | tr -d ' '); do
  [ "$dep" = libc6 ] && continue
  grep -qwF -- "$dep" "$dir/README" || fail "the portable README does not name $dep"
done
glibc=$(sed -n 's/.*libc6 (>= \([0-9.]*\)).*/\1/p' <<<"$depends")
grep -q "glibc $glibc or newer" "$dir/README" || fail "the portable README does not say glibc $glibc"

# The portable package starts where it is unpacked, with no PATCHER_BASE and no RESOURCES_BASE, and
# keeps its logs beside its executable.
rm -rf "$elsewhere"; mkdir -p "$elsewhere"
set +e
(cd "$elsewhere" && env -u PATCHER_BASE -u RESOURCES_BASE QT_QPA_PLATFORM=offscreen \
   timeout -s TERM 6 "$dir/pellwick-launcher" >"$work/stdout" 2>"$work/stderr")
status=$?
set -e
[ "$status" -eq 124 ] || [ "$status" -eq 0 ] || { cat "$work/stderr"; fail "launcher ended with status $status"; }
log=$(ls "$dir"/logs_launcher/*.log 2>/dev/null | head -1)
[ -n "$log" ] || fail "no run log beside the executable"
head -1 "$log" | grep -q ' root INFO Starting v' || fail "run log does not start with the version"
[ ! -e "$elsewhere/logs_launcher" ] || fail "run log written in the current directory"
echo "packages OK: $(basename "$tarball") $(du -h "$tarball" | cut -f1), $(basename "$deb") $(du -h "$deb" | cut -f1)"
