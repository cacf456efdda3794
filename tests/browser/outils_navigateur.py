"""What the page tests share: olvex and olvex-sc as real processes, the browser opener handed to a
driven headless Chromium, and a screenshot of every page in the test's output folder."""
import json
import os
import re
import shutil
import signal
import socket
import sqlite3
import subprocess
import tempfile
import time
import unittest

from selenium import webdriver
from selenium.webdriver.chrome.service import Service
from selenium.webdriver.common.by import By
from selenium.webdriver.support import expected_conditions as EC
from selenium.webdriver.support.ui import WebDriverWait

BIN = os.environ.get("OLVEX_BIN", os.path.join(os.path.dirname(__file__), "..", "..", "build"))
OLVEX = os.path.join(BIN, "olvex")
OLVEX_SC = os.path.join(BIN, "olvex-sc")
RACINE_DEPOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
SITE_UT = "https://interface.vorlane.example/connexion"


def port_libre():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def attendre(condition, quoi, delai=60.0):
    fin = time.monotonic() + delai
    while time.monotonic() < fin:
        valeur = condition()
        if valeur:
            return valeur
        time.sleep(0.1)
    raise AssertionError("délai dépassé en attendant " + quoi)


class Dossier:
    """A temporary folder for one test class, with the opener script that records the addresses
    the program opens instead of starting a browser."""

    def __init__(self, nom):
        self.chemin = tempfile.mkdtemp(prefix="olvex-" + nom + "-")
        self.adresses = os.path.join(self.chemin, "adresses")
        self.ouvreur = os.path.join(self.chemin, "ouvreur.sh")
        with open(self.ouvreur, "w") as f:
            f.write("#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" + self.adresses + "'\n")
        os.chmod(self.ouvreur, 0o755)

    def adresses_ouvertes(self):
        if not os.path.exists(self.adresses):
            return []
        with open(self.adresses) as f:
            return [ligne.strip() for ligne in f if ligne.strip()]

    def attendre_adresse(self, deja_ouvertes):
        return attendre(lambda: self.adresses_ouvertes()[deja_ouvertes:] and self.adresses_ouvertes()[deja_ouvertes],
                        "l'ouverture d'une page")

    def nettoyer(self):
        shutil.rmtree(self.chemin, ignore_errors=True)


class ServeurCentral:
    """olvex-sc on a free loopback port, its data in the folder."""

    def __init__(self, dossier):
        self.dossier = dossier
        self.processus = None

    def admin(self, *arguments):
        resultat = subprocess.run([OLVEX_SC, "--dossier", self.dossier] + list(arguments), capture_output=True,
                                  text=True, timeout=120)
        if resultat.returncode != 0:
            raise AssertionError("olvex-sc " + " ".join(arguments) + " : " + resultat.stderr)
        return resultat.stdout

    def initialiser(self):
        self.admin("init", "--hote", "localhost", "--port", str(port_libre()))

    def demarrer(self):
        self.journal = open(os.path.join(self.dossier, "serveur.log"), "w")
        self.processus = subprocess.Popen([OLVEX_SC, "--dossier", self.dossier, "serveur"], stdout=self.journal,
                                          stderr=subprocess.STDOUT)
        attendre(lambda: os.path.exists(os.path.join(self.dossier, "serveur.json")), "le serveur central")

    def code(self, compte, *options):
        return self.admin("code-liaison", compte, *options).splitlines()[0]

    def arreter(self):
        if self.processus and self.processus.poll() is None:
            self.processus.send_signal(signal.SIGTERM)
            self.processus.wait(timeout=60)
        if self.processus:
            self.journal.close()


def environnement(prefixe, dossier, ac):
    env = dict(os.environ)
    env.update({"VORLANE_PREFIX": prefixe, "VORLANE_CA_BUNDLE": ac, "VORLANE_NAVIGATEUR": dossier.ouvreur,
                "VORLANE_SITE_UT_URL": SITE_UT,
                # Linking from the page installs the start-up unit: into the test's folder, never enabled.
                "XDG_CONFIG_HOME": os.path.join(prefixe, "config")})
    env.pop("XDG_RUNTIME_DIR", None)
    return env


def olvex(env, *arguments, entree=None):
    return subprocess.run([OLVEX] + list(arguments), env=env, capture_output=True, text=True, timeout=600,
                          input=entree)


def olvex_fond(env, journal, *arguments):
    return subprocess.Popen([OLVEX] + list(arguments), env=env, stdout=journal, stderr=subprocess.STDOUT)


def lire_cv(prefixe, cle):
    base = sqlite3.connect("file:" + os.path.join(prefixe, "vorlane.sqlite") + "?mode=ro", uri=True)
    try:
        ligne = base.execute("SELECT valeur FROM CleValeurTxt WHERE cle = ?", (cle,)).fetchone()
        return ligne[0] if ligne else None
    finally:
        base.close()


def cle_pub_page(chemin):
    with open(chemin, encoding="utf-8") as f:
        return re.search(r'<code id="cle_pub">([^<]*)</code>', f.read()).group(1).strip()


class TestNavigateur(unittest.TestCase):
    """One headless Chromium for the class; each test's screenshots go to its own folder."""

    @classmethod
    def setUpClass(cls):
        cls.telechargements = tempfile.mkdtemp(prefix="olvex-telechargements-")
        options = webdriver.ChromeOptions()
        options.binary_location = "/usr/bin/chromium"
        for argument in ("--headless=new", "--no-sandbox", "--disable-dev-shm-usage", "--disable-gpu",
                         "--window-size=1000,1200", "--lang=fr-FR"):
            options.add_argument(argument)
        options.add_experimental_option("prefs", {"download.default_directory": cls.telechargements,
                                                  "download.prompt_for_download": False})
        cls.pilote = webdriver.Chrome(service=Service("/usr/bin/chromedriver"), options=options)
        cls.pilote.execute_cdp_cmd("Page.setDownloadBehavior",
                                   {"behavior": "allow", "downloadPath": cls.telechargements})

    @classmethod
    def tearDownClass(cls):
        cls.pilote.quit()
        shutil.rmtree(cls.telechargements, ignore_errors=True)

    def setUp(self):
        racine = os.environ.get("OLVEX_SORTIE_TESTS", os.path.join(tempfile.gettempdir(), "olvex-navigateur"))
        self.sortie = os.path.join(racine, self.id().split(".")[-1])
        shutil.rmtree(self.sortie, ignore_errors=True)
        os.makedirs(self.sortie)

    def capture(self, nom):
        self.pilote.save_screenshot(os.path.join(self.sortie, nom + ".png"))

    def attendre_visible(self, identifiant, delai=60):
        return WebDriverWait(self.pilote, delai).until(EC.visibility_of_element_located((By.ID, identifiant)))

    def element(self, identifiant):
        return self.pilote.find_element(By.ID, identifiant)

    def choisir(self, nom, valeur):
        self.pilote.find_element(By.CSS_SELECTOR, 'input[name="%s"][value="%s"]' % (nom, valeur)).click()
