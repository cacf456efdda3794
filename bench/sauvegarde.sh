#!/usr/bin/env bash
# Backup and restore throughput on a local grid, beside restic on the same data in the same run.
#
#   bench/sauvegarde.sh [--config huit|poste] [--reference DOSSIER]
#
# Builds olvex and olvex-sc in Release when needed (OLVEX_BUILD_DIR, default build-bench),
# generates the two data sets with ../shared/bench/gen_data.py once (OLVEX_BENCH_DONNEES,
# default /tmp/olvex-bench-donnees: "mixed", 1 GiB, and "small", 50,000 files), starts the
# central server and 8 storage targets on loopback (scripts/grille), then for each set: first
# backup, unchanged second backup, full restore (trees compared afterwards, outside the timing).
# The same three operations follow with restic (default settings) into a local repository; its
# password is OLVEX_BENCH_RESTIC_MDP, or a random one drawn for the run.
#
# --config (OLVEX_BENCH_CONFIG) chooses where the processes run: "huit" (default) puts the agent,
# the grid and restic on the same 8 cores (0-7); "poste", the user's machine, pins the agent and
# restic to 2 cores (0,1) and the grid to the 6 others (2-7). --reference (OLVEX_BENCH_REFERENCE)
# names a folder holding another `olvex`: the same three operations are made by it on the same
# grid right after Olvex's, and the ratios Olvex / reference are printed beside restic's (a
# before/after comparison that holds on a noisy machine). OLVEX_BENCH_SANS_RESTIC=1 leaves
# restic out.
#
# Printed per operation: wall time, agent CPU time (user + system), CPU time of the grid (central
# server and targets), MB/s of the set's bytes over wall time, peak RSS of the agent and of
# target 1 (its VmHWM, reset before each operation), the load average when it started; then the
# ratios; then the agent's CPU seconds per GiB in each first backup beside the sum of the work the
# formats require for a GiB (file digests, segment and block digests, Fernet encryption, the
# erasure code's parity, AES-128-GCM of the blocks sent over TLS), measured on the agent's cores
# in the same run with the same libraries (bench_effacement, `openssl speed`).
# Work files go to a temporary folder, removed at the end unless OLVEX_BENCH_GARDER=1.
# OLVEX_BENCH_JEUX restricts the sets (e.g. "mixed"). With OLVEX_BENCH_PERF=1 the first backup
# of each set is recorded by `perf record -g`, for the agent and for target 1, into the work
# folder (perf-agent-SET.data, perf-cible-SET.data; kept with OLVEX_BENCH_GARDER=1).
set -euo pipefail
racine="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
construction="${OLVEX_BUILD_DIR:-$racine/build-bench}"
donnees="${OLVEX_BENCH_DONNEES:-/tmp/olvex-bench-donnees}"
generateur="$racine/../shared/bench/gen_data.py"
jeux=(${OLVEX_BENCH_JEUX:-mixed small})
config="${OLVEX_BENCH_CONFIG:-huit}"
reference="${OLVEX_BENCH_REFERENCE:-}"
while [ $# -gt 0 ]; do
  case "$1" in
    --config) config="$2"; shift 2 ;;
    --reference) reference="$2"; shift 2 ;;
    *) echo "Option inconnue : $1 (--config huit|poste, --reference DOSSIER)" >&2; exit 2 ;;
  esac
done
case "$config" in
  huit) coeurs_agent=0-7; coeurs_grille=0-7 ;;
  poste) coeurs_agent=0,1; coeurs_grille=2-7 ;;
  *) echo "--config attend huit ou poste." >&2; exit 2 ;;
esac
[ "$(nproc --all)" -ge 8 ] || { echo "La configuration $config demande 8 cœurs." >&2; exit 1; }
avec_restic=1
[ "${OLVEX_BENCH_SANS_RESTIC:-0}" = 1 ] && avec_restic=0
if [ "$avec_restic" = 1 ]; then
  command -v restic >/dev/null || { echo "restic manque : apt-get install restic (ou OLVEX_BENCH_SANS_RESTIC=1)" >&2; exit 1; }
