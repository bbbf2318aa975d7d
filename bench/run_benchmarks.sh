#!/usr/bin/env bash
# Times kestrel-transfer against the tools a user would otherwise pick, and against floors, for
# the 8-column benchmark table, and writes docs/PERFORMANCE.md with a chart.
#
#   bench/run_benchmarks.sh [ROWS...]          (default: 100000)
#
# Environment: BUILD (build folder, default build-bench, configured Release with the benchmarks),
# WORK (scratch folder, default /tmp/kestrel-bench), RUNS (default 3), ONLY (an extended regex:
# only the jobs whose name matches run, e.g. ONLY='-> xlsx'; the layer benchmarks are then left
# out), and for PostgreSQL jobs
# KESTREL_PG_HOST, KESTREL_PG_PORT, KESTREL_PG_USER, KESTREL_PG_PASSWORD, KESTREL_PG_DATABASE.
# Peers, each only where installed: GDAL's ogr2ogr (gdal-bin, installed here from Debian),
# Python's openpyxl in write-only mode (python3-openpyxl, from Debian when available), the office
# suite's headless converter for text -> xlsx. Floors: a bare libxlsxwriter loop and a plain
# buffered write of the dBASE file's bytes (bench/gen_table). Not part of the test command.
set -euo pipefail

ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD=${BUILD:-$ROOT/build-bench}
WORK=${WORK:-/tmp/kestrel-bench}
RUNS=${RUNS:-3}
ONLY=${ONLY:-}
SIZES=("${@:-100000}")
DOC=${DOC:-$ROOT/docs/PERFORMANCE.md}
CHART=${CHART:-$ROOT/docs/performance.png}

as_root() { if [ "$(id -u)" = 0 ]; then "$@"; else sudo "$@"; fi; }

