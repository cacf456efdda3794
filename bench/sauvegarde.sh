#!/usr/bin/env bash
# Backup and restore throughput on a local grid, beside restic on the same data in the same run.
#
#   bench/sauvegarde.sh
#
# Builds olvex and olvex-sc in Release when needed (OLVEX_BUILD_DIR, default build-bench),
# generates the two data sets with ../shared/bench/gen_data.py once (OLVEX_BENCH_DONNEES,
# default /tmp/olvex-bench-donnees: "mixed", 1 GiB, and "small", 50,000 files), starts the
# central server and 8 storage targets on loopback (scripts/grille), then for each set: first
# backup, unchanged second backup, full restore (trees compared afterwards, outside the timing).
# The same three operations follow with restic (default settings) into a local repository; its
# password is OLVEX_BENCH_RESTIC_MDP, or a random one drawn for the run.
#
# Printed per operation: wall time, agent CPU time (user + system), CPU time of the grid (central
# server and targets), MB/s of the set's bytes over wall time, peak RSS of the agent and of
# target 1 (its VmHWM, reset before each operation); then the Olvex / restic wall-time ratios.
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

command -v restic >/dev/null || { echo "restic manque : apt-get install restic" >&2; exit 1; }

source "$racine/bench/binaires_release.sh"

if [ ! -f "$donnees/.complet" ]; then
  echo "== Génération des jeux de données dans $donnees"
  mkdir -p "$donnees"
  /usr/bin/python3 "$generateur" "$donnees"
  touch "$donnees/.complet"
fi

travail="$(mktemp -d /tmp/olvex-bench.XXXXXX)"
source "$racine/bench/grille_bench.sh"

echo "== Grille locale (8 cibles)"
bash "$racine/scripts/grille" demarrer --dossier "$grille" --cibles 8 --bin "$construction" --detache >"$travail/grille.log"
export VORLANE_PREFIX="$grille/agent"
export VORLANE_CA_BUNDLE="$grille/sc/ac.pem"
olvex="$construction/olvex"
pids_grille=$(awk '{ print $1 }' "$grille/pids")
pid_cible=$(awk '$2 == "cible-1" { print $1 }' "$grille/pids")

export RESTIC_REPOSITORY="$travail/restic"
export RESTIC_PASSWORD="${OLVEX_BENCH_RESTIC_MDP:-$(head -c 24 /dev/urandom | base64)}"
export RESTIC_CACHE_DIR="$travail/restic-cache"
restic init >"$travail/restic-init.log"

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

for jeu in "${jeux[@]}"; do
  source="$donnees/$jeu"
  echo "== $jeu ($(octets_jeu "$source") octets), lu une fois pour le cache de pages"
  tar -cf - -C "$source" . | cat >/dev/null

  mesurer olvex premiere "$jeu" "$olvex" televersement --sourceSav "$source" --nomVolumeSav "bench-$jeu"
  mesurer olvex inchangee "$jeu" "$olvex" televersement --sourceSav "$source" --nomVolumeSav "bench-$jeu"
  mkdir -p "$travail/rest-olvex-$jeu"
  mesurer olvex restauration "$jeu" "$olvex" restauration --nomVolumeRest "bench-$jeu" --sortieRest "$travail/rest-olvex-$jeu"
  comparer "$source" "$travail/rest-olvex-$jeu"
  rm -rf "$travail/rest-olvex-$jeu"

  mesurer restic premiere "$jeu" restic backup "$source"
  mesurer restic inchangee "$jeu" restic backup "$source"
  mesurer restic restauration "$jeu" restic restore latest --path "$source" --target "$travail/rest-restic-$jeu"
  comparer "$source" "$travail/rest-restic-$jeu$source"
  rm -rf "$travail/rest-restic-$jeu"
done

/usr/bin/python3 - "$resultats" <<'EOF'
import sys
lignes = [l.rstrip("\n").split("\t") for l in open(sys.argv[1], encoding="utf-8")]
mesures = {}
print()
print(f"{'outil':7} {'opération':13} {'jeu':6} {'mur s':>8} {'CPU agent s':>12} {'CPU grille s':>13} {'Mo/s':>8} "
      f"{'RSS agent Mio':>14} {'RSS cible Mio':>14} {'charge':>7}")
for outil, operation, jeu, mur, util, sys_, grille, rss_a, rss_c, octets, charge in lignes:
    mur = float(mur)
    mesures[(outil, operation, jeu)] = mur
    grille_txt = grille if outil == "olvex" else "-"
    rss_c_txt = f"{int(rss_c) / 1024:.0f}" if outil == "olvex" else "-"
    print(f"{outil:7} {operation:13} {jeu:6} {mur:8.2f} {float(util) + float(sys_):12.2f} {grille_txt:>13} "
          f"{int(octets) / 1e6 / max(mur, 1e-3):8.1f} {int(rss_a) / 1024:14.0f} {rss_c_txt:>14} {charge:>7}")
print()
print("Rapports de temps Olvex / restic :")
for operation in ("premiere", "inchangee", "restauration"):
    for jeu in ("mixed", "small"):
        if ("olvex", operation, jeu) in mesures and ("restic", operation, jeu) in mesures:
            r = mesures[("olvex", operation, jeu)] / mesures[("restic", operation, jeu)]
            print(f"  {operation:13} {jeu:6} {r:6.2f}")
EOF
