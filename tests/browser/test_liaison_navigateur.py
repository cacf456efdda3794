"""The linking page in a real headless Chromium, against a real olvex-sc: a code typed and a new
keyring downloaded; an auto-configuration file (no code asked) with an imported keyring page."""
import json
import os
import sys
import unittest
import urllib.parse

sys.path.insert(0, os.path.dirname(__file__))
from outils_navigateur import (SITE_UT, Dossier, ServeurCentral, TestNavigateur, attendre, environnement, olvex,
                               olvex_fond)


class LiaisonNavigateur(TestNavigateur):
    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.dossier = Dossier("liaison")
        cls.sc = ServeurCentral(os.path.join(cls.dossier.chemin, "sc"))
        cls.sc.initialiser()
        for compte in ("genere", "importe"):
            cls.sc.admin("creer-compte", compte, "--quota", "1000000")
        cls.sc.demarrer()
        cls.ac = os.path.join(cls.sc.dossier, "ac.pem")

    @classmethod
    def tearDownClass(cls):
        cls.sc.arreter()
        cls.dossier.nettoyer()
        super().tearDownClass()

    def env(self, nom):
        prefixe = os.path.join(self.dossier.chemin, nom)
        os.makedirs(prefixe, exist_ok=True)
        return prefixe, environnement(prefixe, self.dossier, self.ac)

    def ouvrir_page(self, processus, deja_ouvertes):
        adresse = self.dossier.attendre_adresse(deja_ouvertes)
        self.assertRegex(adresse, r"^http://localhost:\d+/console-vorlane/index\.html#secret=[0-9a-f]{64}$")
        self.pilote.get(adresse)
        self.attendre_visible("formulaire-liaison")
        # The secret leaves the address bar once the page has it.
        self.assertNotIn("secret", self.pilote.current_url)
        return adresse

    def lien_interface_attendu(self):
        with open(os.path.join(self.sc.dossier, "serveur.json")) as f:
            url_sc = json.load(f)["url"]
        return SITE_UT + "/?" + urllib.parse.urlencode({"urlIlot": url_sc})

    def test_code_saisi_et_trousseau_genere(self):
        prefixe, env = self.env("agent-genere")
        deja = len(self.dossier.adresses_ouvertes())
        # Never linked: the program without a command serves the linking page.
        with open(os.path.join(self.sortie, "olvex.log"), "w") as journal:
            processus = olvex_fond(env, journal)
            try:
                self.ouvrir_page(processus, deja)
                self.assertTrue(self.element("champ-jeton").is_displayed())
                self.assertFalse(self.element("jeton-autoconf").is_displayed())
                self.assertTrue(self.element("choix-generer").is_displayed())
                self.capture("1-liaison-code")

                # A wrong code is shown as the problem's title and detail; the page stays usable.
                self.element("champ-jeton").send_keys("pas-un-code")
                self.element("bouton-lier").click()
                erreur = self.attendre_visible("erreur-liaison")
                self.assertIn("Echec de la validation du jeton", erreur.text)
                self.capture("2-liaison-code-refuse")

                self.element("champ-jeton").clear()
                self.element("champ-jeton").send_keys(self.sc.code("genere"))
                self.choisir("trousseau", "generer")
                self.element("bouton-lier").click()
                self.attendre_visible("succes-liaison", 120)
                self.assertTrue(self.element("garder-trousseau").is_displayed())
                lien = self.element("lien-interface")
                self.assertEqual(lien.get_attribute("href"), self.lien_interface_attendu())
                self.assertEqual(lien.get_attribute("aria-disabled"), "true")
                self.capture("3-liaison-reussie")

                self.element("lien-trousseau").click()
                page = attendre(lambda: [n for n in os.listdir(self.telechargements)
                                         if n.endswith(".html") and not n.endswith(".crdownload")],
                                "le téléchargement du trousseau")
                self.element("trousseau-garde").click()
                self.assertEqual(lien.get_attribute("aria-disabled"), "false")
                self.assertEqual(processus.wait(timeout=60), 0)
            finally:
                if processus.poll() is None:
                    processus.kill()
        chemin_page = os.path.join(self.telechargements, page[0])
        with open(chemin_page, encoding="utf-8") as f:
            self.assertIn("<code>", f.read())

        volumes = olvex(env, "lister_volumes", "--json", "on")
        self.assertEqual(volumes.returncode, 0, volumes.stderr)
        self.assertEqual(json.loads(volumes.stdout), [])

        # Linked: the program without a command opens the user web interface.
        deja = len(self.dossier.adresses_ouvertes())
        self.assertEqual(olvex(env).returncode, 0)
        self.assertEqual(self.dossier.attendre_adresse(deja), self.lien_interface_attendu())

        # The downloaded page is the account's keyring: another agent imports it.
        _, env_autre = self.env("agent-genere-2")
        autre = olvex(env_autre, "lier_agent", "--jetonLiaison", self.sc.code("genere"), "--importerTrousseauHtml",
                      chemin_page, "--service", "off")
        self.assertEqual(autre.returncode, 0, autre.stderr)

    def test_autoconfiguration_et_page_importee(self):
        # The account's keyring, made by a first agent on the command line.
        _, env_premier = self.env("agent-importe-1")
        page = os.path.join(self.dossier.chemin, "trousseau-importe.html")
        premier = olvex(env_premier, "lier_agent", "--jetonLiaison", self.sc.code("importe"), "--genererTrousseau",
                        page, "--service", "off")
        self.assertEqual(premier.returncode, 0, premier.stderr)

        prefixe, env = self.env("agent-importe-2")
        autoconf = os.path.join(prefixe, "autoconf.json")
        self.sc.code("importe", "--autoconf", autoconf)
        deja = len(self.dossier.adresses_ouvertes())
        with open(os.path.join(self.sortie, "olvex.log"), "w") as journal:
            processus = olvex_fond(env, journal, "srv_liaison", "--autoLiaison", autoconf)
            try:
                self.ouvrir_page(processus, deja)
                # No code asked; the account already has a key: no new keyring offered.
                self.assertFalse(self.element("champ-jeton").is_displayed())
                self.assertTrue(self.element("jeton-autoconf").is_displayed())
                self.assertFalse(self.element("choix-generer").is_displayed())
                self.assertTrue(self.element("trousseau-existant").is_displayed())
                self.capture("1-liaison-autoconf")
                self.choisir("trousseau", "html")
                self.element("fichier-trousseau").send_keys(page)
                self.element("bouton-lier").click()
                self.attendre_visible("succes-liaison", 120)
                self.assertFalse(self.element("garder-trousseau").is_displayed())
                self.capture("2-liaison-autoconf-reussie")
                self.assertEqual(processus.wait(timeout=60), 0)
            finally:
                if processus.poll() is None:
                    processus.kill()
        volumes = olvex(env, "lister_volumes", "--json", "on")
        self.assertEqual(volumes.returncode, 0, volumes.stderr)
        self.assertEqual(json.loads(volumes.stdout), [])


if __name__ == "__main__":
    unittest.main()
