#!/bin/sh
# Builds a folder in which the pages run in a plain browser against the fake
# script objects: ui/ as the build lays it out, jQuery beside it, and the fake
# loaded first. Usage: tests/ui/make-harness.sh OUTDIR, then open
# OUTDIR/ui/Index.html?tasks=10000 (see fake-bridge.js for the parameters).
set -e
here=$(cd "$(dirname "$0")" && pwd)
out=${1:?usage: make-harness.sh OUTDIR}
rm -rf "$out/ui"
mkdir -p "$out/ui/lib"
cp -r "$here/../../ui/." "$out/ui/"
cp /usr/share/javascript/jquery/jquery.min.js "$out/ui/lib/jquery.min.js"
cp "$here/fake-bridge.js" "$out/ui/fake-bridge.js"
for page in Index Dialog; do
  [ -f "$out/ui/$page.html" ] || continue
  sed -i 's|<script src="lib/jquery.min.js"></script>|<script src="fake-bridge.js"></script>\n&|' "$out/ui/$page.html"
done
