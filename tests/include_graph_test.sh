#!/usr/bin/env bash
# The include-graph check on small trees: what it lets pass, what it refuses and what it prints.
set -euo pipefail
check="$1/scripts/check-include-graph.sh"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
failures=0

# put <tree> <file> <line>...: writes a file of the tree under src/.
put() {
  local tree="$1" file="$2"; shift 2
  mkdir -p "$work/$tree/src/$(dirname "$file")"
  printf '%s\n' "$@" > "$work/$tree/src/$file"
}

# expect <tree> <exit status> <text the output must hold>...
expect() {
  local tree="$1" want="$2"; shift 2
  local out status=0
  out="$(bash "$check" "$work/$tree" 2>&1)" || status=$?
  if [ "$status" != "$want" ]; then
    echo "FAIL $tree: exit $status, expected $want"; echo "$out"; failures=$((failures + 1)); return
  fi
  for text in "$@"; do
    if ! grep -qF -- "$text" <<<"$out"; then
      echo "FAIL $tree: output lacks: $text"; echo "$out"; failures=$((failures + 1))
    fi
  done
}

# Layers in order, an include beside the file, and an include that names no file pass.
put clean models/card.h '#pragma once'
put clean utils/clock.h '#include "models/card.h"'
put clean storage/database_service.h '#include "utils/clock.h"' '#include "db_rows.h"' '#include "generated.moc"'
put clean storage/db_rows.h '#pragma once' 'namespace database_detail {}'
put clean widgets/button.h '#include "storage/database_service.h"'
put clean dialogs/about.cpp '#include "widgets/button.h"'
put clean main.cpp '#include "dialogs/about.cpp"'
expect clean 0

# Core code including a widget, screen or dialog header, each named by file and line.
for ui in widgets screens dialogs; do
  put "core_$ui" "$ui/view.h" '#pragma once'
  put "core_$ui" sync/engine.cpp '// the engine' '#include "'"$ui"'/view.h"'
  expect "core_$ui" 1 "src/sync/engine.cpp:2: #include \"$ui/view.h\""
done

# Two folders including each other: the lighter direction is printed in full.
put pair models/settings.cpp '#include "services/auth.h"'
put pair models/card.h '#pragma once'
put pair services/auth.h '#include "models/card.h"'
put pair services/auth.cpp '#include "models/card.h"' '#include "services/auth.h"'
put pair services/sync.cpp '#include "models/card.h"'
expect pair 1 "Folders that include each other: models, services" \
  "models -> services (the other way: 3 includes):" \
  "src/models/settings.cpp:1: #include \"services/auth.h\""

# A loop round three folders, none of them including another back directly.
put loop utils/a.h '#include "models/b.h"'
put loop models/b.h '#include "storage/c.h"'
put loop storage/c.h '#include "utils/a.h"'
expect loop 1 "Folders that include each other: models, storage, utils" \
  "src/models/b.h:1: #include \"storage/c.h\""

# Outside storage, only its public headers, and never its private helpers' names (main.cpp too).
put private storage/database_service.h '#pragma once'
put private storage/database_detail.h '#include "database_service.h"' 'int database_detail::x;'
put private exchange/csv.cpp '#include "storage/database_service.h"' 'int n = database_detail::x;'
put private main.cpp '#include "storage/database_detail.h"'
expect private 1 "Code outside storage reaches its private parts" \
  "src/exchange/csv.cpp:2: int n = database_detail::x;" \
  "src/main.cpp:1: #include \"storage/database_detail.h\""
if grep -qF "src/storage/database_detail.h" <<<"$(bash "$check" "$work/private" 2>&1)"; then
  echo "FAIL private: storage's own use of its helpers was reported"; failures=$((failures + 1))
fi

[ "$failures" = 0 ] && echo "include graph check: all cases pass"
exit "$failures"
