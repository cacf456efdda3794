#!/usr/bin/python3
"""Writes the seed inputs of the fuzz targets from the real formats (run from anywhere, with the
Debian python3: it needs python3-jwt and python3-cryptography). The seeds are committed; run it
again only when a format changes."""
import base64
import hashlib
import io
import json
import os
import struct
import tarfile
import zlib

import jwt

ICI = os.path.dirname(os.path.abspath(__file__))

# The key of the token seeds. It signs fuzz inputs only; fuzz_jeton.cpp holds its public half.
CLE_JETONS = """-----BEGIN PRIVATE KEY-----
MIGHAgEAMBMGByqGSM49AgEGCCqGSM49AwEHBG0wawIBAQQgSFyzo98pySqXPzqR
uAqa1HP9f8Dvzt5LdSBPsN2kABmhRANCAARaR6m3Yf7Mw9YlKfv/YyB7mWKuoZKz
r/OzximEQzrXW1RIUmYM6dtQBQuG3VMhXhs3wVfIhVRALL9gXErHvS8v
-----END PRIVATE KEY-----
"""


def ecrire(cible, nom, octets):
    dossier = os.path.join(ICI, cible)
    os.makedirs(dossier, exist_ok=True)
    with open(os.path.join(dossier, nom), "wb") as f:
        f.write(octets if isinstance(octets, bytes) else octets.encode())


def compact(document):
    return json.dumps(document, ensure_ascii=False, separators=(", ", ": "))


def condensat(texte):
    return base64.urlsafe_b64encode(hashlib.blake2b(texte.encode(), digest_size=32).digest()).decode().rstrip("=")


# --- tar binaries -----------------------------------------------------------------------------
# 512-byte records keep the seeds small; the reader takes any record size.
tarfile.RECORDSIZE = 512


def archive(membres):
    flux = io.BytesIO()
    with tarfile.open(fileobj=flux, mode="w", format=tarfile.PAX_FORMAT) as tar:
        for membre in membres:
            infos = tarfile.TarInfo(membre["nom"])
            infos.type = membre.get("type", tarfile.REGTYPE)
            infos.mode = membre.get("mode", 0o644)
            infos.mtime = 1700000000
            infos.linkname = membre.get("lien", "")
            donnees = membre.get("donnees", b"")
            infos.size = len(donnees) if infos.type == tarfile.REGTYPE else 0
            tar.addfile(infos, io.BytesIO(donnees) if infos.type == tarfile.REGTYPE else None)
    return flux.getvalue()


ecrire("fuzz_tar_restauration", "dossier_et_fichiers", b"x" + archive([
    {"nom": "./", "type": tarfile.DIRTYPE, "mode": 0o755},
    {"nom": "./d", "type": tarfile.DIRTYPE, "mode": 0o500},
    {"nom": "./d/a.txt", "donnees": b"contenu de a\n"},
    {"nom": "./\u00e9t\u00e9/b.bin", "donnees": bytes(range(64)), "mode": 0o4755},
]))
ecrire("fuzz_tar_restauration", "membres_hostiles", b"x" + archive([
    {"nom": "../temoin", "donnees": b"remplace"},
    {"nom": "/tmp/absolu", "donnees": b"x"},
    {"nom": "d/../../dehors", "donnees": b"x"},
    {"nom": "lien", "type": tarfile.SYMTYPE, "lien": ".."},
    {"nom": "lien/temoin", "donnees": b"par le lien"},
    {"nom": "physique", "type": tarfile.LNKTYPE, "lien": "../temoin"},
    {"nom": "tube", "type": tarfile.FIFOTYPE},
    {"nom": "d/f", "donnees": b"1"},
    {"nom": "d/f/g", "donnees": b"un fichier sous un fichier"},
]))


def entree_carte(chemin, texte, ipr=0, ibin=0):
    return {"condensat": condensat(texte), "taille": len(texte), "chemin": chemin, "ipr": ipr, "ibin": ibin}


