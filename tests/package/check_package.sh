#!/usr/bin/env bash
# Builds the Debian package from a build folder and checks what it holds:
# the program folder under /opt/zantKova with the pages, the plug-in and the
# portal map, the desktop entry and icon, the runtime dependencies, and a
# program that finds its libraries beside itself.
#   check_package.sh BUILD_DIR
set -euo pipefail
build=$1
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
(cd "$out" && cpack -G DEB --config "$build/CPackConfig.cmake" -B "$out" > cpack.log) || { cat "$out/cpack.log"; exit 1; }
deb=$(ls "$out"/*.deb)
contents=$(dpkg-deb -c "$deb")
fail=0
for path in ./opt/zantKova/zantKova ./opt/zantKova/libLanemap.so ./opt/zantKova/lanemap.ini ./opt/zantKova/system.ini \
            ./opt/zantKova/ui/Index.g8 ./opt/zantKova/ui/Dialog.g8 ./opt/zantKova/ui/lib/jquery.min.js \
            ./opt/zantKova/Plugin/XELD.so ./opt/zantKova/libvodbridge.so \
            ./usr/share/applications/zantKova.desktop ./usr/share/icons/hicolor/scalable/apps/zantkova.svg; do
  grep -q " $path\$" <<<"$contents" || { echo "missing from the package: $path"; fail=1; }
done
# Nothing of a user's or a test's state is shipped.
if grep -E "tasklist.dat|zantSongs.dat|\.html$" <<<"$contents"; then echo "state or plain pages in the package"; fail=1; fi
depends=$(dpkg-deb -f "$deb" Depends)
for dep in libqt6webenginecore6 libqt6webenginewidgets6 libcurl4 fonts-noto-cjk; do
  grep -q "$dep" <<<"$depends" || { echo "Depends lacks $dep: $depends"; fail=1; }
done
dpkg-deb -x "$deb" "$out/root"
readelf -d "$out/root/opt/zantKova/zantKova" | grep -q 'R.*PATH.*\[\$ORIGIN\]' || { echo "the program does not look beside itself for its libraries"; fail=1; }
desktop-file-validate "$out/root/usr/share/applications/zantKova.desktop" 2>/dev/null || true
[ $fail -eq 0 ] && echo "package ok: $(basename "$deb")"
exit $fail
