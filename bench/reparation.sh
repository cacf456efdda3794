#!/usr/bin/env bash
# Repair throughput on a local grid: the block files of one target are deleted, an audit round
# finds them lost, and one repair round rebuilds them all on other targets.
#
#   bench/reparation.sh
#
# Builds olvex and olvex-sc in Release when needed (OLVEX_BUILD_DIR, default build-bench), writes
# OLVEX_BENCH_REPARATION_MIO MiB (default 400) of random files once into
# OLVEX_BENCH_DONNEES/reparation, starts the central server and 11 storage targets on loopback,
# backs the set up, deletes every block file of target 1 and runs `olvex-sc auditer`, then times
# `olvex-sc reparer` (OLVEX_SC_REPARATIONS_SIMULTANEES blocks at once, default 4). Printed: blocks
# rebuilt per second and MiB/s of rebuilt blocks; the TCP bytes the targets received per rebuilt
# block (their sockets sampled every 0.1 s with `ss`, the largest count of each socket kept: a
# connection shorter than that is missed, so a lower estimate) beside the lower bound of a rebuild
# (k blocks fetched + 1 stored) and what this rebuild moves by design (the n - 1 other blocks
# fetched + 1 stored); the TCP bytes through the central server's sockets during the round (its
# targets' connections live throughout: exact, each relayed byte counted on each socket of its
# path through the public port), which carry only control messages. A restore with target 1
# stopped checks the result, outside the timing.
set -euo pipefail
racine="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
construction="${OLVEX_BUILD_DIR:-$racine/build-bench}"
donnees="${OLVEX_BENCH_DONNEES:-/tmp/olvex-bench-donnees}/reparation"
taille_mio="${OLVEX_BENCH_REPARATION_MIO:-400}"
nb_cibles=11

source "$racine/bench/binaires_release.sh"

source "$racine/bench/jeu_aleatoire.sh"
jeu_aleatoire "$donnees" "$taille_mio" 31

travail="$(mktemp -d /tmp/olvex-bench-reparation.XXXXXX)"
source "$racine/bench/grille_bench.sh"

echo "== Grille locale ($nb_cibles cibles)"
# Rounds only on demand; every copy audited and every lost block rebuilt in one round.
OLVEX_SC_PERIODE_AUDIT=86400 OLVEX_SC_PERIODE_REPARATION=86400 OLVEX_SC_ECHANTILLON_AUDIT=10000000 \
  OLVEX_SC_REPARATIONS_PAR_TOUR=10000000 \
  bash "$racine/scripts/grille" demarrer --dossier "$grille" --cibles "$nb_cibles" --bin "$construction" --detache \
  >"$travail/grille.log"
export VORLANE_PREFIX="$grille/agent"
export VORLANE_CA_BUNDLE="$grille/sc/ac.pem"
olvex="$construction/olvex"
sc() { "$construction/olvex-sc" --dossier "$grille/sc" "$@"; }
pids_cibles() { awk '$2 ~ /^cible-/ { print $1 }' "$grille/pids"; }
pid_sc() { awk '$2 == "olvex-sc" { print $1 }' "$grille/pids"; }
# One snapshot of the TCP sockets of the grid's processes: "pid local peer bytes_received bytes_sent".
releve_sockets() {
  ss -tinpH 2>/dev/null | /usr/bin/python3 -c '
import re, sys
lignes = sys.stdin.read().split("\n")
for i, l in enumerate(lignes):
    p = re.search(r"pid=(\d+)", l)
    if not p or not l.startswith("ESTAB") or i + 1 >= len(lignes): continue
    champs = l.split()
    r = re.search(r"bytes_received:(\d+)", lignes[i + 1]); s = re.search(r"bytes_sent:(\d+)", lignes[i + 1])
    print(p.group(1), champs[3], champs[4], r.group(1) if r else 0, s.group(1) if s else 0)'
}

echo "== Sauvegarde de $(du -sm "$donnees" | cut -f1) Mio"
"$olvex" televersement --sourceSav "$donnees" --nomVolumeSav reparation >"$travail/sauvegarde.log" 2>&1

id_cible1=$(/usr/bin/python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))["idCible"])' "$grille/cibles/1/cible.json")
find "$grille/cibles/1" -path '*/Blocs/*' -type f -delete
sc auditer --json >"$travail/audit.json"

