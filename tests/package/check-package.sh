#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Builds the packages as the README says (one build with the package preset, then cpack for the .debs
# and for the portable archive), twice from scratch in different directories under different umasks,
# and checks what a distribution, a player and an operator would: lintian on both .debs, their layout
# and control fields, the identical bytes of both builds, the dates taken from SOURCE_DATE_EPOCH, the
# debug symbols, the hardening, an install under another prefix, the start script, the tools, and the
# portable archive started where it was unpacked.
set -euo pipefail
src=$1
work=$2
mkdir -p "$work"
build="$work/build"
jobs=$(nproc)
# Hosts that refuse at once, so the start-up's news fetch does not wait; and warnings as errors.
settings=(-DPKV_WEB_HOST=127.0.0.1:9 -DPKV_DOWNLOAD_HOST=127.0.0.1:9 -DPKV_CDN_HOST=127.0.0.1:9
       -DPKV_SITE_HOST=127.0.0.1:9 -DPKV_STATUS_HOST=127.0.0.1:9
       # Warnings as errors, as in the developers' presets: what only the unity build meets is a real fault.
       -DPKV_WERROR=ON)
unset SOURCE_DATE_EPOCH CMAKE_CXX_COMPILER_LAUNCHER CMAKE_C_COMPILER_LAUNCHER

fail() { echo "FAIL: $*" >&2; exit 1; }

# make_packages DIR UMASK [cmake arguments]: configures with the package preset, builds its default
# targets and runs cpack for the .debs and the portable archive, all under UMASK.
make_packages() {
  local dir=$1 mask=$2
  shift 2
  rm -rf "$dir"  # a cache left by an earlier configuration would hide what this one looks for
  (
    umask "$mask"
    cd "$src" && cmake --preset package -B "$dir" "${settings[@]}" "$@" >/dev/null
    cmake --build "$dir" -j "$jobs" >/dev/null
    cd "$dir" && cpack -G DEB >/dev/null && cpack -G TGZ >/dev/null
  )
}

SECONDS=0
make_packages "$build" 022
echo "package build: ${SECONDS} s"
version=$(sed -n '1s/^pellwick-launcher (\([^)]*\)).*/\1/p' "$src/packaging/changelog")
deb="$build/pellwick-launcher_${version}_amd64.deb"
operator="$build/pellwick-operator-tools_${version}_amd64.deb"
tarball="$build/pellwick-launcher-${version}-Linux.tar.gz"
for package in "$deb" "$operator" "$tarball"; do [ -f "$package" ] || fail "cpack made no $package"; done
app_id=example.pellwickoskaval.launcher

# Desktop integration, validated by their own tools, named after the application's ID.
desktop-file-validate "$build/share/$app_id.desktop" || fail "desktop file"
appstreamcli validate --no-net --pedantic "$build/share/$app_id.metainfo.xml" || fail "metainfo"
grep -qx "  <id>$app_id</id>" "$build/share/$app_id.metainfo.xml" || fail "AppStream ID is not $app_id"

# lintian, pedantic and with its informational tags: nothing at all (an override would need a line in
# the sources saying why; there is none).
for package in "$deb" "$operator"; do
  lintian_out=$(lintian --pedantic -I --fail-on error,warning,info,pedantic "$package" 2>/dev/null) \
    || { echo "$lintian_out"; fail "lintian on $(basename "$package")"; }
  [ -z "$lintian_out" ] || { echo "$lintian_out"; fail "lintian on $(basename "$package")"; }
done
# The overrides' reasons are their comments alone, the file's licence line not among them.
! lintian --show-overrides "$operator" 2>/dev/null | grep -q SPDX || fail "lintian shows the SPDX line as an override's reason"

# The launcher's .deb: the standard places, pellwick-patch beside the launcher, the icons once.
listing=$(dpkg-deb -c "$deb")
for path in ./usr/bin/pellwick-launcher ./usr/bin/pellwick-patch ./usr/lib/pellwick-launcher/pellwick-launcher \
            ./usr/share/pellwick-launcher/resources/Background.png \
            ./usr/share/pellwick-launcher/resources/Background@2x.png \
            ./usr/share/pellwick-launcher/resources/GoButton/normal@2x.png \
            ./usr/share/applications/$app_id.desktop ./usr/share/metainfo/$app_id.metainfo.xml \
            ./usr/share/man/man1/pellwick-launcher.1.gz ./usr/share/man/man1/pellwick-patch.1.gz \
            ./usr/share/doc/pellwick-launcher/changelog.gz ./usr/share/doc/pellwick-launcher/copyright; do
  grep -q " $path\$" <<<"$listing" || fail "$path missing from the .deb"
