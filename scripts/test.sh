#!/usr/bin/env bash
# Builds Kestrel with address and undefined-behaviour sanitizers and runs every test through
# CTest, with a throw-away PostgreSQL cluster on 127.0.0.1 for the database tests.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh

build=build/asan
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DKESTREL_SANITIZE=ON \
  -DKESTREL_FUZZ=ON -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ >/dev/null
cmake --build "$build"

# The locales the round-trip tests run under, generated into the build folder (LOCPATH) once.
for locale in de_DE en_US; do
  if [ ! -d "$build/locales/$locale.UTF-8" ]; then
    mkdir -p "$build/locales"
    localedef -i "$locale" -f UTF-8 "$build/locales/$locale.UTF-8"
  fi
done
export LOCPATH=$PWD/$build/locales

eval "$(bash scripts/pg-test-cluster.sh start)"
trap 'bash scripts/pg-test-cluster.sh stop' EXIT

export QT_QPA_PLATFORM=offscreen
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=0
export LSAN_OPTIONS=suppressions=$PWD/tests/lsan.supp:print_suppressions=0
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
ctest --test-dir "$build" --output-on-failure -j2 --timeout 600
