#!/usr/bin/env bash
# Backup and restore times on a local grid when storage targets fail: all targets up, one target
# frozen (SIGSTOP), three targets killed.
#
#   bench/pannes.sh
#
# Builds olvex and olvex-sc in Release when needed (OLVEX_BUILD_DIR, default build-bench), writes
# a data set of OLVEX_BENCH_PANNES_MIO MiB (default 200) of random files once into
# OLVEX_BENCH_DONNEES/pannes, starts the central server and 11 storage targets on loopback
# (three killed still leave the 8 targets a segment needs), then:
#   all up    backup of the set into volume "tous", restore of "tous";
#   1 frozen  target 1 stopped: backup into "figee", restore of "tous" (some of whose blocks are
#             on the frozen target), then target 1 resumed;
#   3 killed  targets 2, 3 and 4 killed: backup into "tuees", restore of "tous".
# Every restored tree is compared with the set, outside the timing. Printed: wall time of each
# operation and its difference with the all-up run. Work files go to a temporary folder, removed
# at the end unless OLVEX_BENCH_GARDER=1 (the agent's traces show which targets were found
# failed).
set -euo pipefail
racine="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
construction="${OLVEX_BUILD_DIR:-$racine/build-bench}"
donnees="${OLVEX_BENCH_DONNEES:-/tmp/olvex-bench-donnees}/pannes"
taille_mio="${OLVEX_BENCH_PANNES_MIO:-200}"
nb_cibles=11

source "$racine/bench/binaires_release.sh"

source "$racine/bench/jeu_aleatoire.sh"
jeu_aleatoire "$donnees" "$taille_mio" 27

travail="$(mktemp -d /tmp/olvex-bench-pannes.XXXXXX)"
# A frozen target must be resumed to stop.
avant_arret_grille() { [ -z "${pid_figee:-}" ] || kill -CONT "$pid_figee" 2>/dev/null; }
source "$racine/bench/grille_bench.sh"

echo "== Grille locale ($nb_cibles cibles)"
bash "$racine/scripts/grille" demarrer --dossier "$grille" --cibles "$nb_cibles" --bin "$construction" --detache \
  >"$travail/grille.log"
export VORLANE_PREFIX="$grille/agent"
export VORLANE_CA_BUNDLE="$grille/sc/ac.pem"
olvex="$construction/olvex"
pid_cible() { awk -v nom="cible-$1" '$2 == nom { print $1 }' "$grille/pids"; }

# mesurer SITUATION OPERATION COMMANDE...: times the command and appends one line to the results.
mesurer() {
  local situation="$1" operation="$2"; shift 2
  local journal="$travail/$situation-$operation.log" debut fin
  debut=$(date +%s.%N)
  if ! "$@" >"$journal" 2>&1; then
    echo "Échec de $operation ($situation) :" >&2
    tail -n 30 "$journal" >&2
    exit 1
  fi
  fin=$(date +%s.%N)
  local duree
  duree=$(awk -v a="$debut" -v b="$fin" 'BEGIN { printf "%.2f", b - a }')
  printf '%s\t%s\t%s\t%s\n' "$situation" "$operation" "$duree" "$(cut -d' ' -f1 /proc/loadavg)" >>"$resultats"
  echo "   $situation $operation : ${duree} s"
}

restaurer() {
  local situation="$1"
  local destination="$travail/rest-$situation"
  mkdir -p "$destination"
  mesurer "$situation" restauration "$olvex" restauration --nomVolumeRest tous --sortieRest "$destination"
  if ! diff -rq "$donnees" "$destination" -x '.complet-*' >"$travail/diff-$situation.log" 2>&1; then
    echo "L'arbre restauré diffère ($situation) :" >&2
    head -n 20 "$travail/diff-$situation.log" >&2
    exit 1
  fi
  rm -rf "$destination"
}

echo "== $(du -sm "$donnees" | cut -f1) Mio, lus une fois pour le cache de pages"
tar -cf - -C "$donnees" . | cat >/dev/null

mesurer toutes sauvegarde "$olvex" televersement --sourceSav "$donnees" --nomVolumeSav tous
restaurer toutes

pid_figee=$(pid_cible 1)
kill -STOP "$pid_figee"
mesurer figee sauvegarde "$olvex" televersement --sourceSav "$donnees" --nomVolumeSav figee
restaurer figee
kill -CONT "$pid_figee"
pid_figee=""

for i in 2 3 4; do
  pid=$(pid_cible "$i")
  kill -KILL "$pid"
  while kill -0 "$pid" 2>/dev/null; do sleep 0.1; done
done
mesurer tuees sauvegarde "$olvex" televersement --sourceSav "$donnees" --nomVolumeSav tuees
restaurer tuees

grep -h "est défaillante" "$grille/agent/logs/"*.log* 2>/dev/null | sed 's/^.*La cible/   La cible/' | sort | uniq -c \
  >"$travail/defaillantes.txt" || true

/usr/bin/python3 - "$resultats" "$travail/defaillantes.txt" <<'EOF'
import sys
lignes = [l.rstrip("\n").split("\t") for l in open(sys.argv[1], encoding="utf-8")]
reference = {op: float(d) for s, op, d, _ in lignes if s == "toutes"}
noms = {"toutes": "toutes les cibles", "figee": "1 cible figée", "tuees": "3 cibles tuées"}
print()
print(f"{'situation':20} {'opération':13} {'mur s':>8} {'écart s':>9} {'charge':>7}")
for situation, operation, duree, charge in lignes:
    ecart = float(duree) - reference[operation]
    print(f"{noms[situation]:20} {operation:13} {float(duree):8.2f} {ecart:+9.2f} {charge:>7}")
print()
print("Cibles retenues comme défaillantes (occurrences dans les traces de l'agent) :")
print(open(sys.argv[2], encoding="utf-8").read().rstrip() or "   aucune")
EOF