done
for size in 16 32 48 64 96 128 256; do
  grep -q " ./usr/share/icons/hicolor/${size}x${size}/apps/pellwick-launcher.png\$" <<<"$listing" \
    || fail "icon ${size} missing from the .deb"
done
for size in 48 64 128 256; do
  grep -qF " ./usr/share/pellwick-launcher/resources/icons/icon_${size}x${size}.png -> ../../../icons/hicolor/${size}x${size}/apps/pellwick-launcher.png" \
    <<<"$listing" || fail "the window's icon $size is not a link to the desktop's"
done
[ "$(grep -c '\.png$' <<<"$(grep -v -- ' -> ' <<<"$listing" | grep /icon)")" -eq 7 ] || fail "icons shipped more than once"
grep -qE ' \./opt/|dsa_pub\.pem|pkv-make|pkv-apply|pellwick-publish|pellwick-sandbox' <<<"$listing" \
  && fail "the launcher's .deb holds what it should not: $(grep -E ' \./opt/|dsa_pub|pkv-|publish|sandbox' <<<"$listing")"

# The operator's .deb: pellwick-publish and pellwick-sandbox with their manual pages and the demo game.
op_listing=$(dpkg-deb -c "$operator")
for path in ./usr/bin/pellwick-publish ./usr/bin/pellwick-sandbox \
            ./usr/share/man/man1/pellwick-publish.1.gz ./usr/share/man/man1/pellwick-sandbox.1.gz \
            ./usr/share/pellwick-operator-tools/demo-game/release/v2/patchmanifest.txt \
            ./usr/share/pellwick-operator-tools/demo-game/versions/v1/PKVEngine \
            ./usr/share/doc/pellwick-operator-tools/changelog.gz ./usr/share/doc/pellwick-operator-tools/copyright; do
  grep -q " $path\$" <<<"$op_listing" || fail "$path missing from the operator's .deb"
done
grep -qE 'pellwick-launcher|pellwick-patch|pkv-|manifests/' <<<"$op_listing" && fail "the operator's .deb holds launcher or build files"

# Control fields: a setting for the maintainer (not made from a host:port), ca-certificates in Depends,
# the computed library dependencies, a long description.
field() { dpkg-deb -f "$1" "$2"; }
for package in "$deb" "$operator"; do
  [ "$(field "$package" Maintainer)" = "Pellwick Oskaval Support <support@pellwickoskaval.example>" ] \
    || fail "default maintainer: $(field "$package" Maintainer)"
  grep -qE '(^|, )ca-certificates(,|$)' <<<"$(field "$package" Depends)" || fail "ca-certificates not in Depends of $package"
  [ "$(field "$package" Description | wc -l)" -ge 4 ] || fail "no long description in $package"
done
depends=$(field "$deb" Depends)
grep -q 'libqt6widgets6' <<<"$depends" || fail "library dependencies not computed: $depends"
grep -qE '(^|, )qt6-qpa-plugins(,|$)' <<<"$depends" || fail "Qt 6's platform plugins not in Depends: $depends"
grep -q 'libdivsufsort3' <<<"$(field "$operator" Depends)" || fail "operator's library dependencies not computed"
[ "$(field "$deb" Section)" = net ] && [ "$(field "$operator" Section)" = devel ] || fail "sections"

# Reproducible: a second build, from scratch in another directory and under another umask, gives the
# same bytes.
make_packages "$build-again" 077
for package in "$deb" "$operator" "$tarball"; do
  cmp "$package" "$build-again/$(basename "$package")" || fail "two builds of $(basename "$package") differ"
done

# The package date: the changelog's newest entry, or SOURCE_DATE_EPOCH when given; the manual pages carry
# it; the maintainer setting.
changelog_day=$(date -u -d "@$(dpkg-parsechangelog -l "$src/packaging/changelog" -S Timestamp)" +%F)
release_day() { dpkg-deb --fsys-tarfile "$1" | tar -xO ./usr/share/metainfo/$app_id.metainfo.xml \
                  | sed -n 's/.*<release version="[^"]*" date="\([^"]*\)".*/\1/p'; }
page_day() { dpkg-deb --fsys-tarfile "$1" | tar -xO "./usr/share/man/man1/$2.1.gz" | zcat | sed -n 's/^\.TH [^ ]* 1 "\([^"]*\)".*/\1/p'; }
[ "$(release_day "$deb")" = "$changelog_day" ] || fail "release date $(release_day "$deb"), changelog $changelog_day"
for page in pellwick-launcher pellwick-patch; do
  [ "$(page_day "$deb" $page)" = "$changelog_day" ] || fail "$page(1) dated '$(page_day "$deb" $page)'"
