#!/usr/bin/env bash
# Block services of a real storage target over HTTPS (8 concurrent stores, then fetches, of
# 1.7 MiB blocks), beside the service framework's own ceiling measured in the same run
# (bench_serveur_http: the same 8 calls to services that only take or give the bytes), and the
# target's own per-block work alone (digest, pasteurisation).
# Extra arguments go to both benchmark programs (e.g. --benchmark_repetitions=3).
set -euo pipefail
racine="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
construction="${OLVEX_BUILD_DIR:-$racine/build-bench}"

if [ ! -f "$construction/build.ninja" ]; then
  cmake -S "$racine" -B "$construction" -G Ninja -DCMAKE_BUILD_TYPE=Release -DOLVEX_BENCH=ON -DOLVEX_TESTS=OFF
fi
cmake --build "$construction" --target bench_serveur_http bench_cible_http olvex

echo "== charge : $(uptime) =="
echo "== plafond : cadre de service HTTPS seul =="
"$construction/bench/bench_serveur_http" "$@"
echo "== cible de stockage (olvex cible) =="
OLVEX_BINAIRE="$construction/olvex" "$construction/bench/bench_cible_http" "$@"