carte_increment = {
    "increment": 1,
    "introduits": [entree_carte("n/nouveau.txt", "nouveau", 1)],
    "conserves": [entree_carte("garde.txt", "garde")],
    "modifies": [{"chemin": "m.txt", "condensat_orig": condensat("avant"), "condensat_act": condensat("apres"),
                  "taille_orig": 5, "taille_act": 5, "ipr": 1, "ibin": 0}],
    "deplaces": [{"condensat": condensat("garde"), "taille": 5, "ipr": 0, "chemin_act": "ailleurs/garde.txt",
                  "chemin_orig": "garde.txt"},
                 {"condensat": condensat("x"), "taille": 1, "ipr": 0, "chemin_act": "../dehors",
                  "chemin_orig": "../temoin"}],
    "effaces": [entree_carte("../temoin", "x"), entree_carte("vieux.txt", "vieux")],
    "exclus": [],
    "en_erreur": [],
}
increment = compact(carte_increment).encode() + b"\n" + archive([
    {"nom": "n/nouveau.txt", "donnees": b"nouveau"},
    {"nom": "./m.txt", "donnees": b"apres"},
    {"nom": "../dehors", "donnees": b"x"},
])
ecrire("fuzz_tar_restauration", "increment", b"i" + increment)
carte_sans_verification = dict(carte_increment, effaces=[entree_carte("sous", "x")],
                               deplaces=[{"condensat": condensat("x"), "taille": 1, "ipr": 0,
                                          "chemin_act": "sous/dossier/plus/bas", "chemin_orig": "sous"}])
ecrire("fuzz_tar_restauration", "increment_sans_verification",
       b"j" + compact(carte_sans_verification).encode() + b"\n" + archive([{"nom": "m.txt", "donnees": b"apres"}]))

# --- backup maps and packed trees -------------------------------------------------------------
carte = dict(carte_increment)
carte["deplaces"] = carte["deplaces"][:1]
carte["exclus"] = [{"condensat": condensat("e"), "taille": 1, "chemin": "exclu.tmp"}]
carte["en_erreur"] = [{"chemin": "illisible"}]
carte["lien_delta"] = "delta"
ecrire("fuzz_carte", "carte_increment", "c" + compact(carte))
with open(os.path.join(ICI, "..", "..", "..", "ressources", "Commun", "Increment", "carte_vide.json")) as f:
    ecrire("fuzz_carte", "carte_vide", "c" + f.read())
arbre = {"n": {"nouveau.txt": 0}, "garde.txt": 0, "m.txt": 0, "ailleurs": {"garde.txt": 0}}
ecrire("fuzz_carte", "arbre", b"t" + base64.b64encode(zlib.compress(compact(arbre).encode(), 9)))

# --- resumption archives ----------------------------------------------------------------------
cle_uu = base64.urlsafe_b64encode(bytes(32)).decode()
binaire_chiffre = {"taille": 20480, "meta_chiffrement": {"NaCl.Box.Bin.Indirect": {"cles_uu": {cle_uu: "Y2xl"}}},
                   "segments": ["seg-1", "seg-2"],
                   "fichiers": [{"condensat": condensat("a"), "taille": 1, "chemin": "a"},
                                {"condensat": condensat("b"), "taille": 1, "chemin": "d/b", "meta": {"mode": 420}}]}
binaire_clair = {"taille": 10240, "meta_chiffrement": None,
                 "segments": [{"condensat": "A" * 23, "taille": 10240, "format_parite": "Zfec",
                               "format_chiffrement": None, "format_compression": "Gzip", "quantite_parite": 2,
                               "preuves_blocs": ["p"]}, {"id": "seg-3"}],
                 "fichiers": [{"condensat": condensat("a"), "taille": 1, "chemin": "a"}]}
lignes_binaires = "".join(json.dumps(b, separators=(",", ":")) + "\n" for b in (binaire_clair, binaire_chiffre))
ecrire("fuzz_archives_reprise", "binaires", "b" + lignes_binaires + "pas du json\n\r\n")
lignes_segments = [{"B" * 23: "seg-1"}, {"C" * 23: {"condensat": "C" * 23, "taille": 3}}, {"B" * 23: "seg-9"}]
ecrire("fuzz_archives_reprise", "segments",
       "s" + "".join(compact(l) + "\n" for l in lignes_segments) + compact(lignes_segments[0]) + "\r\n[1]\n")