releve_sockets >"$travail/sockets-avant.txt"
( while :; do releve_sockets; sleep 0.1; done ) >"$travail/sockets-pendant.txt" &
releveur=$!
debut=$(date +%s.%N)
sc reparer --json >"$travail/reparation.json"
fin=$(date +%s.%N)
kill "$releveur"; wait "$releveur" 2>/dev/null || true
releve_sockets >"$travail/sockets-apres.txt"
charge=$(cut -d' ' -f1 /proc/loadavg)

/usr/bin/python3 - "$travail" "$grille/sc/olvex-sc.sqlite" "$debut" "$fin" "$(pid_sc)" "$charge" $(pids_cibles) <<'PY'
import json, sqlite3, sys
travail, base, debut, fin, pid_sc, charge = sys.argv[1:7]
pids_cibles = set(sys.argv[7:])
def releve(nom):
    oSockets = {}
    for l in open(f"{travail}/{nom}"):
        pid, local, pair, recus, envoyes = l.split()
        cle = (pid, local, pair)
        avant = oSockets.get(cle, (0, 0))
        oSockets[cle] = (max(avant[0], int(recus)), max(avant[1], int(envoyes)))
    return oSockets
avant, pendant, apres = releve("sockets-avant.txt"), releve("sockets-pendant.txt"), releve("sockets-apres.txt")
for cle, valeur in apres.items():
    pendant[cle] = tuple(max(a, b) for a, b in zip(pendant.get(cle, (0, 0)), valeur))
def delta(pids):
    total = 0
    for cle, (recus, envoyes) in pendant.items():
        if cle[0] not in pids: continue
        r0, e0 = avant.get(cle, (0, 0))
        total += recus - r0 + envoyes - e0
    return total
def recus(pids):
    return sum(r - avant.get(cle, (0, 0))[0] for cle, (r, _) in pendant.items() if cle[0] in pids)
audit = json.load(open(travail + "/audit.json"))
rapport = json.load(open(travail + "/reparation.json"))
b = sqlite3.connect("file:" + base + "?mode=ro", uri=True)
taille, n, parite = b.execute(
    "SELECT AVG(b.taille), COUNT(*) * 1.0 / COUNT(DISTINCT b.id_segment), AVG(s.quantite_parite) "
    "FROM sc_bloc b JOIN sc_segment s ON s.id = b.id_segment").fetchone()
k = n - parite
duree = float(fin) - float(debut)
repares = rapport["reparations_reussies"]
print()
print(f"blocs perdus (audit)          {audit['pertes']}")
print(f"blocs reconstruits            {repares} (échecs : {rapport['reparations_echouees']})")
print(f"durée du tour                 {duree:.2f} s   (charge {charge})")
print(f"débit                         {repares / duree:.1f} blocs/s, {repares * taille / duree / 1048576:.1f} Mio/s reconstruits")
print(f"taille moyenne d'un bloc      {taille / 1024:.0f} Kio ({n:.0f} blocs par segment, k = {k:.0f})")
if repares:
    print(f"reçu par les cibles           {recus(pids_cibles) / repares / taille:.2f} blocs par bloc reconstruit, au moins "
          f"(borne basse k + 1 = {k + 1:.0f}, conception n - 1 + 1 = {n:.0f})")
    print(f"serveur central               {delta({pid_sc}) / repares / 1024:.1f} Kio par bloc reconstruit sur ses sockets "
          f"(un bloc : {taille / 1024:.0f} Kio)")
PY

if [ "$(sc sante --json | /usr/bin/python3 -c 'import json,sys; print(json.load(sys.stdin)["total"]["blocs_perdus"])')" != 0 ]; then
  echo "Des blocs restent perdus après la réparation." >&2
  exit 1
fi
kill -TERM "$(awk '$2 == "cible-1" { print $1 }' "$grille/pids")"
destination="$travail/restauree"
mkdir -p "$destination"
"$olvex" restauration --nomVolumeRest reparation --sortieRest "$destination" >"$travail/restauration.log" 2>&1
diff -rq "$donnees" "$destination" -x '.complet-*' >/dev/null || { echo "L'arbre restauré diffère." >&2; exit 1; }
echo "Restauration sans la cible 1 identique."
