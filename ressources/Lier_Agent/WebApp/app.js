// The local pages of Olvex: linking this computer to an account, and handing the master keyring
// to a waiting restore. Every call goes to the local server that opened this page, with the
// secret it put in the page's address.
"use strict";

const SERVICES = {
  etapes: "/serveur_liaison/etapes_requises",
  lier: "/serveur_liaison/lier_agent",
  action: "/serveur_liaison/declencher_action_agent",
  cleMaster: "/serveur_cle_master/fournir_cle_master",
  echeance: "/serveur_local/echeance_serveur",
};
const BUDGET_ECHEANCE = 120;
const PERIODE_ECHEANCE_MS = 60000;

// The secret arrives in the fragment (never sent to a server); it is kept for this tab only and
// taken out of the address bar.
function lireSecret() {
  const fragment = new URLSearchParams(window.location.hash.replace(/^#/, ""));
  let secret = fragment.get("secret");
  if (secret) {
    sessionStorage.setItem("olvex-secret", secret);
    history.replaceState(null, "", window.location.pathname);
  } else {
    secret = sessionStorage.getItem("olvex-secret");
  }
  return secret || "";
}
const SECRET = lireSecret();

class ProblemeLocal extends Error {
  constructor(titre, detail) {
    super(titre);
    this.titre = titre;
    this.detail = detail || "";
  }
}

// POST with the request as the "Requete" part, as every client of the agent's servers sends it.
async function appeler(chemin, requete) {
  const corps = new FormData();
  if (requete !== undefined)
    corps.append("Requete", new Blob([JSON.stringify(requete)], { type: "application/json" }), "Requete");
  let reponse;
  try {
    reponse = await fetch(chemin, { method: "POST", headers: { "X-Olvex-Secret": SECRET }, body: corps });
  } catch (e) {
    throw new ProblemeLocal("Le programme Olvex ne répond plus.",
      "La fenêtre ou le service qui a ouvert cette page s'est peut-être arrêté.");
  }
  const type = reponse.headers.get("Content-type") || "";
  if (type.startsWith("application/problem+json")) {
    const probleme = await reponse.json().catch(() => ({}));
    throw new ProblemeLocal(probleme.title || "Erreur inattendue.", probleme.detail || "");
  }
  if (!reponse.ok) throw new ProblemeLocal("Erreur inattendue (" + reponse.status + ").");
  if (type.startsWith("application/json")) return reponse.json();
  return null;
}

function montrer(element, visible) { element.hidden = !visible; }
const $ = (id) => document.getElementById(id);

function afficherProbleme(zone, e) {
  zone.replaceChildren();
  const titre = document.createElement("strong");
  titre.textContent = e instanceof ProblemeLocal ? e.titre : "Erreur inattendue.";
  zone.append(titre);
  const detail = e instanceof ProblemeLocal ? e.detail : String(e);
  if (detail) {
    const p = document.createElement("span");
    p.textContent = detail;
    zone.append(p);
  }
  montrer(zone, true);
  zone.focus();
}

function lireFichier(fichier) {
  return new Promise((resoudre, rejeter) => {
    const lecteur = new FileReader();
    lecteur.onload = () => resoudre(String(lecteur.result));
    lecteur.onerror = () => rejeter(new ProblemeLocal("Le fichier n'a pas pu être lu."));
    lecteur.readAsText(fichier, "utf-8");
  });
}

function choixCoche(nom) {
  const coche = document.querySelector('input[name="' + nom + '"]:checked');
  return coche ? coche.value : "";
}

function suivreChoix(nom, zones) {
  const maj = () => {
    const choix = choixCoche(nom);
    for (const [valeur, zone] of Object.entries(zones)) montrer(zone, choix === valeur);
  };
  for (const radio of document.querySelectorAll('input[name="' + nom + '"]')) radio.addEventListener("change", maj);
  maj();
}

// ---- Linking ----

async function pageLiaison() {
  montrer($("vue-liaison"), true);
  let etapes;
  try {
    etapes = await appeler(SERVICES.etapes);
  } catch (e) {
    montrer($("chargement-etapes"), false);
    const zone = $("erreur-liaison");
    $("formulaire-liaison").hidden = false;
    for (const id of ["etape-jeton", "etape-trousseau", "bouton-lier"]) montrer($(id), false);
    afficherProbleme(zone, e);
    return;
  }
  montrer($("chargement-etapes"), false);
  montrer($("formulaire-liaison"), true);

  montrer($("etape-fda"), etapes.macos_fda.requise);
  $("bouton-fda").addEventListener("click", async () => {
    try {
      await appeler(SERVICES.action, { action: "macos_open_fda" });
    } catch (e) {
      afficherProbleme($("erreur-liaison"), e);
    }
  });

  montrer($("jeton-saisie"), etapes.jeton.requise);
  montrer($("jeton-autoconf"), !etapes.jeton.requise);

  // Keys already registered for the account: a new keyring would be refused.
  const cles = etapes.trousseau.meta.cles;
  const clesExistantes = cles && Array.isArray(cles.cles_ut) && cles.cles_ut.length > 0;
  montrer($("choix-generer"), !clesExistantes);
  montrer($("trousseau-existant"), !!clesExistantes);
  montrer($("trousseau-inconnu"), etapes.trousseau.requise && !cles);
  const defaut = etapes.trousseau.requise && clesExistantes ? "html" : "generer";
  document.querySelector('input[name="trousseau"][value="' + defaut + '"]').checked = true;
  suivreChoix("trousseau", { html: $("trousseau-html"), txt: $("trousseau-txt") });

  $("formulaire-liaison").addEventListener("submit", async (evenement) => {
    evenement.preventDefault();
    await lier(etapes);
  });
  (etapes.jeton.requise ? $("champ-jeton") : document.querySelector('input[name="trousseau"]:checked')).focus();
}

async function requeteLiaison(etapes) {
  const requete = { jeton: "" };
  if (etapes.jeton.requise) {
    requete.jeton = $("champ-jeton").value.trim();
    if (!requete.jeton) throw new ProblemeLocal("Le code de liaison est requis.", "Collez le code reçu dans le champ prévu.");
  }
  if (etapes.macos_fda.requise && !$("fda-accorde").checked)
    throw new ProblemeLocal("L'accès complet au disque est requis.", "Accordez-le dans les réglages, puis cochez la case.");
  const choix = choixCoche("trousseau");
  if (choix === "html") {
    const fichier = $("fichier-trousseau").files[0];
    if (!fichier) throw new ProblemeLocal("Aucune page de trousseau choisie.", "Choisissez le fichier HTML de votre trousseau.");
    requete.trousseau = { type: "html", valeur: await lireFichier(fichier) };
  } else if (choix === "txt") {
    const texte = $("texte-trousseau").value.trim();
    if (!texte) throw new ProblemeLocal("Le texte du trousseau est vide.", "Collez le texte de votre trousseau.");
    requete.trousseau = { type: "txt", valeur: texte };
  }
  return requete;
}

async function lier(etapes) {
  const bouton = $("bouton-lier");
  const statut = $("statut-liaison");
  montrer($("erreur-liaison"), false);
  let reponse;
  try {
    const requete = await requeteLiaison(etapes);
    bouton.disabled = true;
    statut.textContent = "Liaison en cours… Cela peut prendre quelques secondes.";
    reponse = await appeler(SERVICES.lier, requete);
  } catch (e) {
    bouton.disabled = false;
    statut.textContent = "";
    afficherProbleme($("erreur-liaison"), e);
    return;
  }
  statut.textContent = "";
  montrer($("formulaire-liaison"), false);
  montrer($("intro-liaison"), false);
  montrer($("succes-liaison"), true);
  $("resume-liaison").textContent = "L'appareil « " + reponse.nom_appareil + " » (identifiant " + reponse.id_agent +
    ") sauvegarde désormais pour votre compte.";
  const lienInterface = $("lien-interface");
  lienInterface.href = reponse.url_interface_utilisateur;
  if (reponse.trousseau) {
    montrer($("garder-trousseau"), true);
    const page = new Blob([reponse.trousseau], { type: "text/html" });
    $("lien-trousseau").href = URL.createObjectURL(page);
    // The user interface waits until the keyring is said to be safe.
    const garde = $("trousseau-garde");
    const majLien = () => {
      lienInterface.classList.toggle("desactive", !garde.checked);
      lienInterface.setAttribute("aria-disabled", String(!garde.checked));
      lienInterface.tabIndex = garde.checked ? 0 : -1;
    };
    garde.addEventListener("change", majLien);
    majLien();
  }
  $("titre-succes").focus();
}

// ---- Master-key recovery ----

async function pageMaster() {
  montrer($("vue-master"), true);
  suivreChoix("master", { html: $("master-html"), txt: $("master-txt") });
  let minuterie = null;
  const prolonger = async () => {
    try {
      await appeler(SERVICES.echeance, { budget_temps: BUDGET_ECHEANCE });
    } catch (e) {
      clearInterval(minuterie);
      afficherProbleme($("erreur-master"), e);
    }
  };
  // The restore waits as long as this page stays open.
  await prolonger();
  minuterie = setInterval(prolonger, PERIODE_ECHEANCE_MS);

  $("formulaire-master").addEventListener("submit", async (evenement) => {
    evenement.preventDefault();
    const bouton = $("bouton-master");
    montrer($("erreur-master"), false);
    try {
      const texte = await texteMaster();
      bouton.disabled = true;
      $("statut-master").textContent = "Envoi du trousseau master…";
      await appeler(SERVICES.cleMaster, { cle_prv: texte });
    } catch (e) {
      bouton.disabled = false;
      $("statut-master").textContent = "";
      afficherProbleme($("erreur-master"), e);
      return;
    }
    clearInterval(minuterie);
    $("statut-master").textContent = "";
    montrer($("formulaire-master"), false);
    montrer($("succes-master"), true);
    $("titre-succes-master").focus();
  });
  document.querySelector('input[name="master"]:checked').focus();
}

// The keyring text of a master page is its first <code> element without attributes; the other
// one holds the public key.
async function texteMaster() {
  if (choixCoche("master") === "txt") {
    const texte = $("texte-master").value.trim();
    if (!texte) throw new ProblemeLocal("Le texte du trousseau master est vide.", "Collez le texte du trousseau master.");
    return texte;
  }
  const fichier = $("fichier-master").files[0];
  if (!fichier) throw new ProblemeLocal("Aucune page choisie.", "Choisissez le fichier HTML du trousseau master.");
  const page = new DOMParser().parseFromString(await lireFichier(fichier), "text/html");
  const code = Array.from(page.querySelectorAll("code")).find((c) => c.attributes.length === 0);
  if (!code || !code.textContent.trim())
    throw new ProblemeLocal("Le trousseau est introuvable dans la page HTML.", "Choisissez la page du trousseau master.");
  return code.textContent.replace(/\s+/g, "");
}

document.addEventListener("DOMContentLoaded", () => {
  const route = window.location.pathname.replace(/\/+$/, "").split("/").pop();
  if (route === "restauration-master") pageMaster();
  else pageLiaison();
});
