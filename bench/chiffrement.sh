#!/usr/bin/env bash
# Segment encryption and digest throughput, followed in the same run by OpenSSL's own figures for
# the two halves of Fernet (AES-128-CBC, HMAC-SHA256) and for BLAKE2b on buffers of the same size.
# Extra arguments go to the benchmark program (e.g. --benchmark_filter=Fernet).
set -euo pipefail
racine="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
construction="${OLVEX_BUILD_DIR:-$racine/build-bench}"

if [ ! -x "$construction/bench/bench_chiffrement" ]; then
  cmake -S "$racine" -B "$construction" -G Ninja -DCMAKE_BUILD_TYPE=Release -DOLVEX_BENCH=ON -DOLVEX_TESTS=OFF
fi
cmake --build "$construction" --target bench_chiffrement

echo "== olvex =="
"$construction/bench/bench_chiffrement" "$@"
echo "== openssl speed: AES-128-CBC, 8 MiB buffers =="
openssl speed -seconds 3 -bytes 8388608 -evp aes-128-cbc 2>/dev/null | tail -n 2
echo "== openssl speed: HMAC-SHA256, 8 MiB buffers =="
openssl speed -seconds 3 -bytes 8388608 -hmac sha256 2>/dev/null | tail -n 2
echo "== openssl speed: BLAKE2b-512, 8 MiB buffers =="
openssl speed -seconds 3 -bytes 8388608 -evp blake2b512 2>/dev/null | tail -n 2