# --- keyrings ---------------------------------------------------------------------------------
ligne = "Random32.RootKey " + base64.urlsafe_b64encode(bytes(range(32))).decode() + " 7.10.0 2027-01-02T09:00:00+01:00"
export = base64.urlsafe_b64encode(ligne.encode()).decode().rstrip("=")
ecrire("fuzz_trousseau", "ligne", "l" + ligne + "\r\nRandom32.RootKey autre 1.0.0 x\n")
ecrire("fuzz_trousseau", "ligne_fernet",
       "lCryptography.Fernet.Bin " + base64.urlsafe_b64encode(bytes(32)).decode() + " 1.2.3 2019-05-01T10:00:00")
ecrire("fuzz_trousseau", "export", "e" + export)
page = "<html><body><p>Trousseau</p><code>" + export + "</code><code id=\"cle_pub\">" + cle_uu + "</code></body></html>"
ecrire("fuzz_trousseau", "page", "h" + page)
ecrire("fuzz_trousseau", "requete_txt", "w" + compact({"type": "txt", "valeur": " " + export + "\n"}))
ecrire("fuzz_trousseau", "requete_html", "w" + compact({"type": "html", "valeur": page}))

# --- tokens -----------------------------------------------------------------------------------
revendications = {"iss": "sc", "role": "Authorite_Stockage", "aud": "cible-fuzz", "exp": 4102444800,
                  "iat": 1700000000, "sub": ["/stockage/bloc"], "prn": "agent-fuzz", "vers": "7.10.0"}
valide = jwt.encode(revendications, CLE_JETONS, algorithm="ES256")
ecrire("fuzz_jeton", "valide", valide)
# The same signature in another text: its last character's four low bits set.
ALPHABET = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"
ecrire("fuzz_jeton", "signature_non_canonique", valide[:-1] + ALPHABET[ALPHABET.index(valide[-1]) | 1])
ecrire("fuzz_jeton", "audiences", jwt.encode(dict(revendications, aud=["autre", "cible-fuzz"], exp=4102444800.5,
                                                  role="Cible_Stockage"), CLE_JETONS, algorithm="ES256"))
ecrire("fuzz_jeton", "expire", jwt.encode(dict(revendications, exp=1), CLE_JETONS, algorithm="ES256"))
ecrire("fuzz_jeton", "hs256", jwt.encode(revendications, "secret", algorithm="HS256"))
ecrire("fuzz_jeton", "sans_signature", jwt.encode(revendications, None, algorithm="none"))

# --- WebSocket frames (client to server: masked) ----------------------------------------------


def trame(opcode, charge, fin=True, masque=b"\x01\x02\x03\x04", longueur=None):
    longueur = len(charge) if longueur is None else longueur
    entete = bytes([(0x80 if fin else 0) | opcode])
    bit = 0x80 if masque else 0
    if longueur < 126:
        entete += bytes([bit | longueur])
    elif longueur < 65536:
        entete += bytes([bit | 126]) + struct.pack(">H", longueur)
    else:
        entete += bytes([bit | 127]) + struct.pack(">Q", longueur)
    if not masque:
        return entete + charge
    return entete + masque + bytes(o ^ masque[i % 4] for i, o in enumerate(charge))


requete = compact({"jsonrpc": "2.0", "method": "stockerBloc", "params": {"a": 1}, "id": "1"}).encode()
ecrire("fuzz_trames_ws", "texte", trame(1, requete) + trame(8, struct.pack(">H", 1000) + b"fin"))
ecrire("fuzz_trames_ws", "blobs", trame(2, requete, fin=False) + trame(9, b"ping") + trame(0, b"bloc", fin=False)
       + trame(0, b"", fin=True))
ecrire("fuzz_trames_ws", "trop_grand", trame(2, b"x" * 200, fin=False) + trame(0, b"y" * 9000))
ecrire("fuzz_trames_ws", "non_masquee", trame(1, requete, masque=None))
