#!/usr/bin/env bash
# Installs what is missing, builds Kestrel (Release), prepares the user's data folder with the
# scratch folder and the demo tables, and starts the program from a working folder that holds
# the tick picture "check.bmp".
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD

bash scripts/install-deps.sh

build=build/release
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build" --target kestrel make_demo_data

data=$(bash scripts/prepare-user-drive.sh "$root/$build/tools/make_demo_data")

# The program loads check.bmp from its working folder.
work="$data/work"
mkdir -p "$work"
cp "$root/resources/check.bmp" "$work/check.bmp"
cd "$work"
exec "$root/$build/app/kestrel"
