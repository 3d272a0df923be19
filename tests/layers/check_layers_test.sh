#!/usr/bin/env bash
# scripts/check-layers on small source trees: what runs upward is named and
# fails the check; includes of the own folder and of lower ones, system
# headers and names no folder holds pass.
set -euo pipefail
check=${1:?usage: check_layers_test.sh <scripts/check-layers>}
tmp=$(mktemp -d "${TMPDIR:-/tmp}/layers-test.XXXXXX")
trap 'rm -rf "$tmp"' EXIT

tree() { # <root>: one header per folder
  for f in platform service download webui shell; do
    mkdir -p "$1/$f"
    echo '#pragma once' > "$1/$f/${f^}Unit.h"
  done
}

fail=0
expect() { # <what> <want rc> <want text or ""> <root>
  local out rc=0
  out=$("$check" "$4" 2>&1) || rc=$?
  if [ "$rc" -ne "$2" ]; then echo "FAIL $1: rc $rc, want $2"; echo "$out"; fail=1; return; fi
  if [ -n "$3" ] && ! grep -qF -- "$3" <<<"$out"; then echo "FAIL $1: no '$3' in:"; echo "$out"; fail=1; return; fi
  echo "ok   $1"
}

good="$tmp/good"; tree "$good"
cat > "$good/download/Down.cpp" <<'X'
#include "DownloadUnit.h"
#include "ServiceUnit.h"
#  include "PlatformUnit.h"
#include <QString>
#include "Elsewhere.h"
X
cat > "$good/shell/Top.cpp" <<'X'
#include "WebuiUnit.h"
#include "PlatformUnit.h"
X
expect "own and lower folders pass" 0 "no include runs upward" "$good"

up="$tmp/up"; tree "$up"
printf '#include "WebuiUnit.h"\n' > "$up/service/Session.cpp"
printf '#include "PlatformUnit.h"\n  #include "ShellUnit.h"\n' > "$up/download/List.h"
expect "service including webui fails" 1 "src/service/Session.cpp:1: includes WebuiUnit.h of webui/" "$up"
expect "an indented include in a header is found" 1 "src/download/List.h:2: includes ShellUnit.h of shell/" "$up"

exit "$fail"
