#!/usr/bin/env bash
# The central server under load: a grid of 64 storage targets and 16 user agents on loopback,
# every agent backing up its own random tree, all at once, then restoring it, all at once.
#
#   bench/charge.sh [--configuration MAGASIN[:SERVEURS]]...
#
# A configuration names the central server's store (sqlite, postgresql) and, after a colon, how
# many server processes front it (1 by default); several may be given (repeated or separated by
# commas) and run one after the other on the same data; the default is sqlite. Each is started
# by scripts/grille with the matching options (--magasin, --serveurs), and one that the script
# does not offer yet is refused before anything starts.
#
# Builds olvex and olvex-sc in Release when needed (OLVEX_BUILD_DIR, default build-bench) and
# writes once, into OLVEX_BENCH_DONNEES/charge (default /tmp/olvex-bench-donnees), one tree of
# OLVEX_BENCH_CHARGE_MIO MiB (default 16) of random files per agent. OLVEX_BENCH_CHARGE_CIBLES and
# OLVEX_BENCH_CHARGE_AGENTS change the grid's size. Every restored tree is compared with its
# source: a difference fails the run. Printed per configuration: wall times (grid start, the
# backups, the restores, slowest and median agent), CPU seconds and peak RSS of the central
# server's processes, the grid's total RSS, the allocation latency (p50, p99, max) per agent as
# the server timed its allocation service, the errors and warnings the server traced, and the
# load average sampled during the run.
set -euo pipefail
racine="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
construction="${OLVEX_BUILD_DIR:-$racine/build-bench}"
donnees="${OLVEX_BENCH_DONNEES:-/tmp/olvex-bench-donnees}/charge"
taille_mio="${OLVEX_BENCH_CHARGE_MIO:-16}"
nb_cibles="${OLVEX_BENCH_CHARGE_CIBLES:-64}"
nb_agents="${OLVEX_BENCH_CHARGE_AGENTS:-16}"

configurations=()
while [ $# -gt 0 ]; do
  case "$1" in
    --configuration)
      [ $# -ge 2 ] || { echo "--configuration attend une valeur (sqlite, postgresql, postgresql:2 …)." >&2; exit 2; }
      IFS=, read -r -a liste <<<"$2"
      configurations+=("${liste[@]}")
      shift 2 ;;
    -h|--help) sed -n '2,21p' "${BASH_SOURCE[0]}" | sed 's/^# \{0,1\}//' >&2; exit 2 ;;
    *) echo "Option inconnue : $1" >&2; exit 2 ;;
  esac
done
[ "${#configurations[@]}" -gt 0 ] || configurations=(sqlite)

# options_grille CONFIGURATION prints the scripts/grille options of a configuration.
options_grille() {
  local magasin="${1%%:*}" serveurs=1
  [[ "$1" == *:* ]] && serveurs="${1#*:}"
  case "$serveurs" in ''|0|*[!0-9]*) echo "Configuration $1 : le nombre de serveurs doit être un entier positif." >&2; return 2 ;; esac
  case "$magasin" in
    sqlite) ;;
    postgresql) printf '%s\n' --magasin postgresql ;;
    *) echo "Configuration $1 : magasin inconnu « $magasin » (sqlite ou postgresql)." >&2; return 2 ;;
  esac
  [ "$serveurs" = 1 ] || printf '%s\n' --serveurs "$serveurs"
}

# Every configuration is checked before the first starts: scripts/grille parses its options
# before doing anything, so that --help after them only tells whether it knows them.
for configuration in "${configurations[@]}"; do
  options_grille "$configuration" >/dev/null || exit 2
  mapfile -t options < <(options_grille "$configuration")
  [ "${#options[@]}" -gt 0 ] || continue
  reponse="$(bash "$racine/scripts/grille" demarrer "${options[@]}" --help 2>&1 || true)"
  if [[ "$reponse" == *"Option inconnue"* ]]; then
    echo "La configuration $configuration demande à scripts/grille les options ${options[*]}, qu'il ne connaît pas encore." >&2
    exit 2
  fi