done
for page in pellwick-publish pellwick-sandbox; do
  [ "$(page_day "$operator" $page)" = "$changelog_day" ] || fail "$page(1) dated '$(page_day "$operator" $page)'"
done
(cd "$src" && SOURCE_DATE_EPOCH=1700000000 cmake --preset package -B "$build-again" "${settings[@]}" \
   "-DPKV_PACKAGE_MAINTAINER=Zoë Ñandú <zoe@packages.example.org>" >/dev/null)
cmake --build "$build-again" -j "$jobs" >/dev/null
(cd "$build-again" && cpack -G DEB >/dev/null)
dated="$build-again/$(basename "$deb")"
[ "$(release_day "$dated")" = 2023-11-14 ] || fail "SOURCE_DATE_EPOCH not honoured: $(release_day "$dated")"
[ "$(page_day "$dated" pellwick-patch)" = 2023-11-14 ] || fail "SOURCE_DATE_EPOCH not in the manual pages"
newest=$(TZ=UTC dpkg-deb -c "$dated" | awk '{print $4 " " $5}' | sort | tail -1)
[ "$newest" = "2023-11-14 22:13" ] || fail "file times not clamped to SOURCE_DATE_EPOCH: newest $newest"
[ "$(field "$dated" Maintainer)" = "Zoë Ñandú <zoe@packages.example.org>" ] || fail "maintainer setting ignored"

# Debug symbols: DWARF in the separate file, which maps the entry point to its source line.
for exe in "$build/src/app/pellwick-launcher" "$build/src/app/portable/pellwick-launcher"; do
  [ -f "$exe.debug" ] || fail "no separate debug symbols for $exe"
  debug_sections=$(readelf -SW "$exe.debug" 2>/dev/null); shipped_sections=$(readelf -SW "$exe")
  grep -q ' \.debug_info ' <<<"$debug_sections" || fail "no DWARF in $exe.debug"
  main=$(nm "$exe.debug" | awk '$3 == "main" { print $1 }')
  line=$(addr2line -e "$exe.debug" "0x$main")
  grep -qE 'src/app/main\.cpp:[0-9]+$' <<<"$line" || fail "main maps to $line"
  grep -q ' \.debug_info ' <<<"$shipped_sections" && fail "the shipped executable keeps its DWARF"
  grep -q ' \.gnu_debuglink ' <<<"$shipped_sections" || fail "no debuglink to the symbols"
done

# Hardening of the shipped executables: stripped, PIE, full RELRO, stack protector, fortified calls.
root="$work/root"
rm -rf "$root"; mkdir -p "$root"
dpkg-deb -x "$deb" "$root"
dpkg-deb -x "$operator" "$root"
for exe in "$root/usr/lib/pellwick-launcher/pellwick-launcher" "$root/usr/bin/pellwick-patch" \
           "$root/usr/bin/pellwick-publish" "$root/usr/bin/pellwick-sandbox"; do
  kind=$(file -L "$exe")
  segments=$(readelf -lW "$exe"); dynamic=$(readelf -dW "$exe"); header=$(readelf -hW "$exe")
  symbols=$(readelf -sW --dyn-syms "$exe")
  grep -q "not stripped" <<<"$kind" && fail "$exe not stripped"
  grep -q "stripped" <<<"$kind" || fail "$exe not stripped"
  grep -q GNU_RELRO <<<"$segments" || fail "$exe: no RELRO"
  grep -qE 'BIND_NOW|FLAGS.*NOW' <<<"$dynamic" || fail "$exe: RELRO not full (no BIND_NOW)"
  grep -q 'DYN' <<<"$header" || fail "$exe: not PIE"
  grep -q '__stack_chk_fail' <<<"$symbols" || fail "$exe: no stack protector"
  grep -q '_chk@' <<<"$symbols" || fail "$exe: no fortified calls"
  # Neither the build's nor the sources' directory is in the shipped programs.
  grep -qF "$work" "$exe" && fail "$exe names the build directory"
  grep -qF "$src/" "$exe" && fail "$exe names the source directory"
done

# Installed under another prefix with DESTDIR, as a distribution or a user does: everything under that
# prefix, the start script naming the program there, the portable directory left out.
dest="$work/destdir"
rm -rf "$dest"
DESTDIR="$dest" cmake --install "$build" --prefix /opt/pkv >/dev/null
[ -z "$(find "$dest" -mindepth 1 -maxdepth 2 ! -path "$dest/opt" ! -path "$dest/opt/pkv")" ] \
  || fail "files installed outside the prefix: $(find "$dest" -mindepth 1 -maxdepth 2 | head)"
