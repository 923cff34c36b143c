#!/bin/sh
# The outputs of one build for a simulated plant whose clock stands still, and their comparison
# with another build's: the tool's CSV, JSON lines and Influx files, its SQLite rows (dumped as
# sorted text) and the library's summary and detail tables must be byte-identical.
#
#   bench/compare_outputs.sh save BUILD_DIR OUT_DIR      writes the outputs of BUILD_DIR's build
#   bench/compare_outputs.sh compare OUT_DIR_A OUT_DIR_B  exit 0 when all are identical
#
# The plant: 64 inverters, 31 days of 5-minute rows up to 2026-11-10 12:00 in Europe/Berlin, so
# that the end of daylight saving time (2026-10-25) lies inside. Override with DAYS, CLOCK, TZ.
set -e

files="out.csv out.jsonl out.influx db.csv out.sqlite.txt library_tables.txt"

dump_sqlite() {
  python3 - "$1" <<'EOF'
import sqlite3, sys
db = sqlite3.connect(sys.argv[1])
for (name, sql) in db.execute("SELECT name, sql FROM sqlite_master ORDER BY name"):
    print(sql)
    if sql and sql.startswith("CREATE TABLE"):
        rows = [repr(r) for r in db.execute('SELECT * FROM "%s"' % name)]
        for r in sorted(rows):
            print(r)
EOF
}

case "$1" in
  save)
    [ $# -eq 3 ] || { echo "usage: $0 save BUILD_DIR OUT_DIR" >&2; exit 2; }
    mkdir -p "$3"
    TZ="${TZ:-Europe/Berlin}" "$2/bench/download_bench" --repeat 1 --no-processing \
      --days "${DAYS:-31}" --clock "${CLOCK:-2026-11-10 12:00:00}" \
      --work "$3/work" --save "$3" > "$3/benchmark.txt"
    dump_sqlite "$3/out.sqlite" > "$3/out.sqlite.txt"
    rm -rf "$3/work"
    echo "outputs in $3"
    ;;
  compare)
    [ $# -eq 3 ] || { echo "usage: $0 compare OUT_DIR_A OUT_DIR_B" >&2; exit 2; }
    status=0
    for f in $files; do
      if cmp -s "$2/$f" "$3/$f"; then
        echo "identical: $f"
      else
        echo "DIFFERENT: $f"
        status=1
      fi
    done
    exit $status
    ;;
  *)
    echo "usage: $0 save BUILD_DIR OUT_DIR | compare OUT_DIR_A OUT_DIR_B" >&2
    exit 2
    ;;
esac