fi
if [ -n "$reference" ] && [ ! -x "$reference/olvex" ]; then
  echo "--reference : $reference/olvex introuvable." >&2
  exit 2
fi

source "$racine/bench/binaires_release.sh"
# The micro-benchmark of the formats' work, when the build folder can make it.
bench_effacement=""
if [ -f "$construction/CMakeCache.txt" ]; then
  if ! grep -q '^OLVEX_BENCH:BOOL=ON' "$construction/CMakeCache.txt"; then
    cmake -S "$racine" -B "$construction" -DOLVEX_BENCH=ON >/dev/null
  fi
  cmake --build "$construction" --target bench_effacement >/dev/null
  bench_effacement="$(find "$construction" -name bench_effacement -type f -perm -u+x | head -n 1)"
fi

if [ ! -f "$donnees/.complet" ]; then
  echo "== Génération des jeux de données dans $donnees"
  mkdir -p "$donnees"
  /usr/bin/python3 "$generateur" "$donnees"
  touch "$donnees/.complet"
fi

travail="$(mktemp -d /tmp/olvex-bench.XXXXXX)"
source "$racine/bench/grille_bench.sh"

echo "== Configuration $config : agent et restic sur les cœurs $coeurs_agent, grille sur $coeurs_grille"
echo "== Grille locale (8 cibles)"
taskset -c "$coeurs_grille" bash "$racine/scripts/grille" demarrer --dossier "$grille" --cibles 8 --bin "$construction" --detache >"$travail/grille.log"
export VORLANE_PREFIX="$grille/agent"
export VORLANE_CA_BUNDLE="$grille/sc/ac.pem"
olvex="$construction/olvex"
epingle=(taskset -c "$coeurs_agent")
pids_grille=$(awk '{ print $1 }' "$grille/pids")
pid_cible=$(awk '$2 == "cible-1" { print $1 }' "$grille/pids")

export RESTIC_REPOSITORY="$travail/restic"
export RESTIC_PASSWORD="${OLVEX_BENCH_RESTIC_MDP:-$(head -c 24 /dev/urandom | base64)}"
export RESTIC_CACHE_DIR="$travail/restic-cache"
if [ "$avec_restic" = 1 ]; then restic init >"$travail/restic-init.log"; fi

# CPU time (clock ticks) of the grid's processes.
cpu_grille() {
  local total=0 pid champs
  for pid in $pids_grille; do
    if [ -r "/proc/$pid/stat" ]; then
      champs=$(sed 's/^.*) //' "/proc/$pid/stat")
      total=$((total + $(echo "$champs" | awk '{ print $12 + $13 }')))
    fi
  done
  echo "$total"
}

octets_jeu() { find "$1" -type f -printf '%s\n' | awk '{ s += $1 } END { print s + 0 }'; }