for path in bin/pellwick-launcher bin/pellwick-patch bin/pellwick-publish bin/pellwick-sandbox \
            lib/pellwick-launcher/pellwick-launcher share/pellwick-launcher/resources/Background.png \
            share/applications/$app_id.desktop share/man/man1/pellwick-sandbox.1.gz \
            share/pellwick-operator-tools/demo-game/release/v1/patchmanifest.txt; do
  [ -e "$dest/opt/pkv/$path" ] || fail "$path not installed under the prefix /opt/pkv"
done
grep -qx 'program="/opt/pkv/lib/pellwick-launcher/pellwick-launcher"' "$dest/opt/pkv/bin/pellwick-launcher" \
  || fail "the start script does not follow the prefix: $(grep '^program=' "$dest/opt/pkv/bin/pellwick-launcher")"
[ -e "$dest/opt/pkv/README" ] || [ -e "$dest/opt/pkv/LICENSE" ] && fail "the portable directory is in a plain install"
debian_only=$(find "$dest" -path '*/doc/pellwick-*' -o -path '*/lintian/*')
[ -z "$debian_only" ] || fail "the .debs' own files are in a plain install: $debian_only"
rm -rf "$dest"

# The .deb's start script and program, unpacked under a scratch root: the script runs the program
# from there; the program finds its pictures in /usr/share; the game goes to XDG_DATA_HOME when that
# is absolute, to ~/.local/share when it is relative or unset, and to PATCHER_BASE when given.
rm -rf "$work/home" "$work/data" "$work/base"; mkdir -p "$work/home" "$work/base"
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
grep -qE "\"$root/usr/(lib/pellwick-launcher/\.\./\.\./)?share/pellwick-launcher/resources/icons/icon_48x48\.png\"" <<<"$opened" \
  || fail "the installed program did not open its window icon through the link"
start_script "relative/data" "" "$work/home/.local/share/pellwick-oskaval"
start_script "" "" "$work/home/.local/share/pellwick-oskaval"
start_script "$work/data" "$work/base" "$work/base"

# --version prints the version alone and makes nothing, through the start script as well; --help says
# that there are no options.
rm -rf "$work/home"; mkdir -p "$work/home"
for launcher in "$script" "$root/usr/lib/pellwick-launcher/pellwick-launcher"; do
  out=$(cd "$elsewhere" && env -u PATCHER_BASE -u XDG_DATA_HOME HOME="$work/home" "$launcher" --version) \
    || fail "--version of $launcher"
  [ "$out" = "pellwick-launcher $(field "$deb" Version)" ] || fail "--version of $launcher printed: $out"
  out=$(cd "$elsewhere" && env -u PATCHER_BASE HOME="$work/home" "$launcher" --help) || fail "--help of $launcher"
  grep -q "takes no command-line options" <<<"$out" || fail "--help of $launcher printed: $out"
done
# An option the launcher refuses is refused before the script makes the game directory; Qt's own
# options (with their values) still lead to a start.
status=0
(cd "$elsewhere" && env -u PATCHER_BASE -u XDG_DATA_HOME HOME="$work/home" "$script" -style Fusion --bogus) \
  2>"$work/stderr" || status=$?
[ "$status" = 2 ] || fail "--bogus through the start script: exit status $status"
grep -q "takes no command-line options" "$work/stderr" || fail "--bogus through the start script: $(cat "$work/stderr")"
made=$(find "$work/home" "$elsewhere" -mindepth 1)
[ -z "$made" ] || fail "--version, --help or --bogus made files: $made"

# The tools of both packages answer --help and --version; the sandbox serves the installed demo game.
for tool in pellwick-patch pellwick-publish pellwick-sandbox; do
  "$root/usr/bin/$tool" --help >/dev/null || fail "$tool --help"
  "$root/usr/bin/$tool" --version | grep -q "$version" || fail "$tool --version"
done
# The packaged pellwick-patch brings up to date the game folder the start script gives the launcher,
# making it when missing, when neither --base nor PATCHER_BASE names one.
"$root/usr/bin/pellwick-patch" --help | tr -s ' \n' ' ' | grep -q 'else the launcher.s game folder $XDG_DATA_HOME/pellwick-oskaval' ||
  fail "pellwick-patch --help does not name the launcher's game folder"
