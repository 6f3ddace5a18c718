#!/usr/bin/env bash
# Installs the build into a temporary prefix and checks the desktop integration.
set -euo pipefail
build="$1"
prefix="$(mktemp -d)"
trap 'rm -rf "$prefix"' EXIT
cmake --install "$build" --prefix "$prefix" >/dev/null
test -x "$prefix/bin/quibbet"
test -s "$prefix/share/icons/hicolor/scalable/apps/app.quibbet.svg"
entry="$prefix/share/applications/app.quibbet.desktop"
desktop-file-validate "$entry"
grep -qx 'Icon=app.quibbet' "$entry"
grep -qx 'Categories=Education;Qt;' "$entry"
echo "installed entry is valid"
