#!/usr/bin/env bash
# HTTPS throughput of the service framework (8 parallel uploads, then downloads, of 1.7 MiB blocks,
# in batches that keep their connections from one batch to the next, as block transfers do),
# followed in the same program by its ceiling: the same exchanges over 8 bare TLS connections of
# the same stack (Asio's TLS stream over OpenSSL, same certificate and cipher suite), without HTTP.
# Extra arguments go to the benchmark program (e.g. --benchmark_filter=Envoi).
set -euo pipefail
racine="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
construction="${OLVEX_BUILD_DIR:-$racine/build-bench}"

if [ ! -x "$construction/bench/bench_serveur_http" ]; then
  cmake -S "$racine" -B "$construction" -G Ninja -DCMAKE_BUILD_TYPE=Release -DOLVEX_BENCH=ON -DOLVEX_TESTS=OFF
fi
cmake --build "$construction" --target bench_serveur_http

"$construction/bench/bench_serveur_http" "$@"