# Installs Debian packages the benchmark needs when they are missing and apt offers them.
install_if_missing() {
  local missing=()
  for pkg in "$@"; do
    # grep reads to the end: with pipefail, an early exit would fail the pipe.
    dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep "install ok installed" >/dev/null ||
      missing+=("$pkg")
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  local available=()
  for pkg in "${missing[@]}"; do
    if apt-cache policy "$pkg" 2>/dev/null | grep 'Candidate: [0-9]' >/dev/null; then
      available+=("$pkg")
    fi
  done
  [ ${#available[@]} -eq 0 ] && return 0
  as_root env DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends \
    "${available[@]}" >/dev/null
}

install_if_missing gdal-bin gnuplot-nox python3-openpyxl time

cmake -S "$ROOT" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release -DKESTREL_BUILD_BENCH=ON \
  -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_C_COMPILER=clang >/dev/null
cmake --build "$BUILD" --target kestrel-transfer gen_table staging_bench xlsx_read_bench \
  batch_move_bench >/dev/null
TOOL=$BUILD/tools/kestrel-transfer
GEN=$BUILD/bench/gen_table

HAVE_PG=0
if [ -n "${KESTREL_PG_HOST:-}" ]; then
  HAVE_PG=1
  export PGHOST=$KESTREL_PG_HOST PGPORT=$KESTREL_PG_PORT PGUSER=$KESTREL_PG_USER
  export PGPASSWORD=$KESTREL_PG_PASSWORD PGDATABASE=$KESTREL_PG_DATABASE
fi
HAVE_OGR=0; command -v ogr2ogr >/dev/null && HAVE_OGR=1
HAVE_OPENPYXL=0; /usr/bin/python3 -c 'import openpyxl' 2>/dev/null && HAVE_OPENPYXL=1
OFFICE=$(command -v soffice || command -v libreoffice || true)

rm -rf "$WORK"
mkdir -p "$WORK"
"$GEN" make 0 "$WORK/empty"
RESULTS=$WORK/results.tsv
: >"$RESULTS"
SIZES_TSV=$WORK/sizes.tsv
: >"$SIZES_TSV"

# Runs a command RUNS times under /usr/bin/time; records the median wall time and the largest
# peak memory. Arguments: job, tool, rows, prepare-command, command...
measure() {
  local job=$1 tool=$2 rows=$3 prepare=$4
  shift 4
  if [ -n "$ONLY" ] && ! [[ $job =~ $ONLY ]]; then return 0; fi
  local times=() cpus=() peak=0
  for ((run = 1; run <= RUNS; run++)); do
    eval "$prepare"
    if ! /usr/bin/time -f '%e %M %U %S' -o "$WORK/time.txt" "$@" >"$WORK/out.txt" 2>"$WORK/err.txt"; then
      echo "  $tool failed on '$job' ($rows rows): $(tail -n 3 "$WORK/err.txt")" >&2
      return 0
    fi
    read -r seconds kilobytes user system <"$WORK/time.txt"
    times+=("$seconds")
    cpus+=("$(awk -v u="$user" -v s="$system" 'BEGIN { print u + s }')")
    [ "$kilobytes" -gt "$peak" ] && peak=$kilobytes
  done
  local median cpu
  median=$(printf '%s\n' "${times[@]}" | sort -g | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}')
  cpu=$(printf '%s\n' "${cpus[@]}" | sort -g | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}')
  printf '%s\t%s\t%s\t%s\t%s\t%s\n' "$job" "$tool" "$rows" "$median" "$peak" "$cpu" >>"$RESULTS"
  echo "  $job | $tool | $rows rows: ${median}s, CPU ${cpu}s, $((peak / 1024)) MiB"
}

# Notes the size of a file a measured tool wrote. Arguments: job, tool, rows, file.
record_size() {
  [ -f "$4" ] || return 0
  printf '%s\t%s\t%s\t%s\n' "$1" "$2" "$3" "$(stat -c %s "$4")" >>"$SIZES_TSV"
}

for rows in "${SIZES[@]}"; do
  data=$WORK/data-$rows
  out=$WORK/out
  pg_table=kestrel_bench_$rows
  echo "Generating $rows rows"
  if [ $HAVE_PG = 1 ]; then "$GEN" make "$rows" "$data" "$pg_table"; else "$GEN" make "$rows" "$data"; fi
  mkdir -p "$data/c/temp"
  sqlite3 "$data/dest-empty.sqlite" "create table bench_in (ID integer, NAME varchar(30),
    QTY integer, PRICE numeric(12,2), DAY date, STAMP timestamp, FLAG boolean, NOTE varchar(60))"
  {
    echo "[BENCH_LITE]"; echo "TYPE=SQLITE"; echo "DATABASE NAME=$data/bench.sqlite"
    echo "[BENCH_DEST]"; echo "TYPE=SQLITE"; echo "DATABASE NAME=$out/dest.sqlite"
    echo "[BENCH_DBF]"; echo "TYPE=DBASE"; echo "PATH=$data/dbf"
    echo "[BENCH_DBF_DEST]"; echo "TYPE=DBASE"; echo "PATH=$out/dbf"
    if [ $HAVE_PG = 1 ]; then
      echo "[BENCH_PG]"; echo "TYPE=POSTGRES"; echo "SERVER NAME=$PGHOST"; echo "PORT=$PGPORT"
      echo "DATABASE NAME=$PGDATABASE"; echo "USER NAME=$PGUSER"
    fi
    echo "[DRIVES]"; echo "C=$data/c"
  } >"$data/kestrel.ini"
  export KESTREL_CONFIG=$data/kestrel.ini
  fresh="rm -rf '$out'; mkdir -p '$out'"
  fresh_dest="$fresh; cp '$data/dest-empty.sqlite' '$out/dest.sqlite'"
  # An empty dBASE table of the benchmark's 8 fields, and an empty PostgreSQL table of the same.
  fresh_dbf="$fresh; mkdir -p '$out/dbf'; cp '$WORK/empty/dbf/bench.dbf' '$out/dbf/bench_in.dbf';
    cp '$WORK/empty/dbf/bench.cpg' '$out/dbf/bench_in.cpg'"
  fresh_pg="$fresh; psql -q -c 'drop table if exists bench_in' >/dev/null 2>&1;
    psql -q -c 'create table bench_in (ID integer, NAME varchar(30), QTY integer,
      PRICE numeric(12,2), DAY date, STAMP timestamp, FLAG boolean, NOTE varchar(60))'"
  pg_conn="PG:host=${PGHOST:-} port=${PGPORT:-} dbname=${PGDATABASE:-} user=${PGUSER:-}"

  # Database -> dBASE
  job="SQLite -> dBASE"
  measure "$job" kestrel-transfer "$rows" "$fresh" "$TOOL" -q export BENCH_LITE bench --to "$out/bench.dbf"
  if [ -f "$out/bench.dbf" ]; then cp "$out/bench.dbf" "$WORK/kestrel-$rows.dbf"; fi
  [ $HAVE_OGR = 1 ] && measure "$job" ogr2ogr "$rows" "$fresh" \
    ogr2ogr -f "ESRI Shapefile" "$out/ogr" "$data/bench.sqlite" bench
  measure "$job" "floor: buffered write" "$rows" "$fresh" \
    "$GEN" floor-bytes "$WORK/kestrel-$rows.dbf" "$out/floor.dbf"
  job="dBASE -> dBASE"
  measure "$job" kestrel-transfer "$rows" "$fresh" "$TOOL" -q export BENCH_DBF bench --to "$out/bench.dbf"
  [ $HAVE_OGR = 1 ] && measure "$job" ogr2ogr "$rows" "$fresh" \
    ogr2ogr -f "ESRI Shapefile" "$out/ogr" "$data/dbf/bench.dbf"
  if [ $HAVE_PG = 1 ]; then
    job="PostgreSQL -> dBASE"
    measure "$job" kestrel-transfer "$rows" "$fresh" "$TOOL" -q export BENCH_PG "$pg_table" --to "$out/bench.dbf"
    [ $HAVE_OGR = 1 ] && measure "$job" ogr2ogr "$rows" "$fresh" \
      ogr2ogr -f "ESRI Shapefile" "$out/ogr" "$pg_conn" "$pg_table"
  fi

  # The plain shape: undeclared widths, a float, a text column with nulls.
  job="SQLite (plain) -> dBASE"
  measure "$job" kestrel-transfer "$rows" "$fresh" "$TOOL" -q export BENCH_LITE plain --to "$out/plain.dbf"
  [ $HAVE_OGR = 1 ] && measure "$job" ogr2ogr "$rows" "$fresh" \
    ogr2ogr -f "ESRI Shapefile" "$out/ogr" "$data/bench.sqlite" plain
  job="dBASE (plain) -> dBASE"
  measure "$job" kestrel-transfer "$rows" "$fresh" "$TOOL" -q export BENCH_DBF plain --to "$out/plain.dbf"
  [ $HAVE_OGR = 1 ] && measure "$job" ogr2ogr "$rows" "$fresh" \
    ogr2ogr -f "ESRI Shapefile" "$out/ogr" "$data/dbf/plain.dbf"
  if [ $HAVE_PG = 1 ]; then
    job="PostgreSQL (plain) -> dBASE"
    measure "$job" kestrel-transfer "$rows" "$fresh" "$TOOL" -q export BENCH_PG "${pg_table}_plain" --to "$out/plain.dbf"
    [ $HAVE_OGR = 1 ] && measure "$job" ogr2ogr "$rows" "$fresh" \
      ogr2ogr -f "ESRI Shapefile" "$out/ogr" "$pg_conn" "${pg_table}_plain"
  fi
  job="SQLite (plain) -> xlsx"
  measure "$job" kestrel-transfer "$rows" "$fresh" "$TOOL" -q export BENCH_LITE plain --to "$out/plain.xlsx"
  [ $HAVE_OGR = 1 ] && measure "$job" ogr2ogr "$rows" "$fresh" \
    ogr2ogr -f XLSX "$out/ogr.xlsx" "$data/bench.sqlite" plain

  # Database -> xlsx
  job="SQLite -> xlsx"
  measure "$job" kestrel-transfer "$rows" "$fresh" "$TOOL" -q export BENCH_LITE bench --to "$out/bench.xlsx"
  record_size "$job" kestrel-transfer "$rows" "$out/bench.xlsx"
  [ $HAVE_OGR = 1 ] && measure "$job" ogr2ogr "$rows" "$fresh" \
    ogr2ogr -f XLSX "$out/ogr.xlsx" "$data/bench.sqlite" bench
  record_size "$job" ogr2ogr "$rows" "$out/ogr.xlsx"
  [ $HAVE_OPENPYXL = 1 ] && measure "$job" "openpyxl write-only" "$rows" "$fresh" \
    /usr/bin/python3 -c '
