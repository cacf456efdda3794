# Sourced by the grid benchmarks once "$racine" and "$travail" are set: the grid lives in
# "$travail/grille" and is stopped at exit, the work folder kept when the run failed or when
# OLVEX_BENCH_GARDER=1. A script may define avant_arret_grille to run first (e.g. resume a
# stopped process).
grille="$travail/grille"
resultats="$travail/resultats.tsv"
nettoyer() {
  statut=$?
  if declare -F avant_arret_grille >/dev/null; then avant_arret_grille || true; fi
  bash "$racine/scripts/grille" arreter --dossier "$grille" >/dev/null 2>&1 || true
  if [ "${OLVEX_BENCH_GARDER:-0}" = 1 ] || [ $statut -ne 0 ]; then
    echo "Fichiers de travail gardés dans $travail"
  else
    rm -rf "$travail"
  fi
}
trap nettoyer EXIT