# mesurer OUTIL OPERATION JEU COMMANDE...: runs the command under /usr/bin/time and appends one
# line to the results.
mesurer() {
  local outil="$1" operation="$2" jeu="$3"; shift 3
  local journal="$travail/$outil-$operation-$jeu.log" temps="$travail/temps"
  echo 5 >"/proc/$pid_cible/clear_refs"
  local cpu_avant charge
  cpu_avant=$(cpu_grille)
  charge=$(cut -d' ' -f1 /proc/loadavg)
  local profil=() pid_perf=""
  if [ "${OLVEX_BENCH_PERF:-0}" = 1 ] && [ "$outil-$operation" = olvex-premiere ]; then
    profil=(perf record -q -g -o "$travail/perf-agent-$jeu.data" --)
    perf record -q -g -p "$pid_cible" -o "$travail/perf-cible-$jeu.data" >/dev/null 2>&1 &
    pid_perf=$!
  fi
  if ! /usr/bin/time -f "%e %U %S %M" -o "$temps" "${profil[@]}" "$@" >"$journal" 2>&1; then
    echo "Échec de $outil $operation $jeu :" >&2
    tail -n 30 "$journal" >&2
    exit 1
  fi
  if [ -n "$pid_perf" ]; then
    kill -INT "$pid_perf"
    wait "$pid_perf" || true
  fi
  local cpu_grille_s rss_cible
  cpu_grille_s=$(awk -v a="$cpu_avant" -v b="$(cpu_grille)" -v t="$(getconf CLK_TCK)" 'BEGIN { printf "%.2f", (b - a) / t }')
  rss_cible=$(awk '/VmHWM/ { print $2 }' "/proc/$pid_cible/status")
  read -r mur utilisateur systeme rss_agent <"$temps"
  printf '%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\n' "$outil" "$operation" "$jeu" "$mur" "$utilisateur" "$systeme" \
    "$cpu_grille_s" "$rss_agent" "$rss_cible" "$(octets_jeu "$source")" "$charge" >>"$resultats"
  echo "   $outil $operation $jeu : ${mur} s"
}

comparer() {
  if ! diff -rq "$1" "$2" >"$travail/diff.log" 2>&1; then
    echo "Les arbres restaurés diffèrent ($1, $2) :" >&2
    head -n 20 "$travail/diff.log" >&2
    exit 1
  fi
}

# operations_olvex OUTIL BINAIRE JEU: the three operations by that agent, on a volume of its own.
operations_olvex() {
  local outil="$1" binaire="$2" jeu="$3"
  local volume="bench-$outil-$jeu"
  mesurer "$outil" premiere "$jeu" "${epingle[@]}" "$binaire" televersement --sourceSav "$source" --nomVolumeSav "$volume"
  mesurer "$outil" inchangee "$jeu" "${epingle[@]}" "$binaire" televersement --sourceSav "$source" --nomVolumeSav "$volume"
  mkdir -p "$travail/rest-$outil-$jeu"
  mesurer "$outil" restauration "$jeu" "${epingle[@]}" "$binaire" restauration --nomVolumeRest "$volume" \
    --sortieRest "$travail/rest-$outil-$jeu"
  comparer "$source" "$travail/rest-$outil-$jeu"
  rm -rf "$travail/rest-$outil-$jeu"
}

for jeu in "${jeux[@]}"; do
  source="$donnees/$jeu"
  echo "== $jeu ($(octets_jeu "$source") octets), lu une fois pour le cache de pages"
  tar -cf - -C "$source" . | cat >/dev/null

  operations_olvex olvex "$olvex" "$jeu"
  if [ -n "$reference" ]; then operations_olvex reference "$reference/olvex" "$jeu"; fi

  if [ "$avec_restic" = 1 ]; then
    mesurer restic premiere "$jeu" "${epingle[@]}" restic backup "$source"
    mesurer restic inchangee "$jeu" "${epingle[@]}" restic backup "$source"
    mesurer restic restauration "$jeu" "${epingle[@]}" restic restore latest --path "$source" --target "$travail/rest-restic-$jeu"
    comparer "$source" "$travail/rest-restic-$jeu$source"
    rm -rf "$travail/rest-restic-$jeu"
  fi
done

# The formats' work for one GiB, on the agent's cores: seconds per GiB of each part.
formats="$travail/formats.tsv"
: >"$formats"
if [ -n "$bench_effacement" ]; then
  echo "== Travail des formats (bench_effacement, openssl speed) sur les cœurs $coeurs_agent"
  "${epingle[@]}" "$bench_effacement" --benchmark_filter='BM_(FernetSeul|IsalEncodageBrut|CondensatDonneesSeul)$' \
    --benchmark_format=json >"$travail/formats.json" 2>/dev/null
  "${epingle[@]}" openssl speed -mr -seconds 2 -bytes 16384 -evp aes-128-gcm >"$travail/openssl.txt" 2>/dev/null
  /usr/bin/python3 - "$travail/formats.json" "$travail/openssl.txt" >"$formats" <<'FORMATS'