import sqlite3, sys, openpyxl
book = openpyxl.Workbook(write_only=True)
sheet = book.create_sheet()
db = sqlite3.connect(sys.argv[1])
cursor = db.execute("select * from bench")
sheet.append([d[0] for d in cursor.description])
for row in cursor:
    sheet.append(row)
book.save(sys.argv[2])' "$data/bench.sqlite" "$out/py.xlsx"
  record_size "$job" "openpyxl write-only" "$rows" "$out/py.xlsx"
  if [ -n "$OFFICE" ]; then
    sqlite3 -separator $'\t' -header "$data/bench.sqlite" "select * from bench" >"$WORK/bench.txt"
    # Without the Calc text filter the office suite opens a .txt as a text document, cannot
    # save that as xlsx, and still exits 0: the workbook's presence is part of the command.
    measure "text -> xlsx" "office converter" "$rows" "$fresh" \
      sh -c '"$1" --headless --infilter="Text - txt - csv (StarCalc):9,34,76,1" \
        --convert-to xlsx --outdir "$2" "$3" && test -s "$2/bench.xlsx"' \
      sh "$OFFICE" "$out" "$WORK/bench.txt"
  fi
  measure "$job" "floor: bare libxlsxwriter" "$rows" "$fresh" \
    "$GEN" floor-xlsx "$data/bench.sqlite" "$out/floor.xlsx"
  record_size "$job" "floor: bare libxlsxwriter" "$rows" "$out/floor.xlsx"
  if [ $HAVE_PG = 1 ]; then
    job="PostgreSQL -> xlsx"
    measure "$job" kestrel-transfer "$rows" "$fresh" "$TOOL" -q export BENCH_PG "$pg_table" --to "$out/bench.xlsx"
    [ $HAVE_OGR = 1 ] && measure "$job" ogr2ogr "$rows" "$fresh" \
      ogr2ogr -f XLSX "$out/ogr.xlsx" "$pg_conn" "$pg_table"
  fi

  # xlsx -> database
  job="xlsx -> SQLite"
  measure "$job" kestrel-transfer "$rows" "$fresh_dest" \
    "$TOOL" -q import "$data/bench.xlsx" --into BENCH_DEST bench_in
  [ $HAVE_OGR = 1 ] && measure "$job" ogr2ogr "$rows" "$fresh_dest" \
    ogr2ogr -f SQLite -update -append -nln bench_in "$out/dest.sqlite" "$data/bench.xlsx"

  job="xlsx -> dBASE"
  measure "$job" kestrel-transfer "$rows" "$fresh_dbf" \
    "$TOOL" -q import "$data/bench.xlsx" --into BENCH_DBF_DEST bench_in
  [ $HAVE_OGR = 1 ] && measure "$job" ogr2ogr "$rows" "$fresh_dbf" \
    ogr2ogr -f "ESRI Shapefile" -update -append -nln bench_in "$out/dbf" "$data/bench.xlsx"
  if [ $HAVE_PG = 1 ]; then
    job="xlsx -> PostgreSQL"
    measure "$job" kestrel-transfer "$rows" "$fresh_pg" \
      "$TOOL" -q import "$data/bench.xlsx" --into BENCH_PG bench_in
    [ $HAVE_OGR = 1 ] && measure "$job" ogr2ogr "$rows" "$fresh_pg" \
      ogr2ogr -f PostgreSQL -update -append -nln bench_in "$pg_conn" "$data/bench.xlsx"
    # The server's own bulk load of the same rows as CSV: the floor for this job.
    psql -q -c "\\copy $pg_table to '$data/bench.csv' with (format csv)"
    measure "$job" "floor: psql \\copy of CSV" "$rows" "$fresh_pg" \
      psql -q -c "\\copy bench_in from '$data/bench.csv' with (format csv)"
    psql -q -c "drop table if exists $pg_table" -c "drop table if exists ${pg_table}_plain" \
      -c "drop table if exists bench_in" \
      >/dev/null 2>&1 || true
  fi
