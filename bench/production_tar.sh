#!/usr/bin/env bash
# Traversal + tar production of the two data sets (bench_production_tar), beside b2sum and GNU
# tar over the same files in the same run, with files/s, MB/s and the ratio to the goal:
# production time ≤ 1.2 × (b2sum time + tar time).
#
#   bench/production_tar.sh [benchmark arguments]
#
# OLVEX_BUILD_DIR: Release build folder with -DOLVEX_BENCH=ON (default build-bench, configured
# when missing); OLVEX_BENCH_DONNEES: data sets folder (default /tmp/olvex-bench-donnees,
# generated once with ../shared/bench/gen_data.py).
set -euo pipefail
racine="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
construction="${OLVEX_BUILD_DIR:-$racine/build-bench}"
export OLVEX_BENCH_DONNEES="${OLVEX_BENCH_DONNEES:-/tmp/olvex-bench-donnees}"

if [ ! -f "$construction/CMakeCache.txt" ]; then
  lanceur=()
  command -v ccache >/dev/null && lanceur=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
  cmake -S "$racine" -B "$construction" -G Ninja -DCMAKE_BUILD_TYPE=Release -DOLVEX_BENCH=ON -DOLVEX_TESTS=OFF "${lanceur[@]}" >/dev/null
fi
cmake --build "$construction" --target bench_production_tar

if [ ! -f "$OLVEX_BENCH_DONNEES/.complet" ]; then
  mkdir -p "$OLVEX_BENCH_DONNEES"
  /usr/bin/python3 "$racine/../shared/bench/gen_data.py" "$OLVEX_BENCH_DONNEES"
  touch "$OLVEX_BENCH_DONNEES/.complet"
fi
for jeu in mixed small; do
  tar -cf - -C "$OLVEX_BENCH_DONNEES/$jeu" . | cat >/dev/null
done

sortie="$(mktemp /tmp/olvex-bench-tar.XXXXXX.json)"
trap 'rm -f "$sortie"' EXIT
echo "charge : $(cut -d' ' -f1-3 /proc/loadavg)"
"$construction/bench/bench_production_tar" --benchmark_out="$sortie" --benchmark_out_format=json "$@"

/usr/bin/python3 - "$sortie" <<'EOF'
import json, sys
resultats = {}
for b in json.load(open(sys.argv[1]))["benchmarks"]:
    if b.get("error_occurred") or b.get("run_type") == "aggregate":
        continue
    nom, jeu = b["name"].split("/")[0:2]
    resultats.setdefault(jeu, {})[nom] = b
print()
for jeu, r in resultats.items():
    if not {"BM_ProductionTarInc", "BM_ReferenceB2sum", "BM_ReferenceTar"} <= r.keys():
        continue
    secondes = lambda b: b["real_time"] / 1000.0
    olvex = r["BM_ProductionTarInc"]
    reference = secondes(r["BM_ReferenceB2sum"]) + secondes(r["BM_ReferenceTar"])
    rapport = secondes(olvex) / reference
    print(f"{jeu}: {olvex['fichiers/s']:.0f} fichiers/s, {olvex['bytes_per_second'] / 1e6:.1f} Mo/s, "
          f"{secondes(olvex):.2f} s contre b2sum {secondes(r['BM_ReferenceB2sum']):.2f} s + tar "
          f"{secondes(r['BM_ReferenceTar']):.2f} s ; rapport {rapport:.2f} "
          f"({'objectif atteint' if rapport <= 1.2 else 'objectif manqué'} : ≤ 1,2)")
EOF
