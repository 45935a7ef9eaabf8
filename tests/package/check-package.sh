#!/usr/bin/env bash
# Builds the two packages from a packaged release configuration, checks their layout, hardening and
# desktop integration, and starts the portable one where it was unpacked, with no PATCHER_BASE and no
# RESOURCES_BASE: its run log must land beside the executable.
set -euo pipefail
src=$1
work=$2
mkdir -p "$work"
build="$work/build"
# Hosts that refuse at once, so the start-up's news fetch does not wait.
common=(-S "$src" -G Ninja -DCMAKE_BUILD_TYPE=Release -DPKV_BUILD_TESTS=OFF -DPKV_WERROR=ON -DPKV_PACKAGED_BUILD=ON
        -DPKV_WEB_HOST=127.0.0.1:9 -DPKV_DOWNLOAD_HOST=127.0.0.1:9 -DPKV_CDN_HOST=127.0.0.1:9
        -DPKV_SITE_HOST=127.0.0.1:9 -DPKV_STATUS_HOST=127.0.0.1:9)

fail() { echo "FAIL: $*" >&2; exit 1; }

cmake "${common[@]}" -B "$build-portable" -DPKV_INSTALL_LAYOUT=portable >/dev/null
cmake --build "$build-portable" --target pellwick-launcher >/dev/null
(cd "$build-portable" && cpack -G TGZ >/dev/null)
tarball=$(ls "$build-portable"/pellwick-launcher-*.tar.gz)

cmake "${common[@]}" -B "$build-deb" -DPKV_INSTALL_LAYOUT=system >/dev/null
cmake --build "$build-deb" --target pellwick-launcher >/dev/null
(cd "$build-deb" && cpack -G DEB >/dev/null)
deb=$(ls "$build-deb"/pellwick-launcher_*.deb)

# Desktop integration, validated by their own tools.
desktop-file-validate "$build-deb/share/pellwick-launcher.desktop" || fail "desktop file"
appstreamcli validate --no-net --pedantic "$build-deb/share/net.pellwickoskaval.launcher.metainfo.xml" \
  || fail "metainfo"

# The Debian package's layout.
listing=$(dpkg-deb -c "$deb")
listing=${listing//$'\r'/}
for path in ./opt/pellwick-launcher/pellwick-launcher ./usr/bin/pellwick-launcher \
            ./usr/share/applications/pellwick-launcher.desktop \
            ./usr/share/metainfo/net.pellwickoskaval.launcher.metainfo.xml; do
  grep -q " $path\$" <<<"$listing" || fail "$path missing from the .deb"
done
for size in 16 32 48 64 96 128 256; do
  grep -q " ./usr/share/icons/hicolor/${size}x${size}/apps/pellwick-launcher.png\$" <<<"$listing" \
    || fail "icon ${size} missing from the .deb"
done

# Hardening of the shipped executable: stripped, PIE, full RELRO, stack protector, fortified calls,
# with its debug symbols kept aside.
exe="$build-portable/src/app/pellwick-launcher"
[ -f "$exe.debug" ] || fail "no separate debug symbols"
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

# The portable package starts where it is unpacked and keeps its logs beside its executable.
unpack="$work/unpacked"
rm -rf "$unpack"; mkdir -p "$unpack"
tar -xzf "$tarball" -C "$unpack"
dir=$(ls -d "$unpack"/pellwick-launcher-*)
[ -x "$dir/pellwick-launcher" ] || fail "executable not at the top of the portable package"
[ -f "$dir/resources/Background.png" ] || fail "resources not beside the executable"
elsewhere="$work/elsewhere"; mkdir -p "$elsewhere"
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