patch_home="$work/patch-home"; rm -rf "$patch_home"; mkdir -p "$patch_home"
status=0
env -u PATCHER_BASE -u XDG_DATA_HOME HOME="$patch_home" "$root/usr/bin/pellwick-patch" \
  --mirror-list-url https://127.0.0.1:9/mirrors >"$work/patch.out" 2>&1 || status=$?
[ "$status" = 1 ] || fail "pellwick-patch without a base: status $status: $(cat "$work/patch.out")"
grep -q "the installation in $patch_home/.local/share/pellwick-oskaval is not up to date" "$work/patch.out" ||
  fail "pellwick-patch without a base did not take the launcher's game folder: $(cat "$work/patch.out")"
ls "$patch_home/.local/share/pellwick-oskaval/logs_launcher/"*.log >/dev/null 2>&1 ||
  fail "pellwick-patch without a base wrote no run log in the launcher's game folder"
state="$work/sandbox-state"; rm -rf "$state"
"$root/usr/bin/pellwick-sandbox" --state-dir "$state" --base-port 0 \
  --content-dir "$root/usr/share/pellwick-operator-tools/demo-game" >"$work/sandbox.log" 2>&1 &
sandbox=$!
for _ in $(seq 100); do [ -s "$state/ports.json" ] && break; sleep 0.1; done
kill -TERM "$sandbox" 2>/dev/null || true
wait "$sandbox" || { cat "$work/sandbox.log"; fail "the installed sandbox did not stop cleanly"; }
[ -s "$state/ports.json" ] || { cat "$work/sandbox.log"; fail "the installed sandbox did not serve its demo game"; }
# Without --content-dir it finds the demo game beside its executable, wherever the package is unpacked.
rm -rf "$state"
# exec: the signal must reach the sandbox itself, not a subshell that would leave it running.
(cd "$elsewhere" && exec "$root/usr/bin/pellwick-sandbox" --state-dir "$state" --base-port 0 >"$work/sandbox.log" 2>&1) &
sandbox=$!
for _ in $(seq 100); do [ -s "$state/ports.json" ] && break; kill -0 "$sandbox" 2>/dev/null || break; sleep 0.1; done
kill -TERM "$sandbox" 2>/dev/null || true
wait "$sandbox" || { cat "$work/sandbox.log"; fail "the sandbox started elsewhere did not stop cleanly"; }
[ -s "$state/ports.json" ] || { cat "$work/sandbox.log"; fail "the sandbox did not find its demo game by default"; }

# The portable archive: the launcher, its pictures, a README naming what it needs, the licence, and
# no desktop entry that nothing could start; a top folder whose mode is not the builder's umask.
unpack="$work/unpacked"
rm -rf "$unpack"; mkdir -p "$unpack"
tar -xzf "$tarball" -C "$unpack"
top=$(tar -tvzf "$tarball" | sed -n 1p)
grep -qE '^drwxr-xr-x .* pellwick-launcher-[^/]*-Linux/$' <<<"$top" || fail "portable archive's top entry: $top"
dir=$(ls -d "$unpack"/pellwick-launcher-*)
[ -x "$dir/pellwick-launcher" ] || fail "executable not at the top of the portable package"
[ -f "$dir/resources/Background.png" ] || fail "resources not beside the executable"
[ -f "$dir/resources/Background@2x.png" ] && [ -f "$dir/resources/GoButton/normal@2x.png" ] \
  || fail "double-size pictures not in the portable package"
[ -f "$dir/resources/icons/icon_48x48.png" ] && [ ! -L "$dir/resources/icons/icon_48x48.png" ] \
  || fail "the portable package's window icons"
[ -f "$dir/LICENSE" ] && [ -f "$dir/README" ] || fail "no README or LICENSE in the portable package"
[ -z "$(find "$dir" -name '*.desktop' -o -name 'dsa_pub.pem' -o -name 'pellwick-patch')" ] \
  || fail "a desktop entry, the Windows updater's key or a tool in the portable package"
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
log=$(ls "$dir"/logs_launcher/*.log 2>/dev/null | sed -n 1p)
[ -n "$log" ] || fail "no run log beside the executable"
head -1 "$log" | grep -q ' root INFO Starting v' || fail "run log does not start with the version"
[ ! -e "$elsewhere/logs_launcher" ] || fail "run log written in the current directory"
size() { du -h "$1" | cut -f1; }
echo "packages OK in ${SECONDS} s: $(basename "$deb") $(size "$deb"), $(basename "$operator") $(size "$operator")," \
     "$(basename "$tarball") $(size "$tarball")"