import json, sys
gio = float(1 << 30)
for b in json.load(open(sys.argv[1]))["benchmarks"]:
    print(f"{b['name']}\t{gio / float(b['bytes_per_second'])}")
for ligne in open(sys.argv[2]):
    # "+F:<n>:<cipher>:<bytes per second>"
    if ligne.startswith("+F:"):
        print(f"tls\t{gio / float(ligne.strip().split(':')[-1])}")
FORMATS
else
  echo "== Travail des formats non mesuré : $construction n'est pas un dossier de construction."
fi

/usr/bin/python3 - "$resultats" "$formats" "$config" <<'EOF'
import sys
lignes = [l.rstrip("\n").split("\t") for l in open(sys.argv[1], encoding="utf-8")]
formats = dict(l.rstrip("\n").split("\t") for l in open(sys.argv[2], encoding="utf-8") if l.strip())
mesures, cpu = {}, {}
print()
print(f"Configuration : {sys.argv[3]}")
print(f"{'outil':9} {'opération':13} {'jeu':6} {'mur s':>8} {'CPU agent s':>12} {'CPU grille s':>13} {'Mo/s':>8} "
      f"{'RSS agent Mio':>14} {'RSS cible Mio':>14} {'charge':>7}")
for outil, operation, jeu, mur, util, sys_, grille, rss_a, rss_c, octets, charge in lignes:
    mur = float(mur)
    mesures[(outil, operation, jeu)] = mur
    cpu[(outil, operation, jeu)] = (float(util) + float(sys_), int(octets))
    grille_txt = grille if outil != "restic" else "-"
    rss_c_txt = f"{int(rss_c) / 1024:.0f}" if outil != "restic" else "-"
    print(f"{outil:9} {operation:13} {jeu:6} {mur:8.2f} {float(util) + float(sys_):12.2f} {grille_txt:>13} "
          f"{int(octets) / 1e6 / max(mur, 1e-3):8.1f} {int(rss_a) / 1024:14.0f} {rss_c_txt:>14} {charge:>7}")
for autre in ("restic", "reference"):
    paires = [(o, j) for o in ("premiere", "inchangee", "restauration") for j in ("mixed", "small")
              if ("olvex", o, j) in mesures and (autre, o, j) in mesures]
    if not paires:
        continue
    print()
    print(f"Rapports de temps Olvex / {autre} :")
    for operation, jeu in paires:
        print(f"  {operation:13} {jeu:6} {mesures[('olvex', operation, jeu)] / mesures[(autre, operation, jeu)]:6.2f}")
parts = [formats.get(n) for n in ("BM_CondensatDonneesSeul", "BM_FernetSeul", "BM_IsalEncodageBrut", "tls")]
if None not in parts:
    # A GiB of files is digested once, cut into segments that are digested, encrypted and given
    # parity (5 data + 3 parity blocks by default); the 8/5 GiB of blocks are digested and sent
    # over TLS. Every digest is BLAKE2b.
    d, f, e, t = map(float, parts)
    facteur = 8 / 5
    somme = d + d + f + e + facteur * d + facteur * t
    print()
    print("CPU de l'agent par Gio en première sauvegarde, et somme du travail des formats par Gio :")
    print(f"  formats   {somme:6.2f} s/Gio (condensats des fichiers {d:.2f}, des segments {d:.2f}, des blocs "
          f"{facteur * d:.2f} ; Fernet {f:.2f} ; parité {e:.2f} ; TLS {facteur * t:.2f})")
    for outil in ("olvex", "reference"):
        for jeu in ("mixed", "small"):
            if (outil, "premiere", jeu) in cpu:
                secondes, octets = cpu[(outil, "premiere", jeu)]
                par_gio = secondes / (octets / float(1 << 30))
                print(f"  {outil:9} {par_gio:6.2f} s/Gio ({jeu}), {par_gio / somme:5.2f} × la somme")
EOF
