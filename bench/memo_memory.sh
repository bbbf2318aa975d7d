#!/usr/bin/env bash
# Peak memory (RSS) of kestrel-transfer's dBASE export for tables with long memos, from SQLite and
# from a dBASE folder: COUNT memos of MB megabytes each, and SHARED records that all point at one
# memo of SHARED_MB megabytes (a dBASE table only). Also counts the pwrite calls for 100,000
# short memos. Prints one line per case; nothing is asserted.
#
#   bench/memo_memory.sh
#
# Environment: BUILD (build folder with tools/kestrel-transfer, default build/release), WORK
# (scratch folder, default /tmp/kestrel-memo-bench), COUNT (16), MB (32), SHARED (64),
# SHARED_MB (64). Needs /usr/bin/time and strace.
set -euo pipefail

ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD=${BUILD:-$ROOT/build/release}
WORK=${WORK:-/tmp/kestrel-memo-bench}
COUNT=${COUNT:-16}
MB=${MB:-32}
SHARED=${SHARED:-64}
SHARED_MB=${SHARED_MB:-64}
TOOL=$BUILD/tools/kestrel-transfer

rm -rf "$WORK"
mkdir -p "$WORK/dbf" "$WORK/out" "$WORK/runtime" "$WORK/home"
chmod 700 "$WORK/runtime"

/usr/bin/python3 - "$WORK" "$COUNT" "$MB" "$SHARED" "$SHARED_MB" <<'PY'
import datetime, os, sqlite3, struct, sys
work, count, mb, shared, shared_mb = sys.argv[1], *map(int, sys.argv[2:])

def value(i, size):
    unit = ("memo %04d " % i + "abcdefghijklmnopqrstuvwxyz0123456789" * 3 + "\n").encode()
    return (unit * (size // len(unit) + 1))[:size]

db = sqlite3.connect(os.path.join(work, "lite.sqlite"))
db.execute("create table memos (ID integer, NOTE text)")
for i in range(count):
    db.execute("insert into memos values (?, ?)", (i + 1, value(i, mb << 20).decode()))
    db.commit()
db.execute("create table small (ID integer, NOTE text)")
db.executemany("insert into small values (?, ?)",
               ((i, ("small memo %d " % i) * 30) for i in range(100000)))
db.commit()

def dbf(name, blocks_of, memos):
    # A dBASE IV table (ID N(10), NOTE M) whose records point at the given memo blocks.
    with open(os.path.join(work, "dbf", name + ".dbt"), "wb") as dbt:
        dbt.write(bytes(512))
        next_block, blocks = 1, []
        for data in memos:
            body = b"\xff\xff\x08\x00" + struct.pack("<I", len(data) + 8) + data + b"\x1f"
            body += bytes(-len(body) % 512)
            dbt.write(body)
            blocks.append(next_block)
            next_block += len(body) // 512
        header = bytearray(512)
        struct.pack_into("<I", header, 0, next_block)
        struct.pack_into("<H", header, 20, 512)
        dbt.seek(0)
        dbt.write(header)
    records = blocks_of(blocks)
    today = datetime.date.today()
    with open(os.path.join(work, "dbf", name + ".dbf"), "wb") as out:
        out.write(struct.pack("<BBBBIHH20x", 0x8B, today.year - 1900, today.month, today.day,
                              len(records), 32 + 64 + 1, 21))
        for field, kind in ((b"ID", b"N"), (b"NOTE", b"M")):
            out.write(field.ljust(11, b"\0") + kind + bytes(4) + bytes([10, 0]) + bytes(14))
        out.write(b"\r")
        for i, block in enumerate(records):
            out.write(b" " + str(i + 1).rjust(10).encode() + str(block).rjust(10).encode())
        out.write(b"\x1a")

dbf("memos", lambda blocks: blocks, (value(i, mb << 20) for i in range(count)))
dbf("shared", lambda blocks: blocks * shared, [value(0, shared_mb << 20)])
PY

cat > "$WORK/kestrel.ini" <<INI
[FOLDER]
TYPE=DBASE
PATH=$WORK/dbf
[LITE]
TYPE=SQLITE
DATABASE NAME=$WORK/lite.sqlite
INI
export KESTREL_CONFIG=$WORK/kestrel.ini XDG_RUNTIME_DIR=$WORK/runtime HOME=$WORK/home

peak() {  # ALIAS TABLE LABEL
  rm -f "$WORK"/out/*
  local line
  line=$(/usr/bin/time -f "%M %e" "$TOOL" -q export "$1" "$2" --to "$WORK/out/x.dbf" 2>&1 | tail -1)
  echo "$3: peak RSS $((${line% *} / 1024)) MB, ${line#* } s"
}
peak LITE memos "SQLite, $COUNT memos of $MB MB"
peak FOLDER memos "dBASE folder, $COUNT memos of $MB MB"
peak FOLDER shared "dBASE folder, $SHARED records sharing one $SHARED_MB MB memo"
rm -f "$WORK"/out/*
writes=$(strace -f -c -e trace=pwrite64 "$TOOL" -q export LITE small --to "$WORK/out/s.dbf" 2>&1 |
  awk '$NF == "pwrite64" {print $4}')
echo "SQLite, 100,000 short memos: $writes pwrite calls"