done

source "$racine/bench/binaires_release.sh"
source "$racine/bench/jeu_aleatoire.sh"
for i in $(seq 1 "$nb_agents"); do jeu_aleatoire "$donnees/$i" "$taille_mio" $((400 + i)); done

travail="$(mktemp -d /tmp/olvex-bench-charge.XXXXXX)"
avant_arret_grille() { [ -z "${pid_charge:-}" ] || kill "$pid_charge" 2>/dev/null; }
source "$racine/bench/grille_bench.sh"
olvex="$construction/olvex"

# Reads the grid's processes from its pids file: "pid name" lines.
processus_grille() { cat "$grille/pids"; }

# Every 2 s while the agents run: the 1-minute load average and the grid's total RSS in MiB.
echantillonner() {
  while :; do
    printf '%s\t%s\n' "$(cut -d' ' -f1 /proc/loadavg)" "$(rss_grille)" >>"$1"
    sleep 2
  done
}

# The sum of the current RSS of the grid's processes, MiB.
rss_grille() {
  processus_grille | /usr/bin/python3 -c '
import sys
total = 0
for l in sys.stdin:
    try: total += int(next(x for x in open(f"/proc/{l.split()[0]}/status") if x.startswith("VmRSS")).split()[1])
    except (OSError, StopIteration): pass
print(total // 1024)'
}

# phase CONFIGURATION OPERATION: runs the operation for every agent at once; each agent's wall
# time goes to the results, a failure stops the run with the agent's output.
phase() {
  local configuration="$1" operation="$2" i pids=() debut fin
  debut=$(date +%s.%N)
  for i in $(seq 1 "$nb_agents"); do
    (
      prefixe="$(/usr/bin/python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))["agents"][int(sys.argv[2]) - 1])' "$grille/grille.json" "$i")"
      export VORLANE_PREFIX="$prefixe" VORLANE_CA_BUNDLE="$grille/sc/ac.pem"
      journal="$travail/$operation-$i.log"
      a=$(date +%s.%N)
      if [ "$operation" = sauvegarde ]; then
        "$olvex" televersement --sourceSav "$donnees/$i" --nomVolumeSav "charge-$i" >"$journal" 2>&1
      else
        mkdir -p "$travail/rest-$i"
        "$olvex" restauration --nomVolumeRest "charge-$i" --sortieRest "$travail/rest-$i" >"$journal" 2>&1
      fi
      b=$(date +%s.%N)
      printf '%s\t%s\t%s\t%s\n' "$configuration" "$operation" "$i" "$(awk -v a="$a" -v b="$b" 'BEGIN { printf "%.2f", b - a }')" \
        >>"$travail/agents.tsv"
    ) &
    pids+=("$!")
  done
  local echecs=0
  for i in $(seq 1 "$nb_agents"); do
    if ! wait "${pids[$((i - 1))]}"; then
      echo "Échec de $operation de l'agent $i ($configuration) :" >&2
      tail -n 20 "$travail/$operation-$i.log" >&2
      echecs=$((echecs + 1))
    fi
  done
  fin=$(date +%s.%N)
  [ "$echecs" -eq 0 ] || exit 1
  printf '%s\t%s\t%s\n' "$configuration" "$operation" "$(awk -v a="$debut" -v b="$fin" 'BEGIN { printf "%.2f", b - a }')" \
    >>"$travail/phases.tsv"
  echo "   $operation des $nb_agents agents : $(tail -n 1 "$travail/phases.tsv" | cut -f3) s"
}

# The figures of the grid's processes: CPU seconds and peak RSS of the central server's ones,
# the sum of the others' current and peak RSS.
mesurer_processus() {
  local configuration="$1"
  processus_grille | /usr/bin/python3 -c '
import os, sys
configuration = sys.argv[1]
tic = os.sysconf("SC_CLK_TCK")
serveurs, total, pic = [], 0, 0
for ligne in sys.stdin:
    pid, nom = ligne.split(maxsplit=1)
    nom = nom.strip()
    try:
        stat = open(f"/proc/{pid}/stat").read().rsplit(")", 1)[1].split()
        etat = dict(l.split(":", 1) for l in open(f"/proc/{pid}/status") if ":" in l)
    except OSError:
        continue
    rss = int(etat["VmRSS"].split()[0]) // 1024
    hwm = int(etat["VmHWM"].split()[0]) // 1024
    total += rss
    pic += hwm
    if nom.startswith("olvex-sc") or nom.startswith("postgres"):
        cpu = (int(stat[11]) + int(stat[12])) / tic
        if nom.startswith("postgres"):
            # The work is done by its backends: those it reaped, and those still serving.
            cpu += (int(stat[13]) + int(stat[14])) / tic
            for chemin in os.listdir("/proc"):
                if not chemin.isdigit(): continue
                try:
                    enfant = open(f"/proc/{chemin}/stat").read().rsplit(")", 1)[1].split()
                except OSError:
                    continue
                if enfant[1] == pid: cpu += (int(enfant[11]) + int(enfant[12])) / tic
        serveurs.append(f"{nom}\t{cpu:.1f}\t{hwm}")
for s in serveurs:
    print(f"{configuration}\tserveur\t{s}")
print(f"{configuration}\tgrille\t{total}\t{pic}")
' "$configuration" >>"$travail/processus.tsv"
}

# The server timed each call of its allocation service (PERF record "/metadonnees/obtenirCible :
# Fin. Temps Réel : S seconde(s)", on by default) and traced which agent it allocated for, under
# the same correlation identifier.
latences() {
  local configuration="$1"
  /usr/bin/python3 - "$configuration" "$grille" "$travail/echecs-allocation.tsv" >>"$travail/latences.tsv" <<'PY'
import glob, json, re, sys
configuration, grille, fichier_echecs = sys.argv[1], sys.argv[2], sys.argv[3]
document = json.load(open(grille + "/grille.json"))
indices = {json.load(open(p + "/cible.json"))["idCible"]: i + 1 for i, p in enumerate(document["agents"])}
duree, agent, echecs = {}, {}, 0
motif_duree = re.compile(r" - ([0-9a-f-]{36}) - serveur_generique:[^ ]* - /metadonnees/obtenirCible : Fin\. Temps Réel : ([0-9.e+-]+) seconde")
motif_agent = re.compile(r" - ([0-9a-f-]{36}) - allocation_sc:[^ ]* - Allocation \S+ de \d+ blocs pour l'agent (\S+) ")
motif_echec = re.compile(r" - ([0-9a-f-]{36}) - service_http:[^ ]* - Échec du service /metadonnees/obtenirCible")
journaux = [f for f in glob.glob(grille + "/sc*/**/olvex-sc*.log*", recursive=True) if "admin" not in f]
for fichier in journaux:
    for ligne in open(fichier, encoding="utf-8", errors="replace"):
        if (m := motif_duree.search(ligne)): duree[m[1]] = float(m[2])
        elif (m := motif_agent.search(ligne)): agent[m[1]] = m[2]
        elif motif_echec.search(ligne): echecs += 1
for correlation, d in duree.items():
    print(f"{configuration}\t{indices.get(agent.get(correlation), 0)}\t{d * 1000:.3f}")
with open(fichier_echecs, "a") as f:
    print(f"{configuration}\techecs\t{echecs}", file=f)
PY
}

# What the server traced at WARNING or above, by message with its variable parts removed.
anomalies() {
  local configuration="$1"
  cat "$grille"/sc*/traces/olvex-sc*.log* 2>/dev/null | grep -aE ' - (WARNING|ERROR|FATAL|CRITICAL) ' \
    | sed -E 's/^.* - (WARNING|ERROR|FATAL|CRITICAL) +- PID:[0-9]+ - [^ ]+ - [^ ]* - ([^ ]+) - /\1 \2 /' \
    | sed -E 's/[0-9a-f]{8}-[0-9a-f-]{27}/<id>/g; s/[0-9]+/N/g' | cut -c1-200 | sort | uniq -c | sort -rn | head -n 15 \
    | sed "s/^/$configuration\t/" >>"$travail/anomalies.tsv" || true
}

echo "== Données : $nb_agents arbres de $taille_mio Mio"
tar -cf - -C "$donnees" . | cat >/dev/null

for configuration in "${configurations[@]}"; do
  mapfile -t options < <(options_grille "$configuration")
  echo "== Configuration $configuration : grille de $nb_cibles cibles et $nb_agents agents"
  rm -rf "$grille"
  debut=$(date +%s.%N)
  if ! bash "$racine/scripts/grille" demarrer --dossier "$grille" --cibles "$nb_cibles" --agents "$nb_agents" \
      --bin "$construction" --detache "${options[@]}" >"$travail/grille-$configuration.log" 2>&1; then
    echo "La grille n'a pas démarré ($configuration) :" >&2
    tail -n 30 "$travail/grille-$configuration.log" >&2
    exit 1
  fi
  fin=$(date +%s.%N)
  printf '%s\tdemarrage\t%s\n' "$configuration" "$(awk -v a="$debut" -v b="$fin" 'BEGIN { printf "%.2f", b - a }')" \
    >>"$travail/phases.tsv"
  echo "   démarrage de la grille : $(tail -n 1 "$travail/phases.tsv" | cut -f3) s"
  printf '%s\t%s\n' "$configuration" "$(rss_grille)" >>"$travail/rss_demarrage.tsv"

  : >"$travail/charge-$configuration.txt"
  echantillonner "$travail/charge-$configuration.txt" &
  pid_charge=$!
  phase "$configuration" sauvegarde
  phase "$configuration" restauration
  kill "$pid_charge"; wait "$pid_charge" 2>/dev/null || true
  pid_charge=""

  for i in $(seq 1 "$nb_agents"); do
    if ! diff -r "$donnees/$i" "$travail/rest-$i" -x '.complet-*' >"$travail/diff-$i.log" 2>&1; then
      echo "L'arbre restauré de l'agent $i diffère ($configuration) :" >&2
      head -n 20 "$travail/diff-$i.log" >&2
      exit 1
    fi
    rm -rf "$travail/rest-$i"
  done
  echo "   $nb_agents arbres restaurés identiques"

  # One audit round of everything stored, with the grid still loaded by nothing else: a block
  # found compromised or lost is a wrong result of the run.
  debut=$(date +%s.%N)
  "$construction/olvex-sc" --dossier "$grille/sc" auditer --json >"$travail/audit-$configuration.json" 2>"$travail/audit-$configuration.err" \
    || { echo "L'audit a échoué ($configuration) :" >&2; tail -n 5 "$travail/audit-$configuration.err" >&2; exit 1; }
  fin=$(date +%s.%N)
  printf '%s\taudit\t%s\n' "$configuration" "$(awk -v a="$debut" -v b="$fin" 'BEGIN { printf "%.2f", b - a }')" >>"$travail/phases.tsv"
  if ! /usr/bin/python3 -c 'import json,sys; b=json.load(open(sys.argv[1])); sys.exit(1 if b["compromis"] or b["pertes"] else 0)' \
      "$travail/audit-$configuration.json"; then
    echo "L'audit trouve des blocs compromis ou perdus ($configuration) : $(cat "$travail/audit-$configuration.json")" >&2
    exit 1
  fi

  mesurer_processus "$configuration"
  latences "$configuration"
  anomalies "$configuration"
  printf '%s\t%s\n' "$configuration" "$(awk '{ s += $1; n++; if ($1 > m) m = $1; if ($2 > r) r = $2 } END { if (n) printf "%.1f\t%.1f\t%d", s / n, m, r; else printf "-\t-\t-" }' "$travail/charge-$configuration.txt")" \
    >>"$travail/charges.tsv"
  bash "$racine/scripts/grille" arreter --dossier "$grille" >/dev/null
  OLVEX_BENCH_GARDER="${OLVEX_BENCH_GARDER:-0}"
  [ "$OLVEX_BENCH_GARDER" = 1 ] && mv "$grille" "$travail/grille-$configuration" || rm -rf "$grille"
done

/usr/bin/python3 - "$travail" "$nb_agents" <<'PY'
import collections, json, os, statistics, sys
travail, nb = sys.argv[1], int(sys.argv[2])
def lignes(nom):
    chemin = os.path.join(travail, nom)
    return [l.rstrip("\n").split("\t") for l in open(chemin, encoding="utf-8")] if os.path.exists(chemin) else []
def centile(valeurs, q):
    v = sorted(valeurs)
    return v[min(len(v) - 1, max(0, round(q * (len(v) - 1))))] if v else float("nan")
phases = {(c, o): float(d) for c, o, d in lignes("phases.tsv")}
agents = collections.defaultdict(list)
for c, o, i, d in lignes("agents.tsv"): agents[(c, o)].append(float(d))
latences = collections.defaultdict(list)
for c, i, ms in lignes("latences.tsv"): latences[(c, int(i))].append(float(ms))
echecs = {c: n for c, _, n in lignes("echecs-allocation.tsv")}
charges = {c: (m, x, r) for c, m, x, r in lignes("charges.tsv")}
demarrage = {c: r for c, r in lignes("rss_demarrage.tsv")}
configurations = list(dict.fromkeys(c for c, _ in phases))
for c in configurations:
    charge = charges.get(c, ("-", "-", "-"))
    print(f"\n=== {c}   (charge moyenne / max pendant les agents : {charge[0]} / {charge[1]}, {os.cpu_count()} cœurs)")
    print(f"démarrage de la grille        {phases[(c, 'demarrage')]:8.2f} s")
    audit = json.load(open(os.path.join(travail, f"audit-{c}.json")))
    print(f"audit de tout le stockage       {phases[(c, 'audit')]:8.2f} s   {audit}")
    for o in ("sauvegarde", "restauration"):
        d = agents[(c, o)]
        print(f"{o:13} tous les agents {phases[(c, o)]:8.2f} s   agent médian {statistics.median(d):7.2f} s   le plus lent {max(d):7.2f} s")
    for l in lignes("processus.tsv"):
        if l[0] != c: continue
        if l[1] == "serveur":
            print(f"processus {l[2]:19} CPU {float(l[3]):8.1f} s   RSS max {int(l[4]):6} Mio")
        else:
            print(f"grille entière                RSS {demarrage.get(c, '-')} Mio démarrée, {charge[2]} Mio au plus pendant les agents, {int(l[2])} Mio à la fin")
            print(f"   (somme des pics de chaque processus : {int(l[3])} Mio ; chaque cible dérive sa clé au démarrage avec 256 Mio)")
    tous = [ms for (cc, i), v in latences.items() if cc == c for ms in v]
    print(f"allocation (obtenirCible, côté serveur) : {len(tous)} appels, {echecs.get(c, '0')} échecs; ms par agent :")
    print(f"   {'agent':>5} {'appels':>7} {'p50':>8} {'p99':>8} {'max':>8}")
    for i in sorted({i for (cc, i) in latences if cc == c}):
        v = latences[(c, i)]
        nom = str(i) if i else "?"
        print(f"   {nom:>5} {len(v):7} {centile(v, .5):8.2f} {centile(v, .99):8.2f} {max(v):8.2f}")
    if tous:
        print(f"   {'tous':>5} {len(tous):7} {centile(tous, .5):8.2f} {centile(tous, .99):8.2f} {max(tous):8.2f}")
    anomalies = [l for l in lignes("anomalies.tsv") if l[0] == c]
    print("traces WARNING et plus du serveur :" + ("" if anomalies else " aucune"))
    for l in anomalies: print("   " + l[1])
PY
