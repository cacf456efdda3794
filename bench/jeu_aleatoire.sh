# Sourced by the grid benchmarks: jeu_aleatoire DOSSIER MIO GRAINE writes, once, MIO MiB of
# random files of mixed sizes in seven folders of DOSSIER (kept for later runs of the same size).
jeu_aleatoire() {
  local dossier="$1" mio="$2" graine="$3"
  [ -f "$dossier/.complet-$mio" ] && return 0
  echo "== Jeu de données de $mio Mio dans $dossier"
  rm -rf "$dossier"
  mkdir -p "$dossier"
  /usr/bin/python3 - "$dossier" "$mio" "$graine" <<'PY'
import os, random, sys
racine, mio, graine = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
alea = random.Random(graine)
reste, i = mio * 1048576, 0
while reste > 0:
    taille = min(reste, alea.choice([4096, 65536, 1048576, 5 * 1048576, 12 * 1048576]))
    dossier = os.path.join(racine, f"d{i % 7}")
    os.makedirs(dossier, exist_ok=True)
    with open(os.path.join(dossier, f"f{i:04}.bin"), "wb") as f:
        f.write(alea.randbytes(taille))
    reste -= taille
    i += 1
PY
  touch "$dossier/.complet-$mio"
}
