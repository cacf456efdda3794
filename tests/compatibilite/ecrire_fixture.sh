#!/bin/sh
# Writes the compatibility fixture of this build's formats into tests/compatibilite/<version>/.
# A fixture is written once, when a format changes, and committed; the fixtures of earlier
# versions stay beside it and every build must keep restoring all of them. Never rewrite one
# to make a test pass: a test that fails on an old fixture means old backups became unreadable.
#   usage: tests/compatibilite/ecrire_fixture.sh [build folder, default build]
set -eu
ici=$(cd "$(dirname "$0")" && pwd)
construction=${1:-build}
version=$(cat "$ici/../../ressources/Commun/Configurations/version.txt")
sortie="$ici/$version"
if [ -e "$sortie" ]; then
    echo "La fixture $sortie existe déjà : elle n'est jamais réécrite." >&2
    exit 1
fi
cmake --build "$construction" --target ecrire_fixture_compatibilite
OLVEX_FIXTURE_SORTIE="$sortie" "$construction/tests/ecrire_fixture_compatibilite"
# The allocator's folder holds nothing; the store recreates it.
rmdir "$sortie"/cibles/*/stockage/Allocateur
du -sh --apparent-size "$sortie"
