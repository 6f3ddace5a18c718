#!/bin/bash
# Runs one of the python end-to-end tests here with the system python (the one that has the
# desktop bindings). Exits 77 (skipped) where it is missing.
# usage: run.sh <script.py> <arguments>
set -u
python=/usr/bin/python3
[ -x "$python" ] || { echo "missing $python"; exit 77; }
exec "$python" "$(dirname "$0")/$1" "${@:2}"
