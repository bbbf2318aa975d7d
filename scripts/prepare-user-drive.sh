#!/usr/bin/env bash
# Prepares the current user's data folder for Kestrel:
#   $XDG_DATA_HOME/kestrel/c/temp     the scratch folder the program's "c:\temp" names
#   $XDG_DATA_HOME/kestrel/demo/...   the demo tables behind the built-in DEMO_DBASE and
#                                     DEMO_SQLITE aliases (written only when missing)
# The folders are private to the user (mode 700).
#   scripts/prepare-user-drive.sh <path of make_demo_data>
set -euo pipefail

make_demo_data=${1:?usage: prepare-user-drive.sh <path of make_demo_data>}
data="${XDG_DATA_HOME:-$HOME/.local/share}/kestrel"

umask 077
mkdir -p "$data/c/temp" "$data/demo"
chmod 700 "$data" "$data/c" "$data/c/temp"

if [ ! -f "$data/demo/demo.sqlite" ] || [ ! -f "$data/demo/dbase/customers.dbf" ]; then
  "$make_demo_data" "$data/demo"
fi
echo "$data"