done

# ---- Layer benchmarks (Google Benchmark) on the largest size's data ---------------------------
LAYERS=$WORK/layers.txt
: >"$LAYERS"
# Runs one benchmark binary in its own process (peak memory is per process) and keeps its table.
layer() {
  local title=$1
  shift
  echo "  layer: $title"
  {
    echo "### $title"
    echo
    echo '```'
    "$@" 2>&1 | grep -v -E '^(Run on|CPU Caches|  L[123] |Load Average|\*\*\*WARNING)' || true
    echo '```'
    echo
  } >>"$LAYERS"
}
last_data=$WORK/data-${SIZES[${#SIZES[@]}-1]}
[ -n "$ONLY" ] || {
layer "Staging text file (1,000,000 rows of its own dBASE table)" "$BUILD/bench/staging_bench"
for filter in "ReadRows/general:0" "ReadRows/general:1" OpenSaveAsDbase4; do
  layer "Workbook reading: $filter" env KESTREL_BENCH_XLSX="$last_data/bench.xlsx" \
    "$BUILD/bench/xlsx_read_bench" --benchmark_filter="$filter"
done
layer "Batch move from the dBASE staging table" env KESTREL_BENCH_DBF="$last_data/dbf/bench.dbf" \
  "$BUILD/bench/batch_move_bench"
}

# The aims, each as the ratio it asks for, measured at the largest size in this run. A row is
# left out when one of its two jobs did not run. Arguments of each aim: text, the numerator's
# job and tool, the denominator's job and tool, the comparison (">=" or "<=") and the bound.
aims_table() {
  echo "## Aims at $largest rows"
  echo
  echo "Wall-time ratios from the table above, each as its aim states it."
  echo
  echo "| aim | measured | met |"
  echo "|---|---:|---|"
  awk -F'\t' -v rows="$largest" '
    $3 == rows { time[$1 "|" $2] = $4; peak[$1 "|" $2] = $5 }
    function aim(text, nj, nt, dj, dt, cmp, bound,   a, b, r) {
      a = time[nj "|" nt]; b = time[dj "|" dt]
      if (a == "" || b == "" || b == 0) return
      r = a / b
      printf "| %s | %.2f | %s |\n", text, r, ((cmp == ">=" && r >= bound) || (cmp == "<=" && r <= bound)) ? "yes" : "no"
    }
    END {
      k = "kestrel-transfer"; o = "ogr2ogr"
      n = split("SQLite -> dBASE|dBASE -> dBASE|SQLite (plain) -> dBASE|dBASE (plain) -> dBASE", ten, "|")
      for (i = 1; i <= n; i++) aim(ten[i] ": ogr2ogr / kestrel-transfer >= 10", ten[i], o, ten[i], k, ">=", 10)
      n = split("PostgreSQL -> dBASE|PostgreSQL (plain) -> dBASE", five, "|")
      for (i = 1; i <= n; i++) aim(five[i] ": ogr2ogr / kestrel-transfer >= 5", five[i], o, five[i], k, ">=", 5)
      aim("SQLite -> xlsx: ogr2ogr / kestrel-transfer >= 4", "SQLite -> xlsx", o, "SQLite -> xlsx", k, ">=", 4)
      aim("SQLite -> xlsx: bare libxlsxwriter / kestrel-transfer >= 2", "SQLite -> xlsx", "floor: bare libxlsxwriter", "SQLite -> xlsx", k, ">=", 2)
      aim("plain / declared shape, SQLite -> xlsx <= 1", "SQLite (plain) -> xlsx", k, "SQLite -> xlsx", k, "<=", 1)
      aim("xlsx -> PostgreSQL: kestrel-transfer / psql \\copy <= 1.5", "xlsx -> PostgreSQL", k, "xlsx -> PostgreSQL", "floor: psql \\copy of CSV", "<=", 1.5)
      worst = 0
      for (key in peak) if (index(key, "|" k) && peak[key] > worst) worst = peak[key]
      if (worst > 0) printf "| kestrel-transfer peak memory < 100 MiB | %.0f MiB | %s |\n", worst / 1024, worst < 100 * 1024 ? "yes" : "no"
    }' "$RESULTS"
  awk -F'\t' -v rows="$largest" '$3 == rows { size[$2] = $4 }
    END { if (size["kestrel-transfer"] && size["ogr2ogr"])
      printf "| SQLite -> xlsx workbook size: kestrel-transfer / ogr2ogr <= 1.3 | %.2f | %s |\n",
        size["kestrel-transfer"] / size["ogr2ogr"], size["kestrel-transfer"] <= 1.3 * size["ogr2ogr"] ? "yes" : "no" }' \
    "$SIZES_TSV"
}

# ---- Report ---------------------------------------------------------------------------------
cpu=$(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2- | sed 's/^ //')
cores=$(nproc)
memory=$(awk '/MemTotal/ {printf "%.1f GiB", $2 / 1048576}' /proc/meminfo)
os=$(. /etc/os-release && echo "$PRETTY_NAME")
version_of() { dpkg-query -W -f='${Version}' "$1" 2>/dev/null || echo "not installed"; }
commit=$(git -C "$ROOT" rev-parse --short HEAD)

# The chart: rows per second per job and tool, for the largest size run.
largest=${SIZES[${#SIZES[@]}-1]}
awk -F'\t' -v rows="$largest" '$3 == rows && $4 > 0 {
  printf "\"%s\"\t\"%s\"\t%.0f\n", $1, $2, $3 / $4 }' "$RESULTS" >"$WORK/chart.tsv"
if command -v gnuplot >/dev/null && [ -s "$WORK/chart.tsv" ]; then
  awk -F'\t' '{ print $1 " / " $2 "\t" $3 }' "$WORK/chart.tsv" | tr -d '"' >"$WORK/chart.dat"
  gnuplot <<EOF
set terminal pngcairo size 1100,$((160 + 28 * $(wc -l <"$WORK/chart.dat"))) font "DejaVu Sans,10"
set output "$CHART"
set title "Rows per second, $largest rows (higher is better)"
set style fill solid 0.8
set datafile separator "\t"
set yrange [-0.5:*] reverse
set ytics nomirror
set xtics nomirror
set grid xtics
unset key
set xlabel "rows/s"
plot "$WORK/chart.dat" using 2:0:(0):2:(\$0-0.35):(\$0+0.35):ytic(1) with boxxyerrorbars lc rgb "#3b6ea8"
EOF
fi

# Hand-written sections after the marker line survive a re-run.
MARKER='<!-- Sections below are written by hand; bench/run_benchmarks.sh keeps them. -->'
KEPT=$WORK/kept.md
: >"$KEPT"
[ -f "$DOC" ] && awk -v marker="$MARKER" '$0 == marker { keep = 1 } keep' "$DOC" >"$KEPT"

{
  echo "# Performance"
  echo
  echo "Measured by \`bench/run_benchmarks.sh\` (commit $commit, $(date -u +%Y-%m-%d))."
  echo "Each figure is the median wall time of $RUNS run(s); peak memory is the largest maximum"
  echo "resident set size of those runs (\`/usr/bin/time\`). Rows/s is rows over median time;"
  echo "CPU s is the median user + system time of all the process's threads."
  echo "The machine is shared with other work, so figures carry some noise."
  echo
  echo "Machine: $cpu, $cores cores, $memory, $os."
  echo
  echo "Versions: kestrel-transfer (this commit, Release build, clang), GDAL $(version_of gdal-bin),"
  echo "python3-openpyxl $(version_of python3-openpyxl), libxlsxwriter $(version_of libxlsxwriter-dev),"
  echo "SQLite $(version_of libsqlite3-0), PostgreSQL server $(psql -tAc 'show server_version' 2>/dev/null || echo 'n/a')."
  [ -z "$OFFICE" ] && echo "The office suite is not installed, so its text -> xlsx converter was not timed."
  echo
  echo "The table: 8 columns (integer key, 30-character name, integer, number with 2 decimals,"
  echo "date, date-time, boolean, 60-character note), made by \`bench/gen_table\`. kestrel-transfer"
  echo "runs the GUI's own steps: export writes the query answer as a dBASE table first and, for"
  echo "xlsx, a tab-separated staging text that the spreadsheet layer loads and saves; import saves"
  echo "the workbook's sheet as a dBASE staging table and batch-moves it (the tool leaves out the"
  echo "window's one-second wait before a scratch table is read back). The dBASE floor holds"
  echo "the finished file's bytes in memory and writes them out, so its peak memory is the file's"
  echo "size; its time is the figure to compare."
  echo
  echo "| job | tool | rows | median s | rows/s | CPU s | peak MiB |"
  echo "|---|---|---:|---:|---:|---:|---:|"
  awk -F'\t' '{ rate = $4 > 0 ? $3 / $4 : 0
    printf "| %s | %s | %d | %.2f | %.0f | %.2f | %.0f |\n", $1, $2, $3, $4, rate, $6, $5 / 1024 }' \
    "$RESULTS"
  echo
  if [ -s "$SIZES_TSV" ]; then
    echo "Sizes of the workbooks written (the last run of each):"
    echo
    echo "| job | tool | rows | MiB |"
    echo "|---|---|---:|---:|"
    awk -F'\t' '{ printf "| %s | %s | %d | %.1f |\n", $1, $2, $3, $4 / 1048576 }' "$SIZES_TSV"
    echo
  fi
  [ -f "$CHART" ] && echo "![rows per second]($(basename "$CHART"))"
  echo
  aims_table
  echo
  echo "## Layer benchmarks"
  echo
  echo "Each step alone, on the largest size's data (CPU time is the figure that reflects the"
  echo "code when the machine is shared). The staging benchmark compares writing the staging"
  echo "text with one buffered write loop of the same bytes, and shows the reading and"
  echo "formatting shares; the workbook benchmark reads rows with the sheet scanner"
  echo "(general:0) and with expat alone (general:1), and opens + saves as dBASE IV; the batch"
  echo "move benchmark moves the saved staging table into each driver."
  echo
  cat "$LAYERS"
  cat "$KEPT"
} >"$DOC"
echo "Wrote $DOC"
