#!/usr/bin/env bash
# HTTPS throughput of the service framework (8 parallel uploads, then downloads, of 1.7 MiB blocks,
# in batches that keep their connections from one batch to the next, as block transfers do),
# followed in the same run by a plain TLS ceiling
# on loopback: 8 parallel openssl s_server, each receiving (s_client) then serving (-WWW, curl)
# 20 blocks over one connection, with a P-256 certificate as the framework's.
# Extra arguments go to the benchmark program (e.g. --benchmark_filter=Tele).
set -euo pipefail
racine="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
construction="${OLVEX_BUILD_DIR:-$racine/build-bench}"

if [ ! -x "$construction/bench/bench_serveur_http" ]; then
  cmake -S "$racine" -B "$construction" -G Ninja -DCMAKE_BUILD_TYPE=Release -DOLVEX_BENCH=ON -DOLVEX_TESTS=OFF
fi
cmake --build "$construction" --target bench_serveur_http

echo "== olvex =="
"$construction/bench/bench_serveur_http" "$@"

temp="$(mktemp -d)"
serveurs=()
nettoyer() {
  for pid in "${serveurs[@]}"; do kill "$pid" 2>/dev/null || true; done
  rm -rf "$temp"
}
trap nettoyer EXIT

openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout "$temp/cle.pem" \
  -out "$temp/cert.pem" -days 1 -subj /CN=plafond 2>/dev/null
head -c 1782579 /dev/urandom > "$temp/bloc.bin"
for _ in $(seq 20); do cat "$temp/bloc.bin"; done > "$temp/blocs.bin"
volume=$(( 8 * $(stat -c %s "$temp/blocs.bin") ))

debit() {  # bytes, start, end -> MB/s
  awk -v o="$1" -v d="$2" -v f="$3" 'BEGIN { printf "%.1f MB/s\n", o / (f - d) / 1e6 }'
}

demarrer() {  # extra s_server options -> ports in $ports
  ports=()
  for i in $(seq 8); do
    port=$(( 20000 + RANDOM % 20000 ))
    # The TLS 1.3 suite the framework's servers choose, so that both sides pay the same cipher.
    (cd "$temp" && exec openssl s_server -quiet -accept "$port" -cert cert.pem -key cle.pem \
       -ciphersuites TLS_AES_128_GCM_SHA256 "$@" \
       < <(exec sleep 3600 2>/dev/null) > /dev/null 2>&1) &
    serveurs+=("$!")
    ports+=("$port")
  done
  # A fixed pause was too short on a loaded machine: wait until each one listens.
  for port in "${ports[@]}"; do
    for _ in $(seq 100); do
      ss -Hltn "sport = :$port" | grep -q . && break
      sleep 0.1
    done
  done
}

arreter() {
  for pid in "${serveurs[@]}"; do kill "$pid" 2>/dev/null || true; done
  serveurs=()
}

echo "== plafond TLS (openssl s_server), 8 connexions en parallèle =="
demarrer
debut=$(date +%s.%N)
clients=()
for port in "${ports[@]}"; do
  openssl s_client -quiet -no_ign_eof -connect "127.0.0.1:$port" < "$temp/blocs.bin" > /dev/null 2>&1 &
  clients+=("$!")
done
wait "${clients[@]}"
fin=$(date +%s.%N)
echo "envoi : $(debit "$volume" "$debut" "$fin")"
arreter

demarrer -WWW
debut=$(date +%s.%N)
clients=()
for port in "${ports[@]}"; do
  curl -sk -o /dev/null "https://127.0.0.1:$port/blocs.bin" &
  clients+=("$!")
done
wait "${clients[@]}"
fin=$(date +%s.%N)
echo "réception : $(debit "$volume" "$debut" "$fin")"
