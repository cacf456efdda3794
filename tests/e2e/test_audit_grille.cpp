// Storage audits and automatic repair by the central server on a local grid (olvex-sc and ten
// storage targets, real processes; audits every two seconds, rounds run at once by `olvex-sc
// auditer` and `reparer`): damaged and deleted block files are found and rebuilt on distinct
// targets, restores use the new locations; a target away past the grace period has its blocks
// rebuilt elsewhere and its old copies deleted when it returns; a segment down to four healthy
// blocks is reported unrecoverable and left alone; a rebuilt block whose proof does not verify
// is never recorded; a target answering every challenge "succes" cannot hide a loss.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <map>
#include <set>

#include "commun/base_etat.hpp"
#include "commun/environnement.hpp"
#include "commun/role.hpp"
#include "crypto/condensat.hpp"
#include "crypto/registre_signatures.hpp"
#include "outils/grille_test.hpp"
#include "outils/magasin_grille_test.hpp"
#include "outils/outils_test.hpp"
#include "outils/processus_test.hpp"
#include "reseau/routes.hpp"
#include "reseau/serveur_generique.hpp"
#include "reseau/websocket_client.hpp"
#include "reseau/websocket_service.hpp"

namespace olvex {
namespace {

namespace fs = std::filesystem;
using test::attendreQue;

constexpr std::size_t kNbCibles = 10;

// The rows of a statement on the central server's store, as JSON objects.
Json requete(const test::GrilleTest& iGrille, const std::string& iSql, const Json& iParametres = Json::array()) {
    return test::requeteMagasinJson(iGrille.dossierSC(), iSql, iParametres);
}

// A change of the running server's store, as an operator's tool would make it.
void modifier(const test::GrilleTest& iGrille, const std::string& iSql) {
    test::modifierMagasin(iGrille.dossierSC(), iSql);
}

// `olvex-sc auditer` or `reparer`: the round's report. A repair round fails exactly when it left a
// lost block unrebuilt, after printing its report.
Json tour(const test::GrilleTest& iGrille, const std::string& iCommande) {
    const auto resultat = iGrille.sc({iCommande, "--json"});
    Json rapport;
    try {
        rapport = Codec::decoder(resultat.sortie);
    } catch (const std::exception&) {
        throw std::runtime_error(resultat.sortie + resultat.erreur);
    }
    const bool incomplet = iCommande == "reparer" &&
                           (rapport.value("reparations_echouees", 0) > 0 || !rapport.value("irrecuperables", Json::array()).empty());
    if ((resultat.statut != 0) != incomplet) throw std::runtime_error(resultat.sortie + resultat.erreur);
    if (incomplet && resultat.erreur.find("n'a pas reconstruit tous les blocs perdus") == std::string::npos)
        throw std::runtime_error(resultat.erreur);
    return rapport;
}

Json sante(const test::GrilleTest& iGrille) {
    const auto resultat = iGrille.sc({"sante", "--json"});
    if (resultat.statut != 0) throw std::runtime_error(resultat.sortie + resultat.erreur);
    return Codec::decoder(resultat.sortie);
}

Json santeVolume(const test::GrilleTest& iGrille, const std::string& iVolume) {
    const auto rapport = sante(iGrille);
    for (const auto& volume : rapport.at("volumes"))
        if (volume.at("nom_volume") == iVolume) return volume;
    throw std::runtime_error("volume absent du rapport : " + iVolume);
}

// Every segment has all its blocks healthy, none lost.
bool toutSain(const Json& iBilan) {
    std::int64_t sains = 0;
    for (const auto& [cle, nombre] : iBilan.at("sains").items())
        if (cle.substr(0, cle.find('/')) == cle.substr(cle.find('/') + 1)) sains += nombre.get<std::int64_t>();
    return iBilan.at("blocs_perdus") == 0 && sains == iBilan.at("segments").get<std::int64_t>();
}

std::string idCible(const test::GrilleTest& iGrille, std::size_t iIndice) {
    return Codec::decoder(test::lireFichier(iGrille.dossierCible(iIndice) / "cible.json")).at("idCible").get<std::string>();
}

// A block's file on a target's disk is named by the hexadecimal form of its identifier.
std::string nomFichier(const Json& iCondensat) { return CondensatDonnees.TxtVersNomFichier(iCondensat.get<std::string>()); }

std::map<std::string, fs::path> fichiersBlocs(const fs::path& iPrefixe) {
    std::map<std::string, fs::path> oFichiers;
    std::error_code erreur;
    for (fs::recursive_directory_iterator it(iPrefixe, erreur), fin; !erreur && it != fin; it.increment(erreur))
        if (it->path().parent_path().filename() == "Blocs" && it->is_regular_file(erreur))
            oFichiers[it->path().filename().string()] = it->path();
    return oFichiers;
}

using Copie = std::pair<std::string, std::int64_t>;

std::set<Copie> copies(const Json& iLignes) {
    std::set<Copie> oCopies;
    for (const auto& ligne : iLignes) oCopies.emplace(ligne.at("id_segment"), ligne.at("rang"));
    return oCopies;
}

// Each healthy recorded copy is on its target's disk, each segment on as many distinct targets as it has
// blocks, and no copy waits for deletion any more.
void verifierRepartition(const test::GrilleTest& iGrille, const std::map<std::string, std::size_t>& iIndices) {
    for (const auto& segment : requete(iGrille, "SELECT id_segment, COUNT(*) AS n, COUNT(DISTINCT id_cible) AS d "
                                                "FROM sc_bloc GROUP BY id_segment"))
        EXPECT_EQ(segment.at("n"), segment.at("d")) << segment;
    for (const auto& bloc : requete(iGrille, "SELECT condensat, id_cible FROM sc_bloc WHERE perte IS NULL")) {
        const auto disque = fichiersBlocs(iGrille.dossierCible(iIndices.at(bloc.at("id_cible"))));
        EXPECT_TRUE(disque.contains(nomFichier(bloc.at("condensat")))) << bloc;
    }
}

// A target that lies: connected to the server under a real target's identity (its process
// stopped), it answers every storage challenge "succes" without fetching anything, and announces
// the real target's address with no room, so that it receives no block.
class CibleMenteuse {
public:
    CibleMenteuse(const test::GrilleTest& iGrille, std::size_t iIndice, const std::string& iId,
                  const std::string& iAdresse, std::int64_t iPort)
        : mBase(mDossier / "menteuse.sqlite"),
          mServeur(iId, Role::cibleStockage, true, cheminVersRacine() / "Cible_Stockage", "0.0.0",
                   Configuration(defautsPConf()), mBase) {
        mServeur.services = {std::make_shared<Challenge>(mServeur, mChallenges),
                             std::make_shared<Infos>(mServeur, iAdresse, iPort), std::make_shared<Suppression>(mServeur)};
        mServeur.chargerGrammaires();
        BaseEtat base(iGrille.dossierCible(iIndice) / "vorlane.sqlite", false);
        ParametresClientWebsocket parametres;
        const auto url = iGrille.urlSC();
        parametres.url = "wss://" + url.substr(url.find("://") + 3) + "/ws";
        parametres.nomClient = iId;
        parametres.clePrivee = RegistreSignatures(base).accClePrivee(iId, Role::cibleStockage).value();
        parametres.autoritesPem = test::lireFichier(iGrille.dossierSC() / "ac.pem");
        mClient = std::make_unique<ClientWebsocket>(mServeur.accPoolTravail(), parametres, mServeur.services);
        if (!mClient->demarrer({}).get()) throw std::runtime_error("la cible menteuse n'a pas pu se connecter");
    }
    ~CibleMenteuse() { mClient->arreter(); }

    int challenges() const { return mChallenges; }

private:
    class Serveur : public ServeurGenerique {
    public:
        using ServeurGenerique::ServeurGenerique;
        std::vector<RegistreGrammairesOpt::EntreeGrammaire> genNomsGrammaires() const override {
            std::vector<RegistreGrammairesOpt::EntreeGrammaire> oNoms;
            for (const auto& service : services)
                for (auto& nomGrammaire : service->accToutesLesGrammaires()) oNoms.push_back(std::move(nomGrammaire));
            return oNoms;
        }
        std::vector<std::shared_ptr<InterfaceServiceWebSocket>> services;
    };
    class Challenge : public InterfaceServiceWebSocket {
    public:
        Challenge(ServeurGenerique& ioServeur, std::atomic<int>& ioCompte)
            : InterfaceServiceWebSocket(ioServeur, std::string(valeur(AccesServeurStockage::challengeStockage)),
                                        "schema_req_ws_challenge_stockage.json", {Role::authoriteStockage},
                                        std::monostate{}),
              mCompte(ioCompte) {}
        MessageWs executer(MessageWs iParams, const std::string&, const std::string&) override {
            ++mCompte;
            Json oIssues = Json::array();
            for (std::size_t i = 0; i < iParams.json.at("blocs").size(); ++i) oIssues.push_back("succes");
            return {std::move(oIssues), {}};
        }

    private:
        std::atomic<int>& mCompte;
    };
    class Infos : public InterfaceServiceWebSocket {
    public:
        Infos(ServeurGenerique& ioServeur, std::string iAdresse, std::int64_t iPort)
            : InterfaceServiceWebSocket(ioServeur, std::string(valeur(AccesServeurStockage::wsInfosPartage)),
                                        "schema_req_ws_infos_partage.json", {Role::authoriteStockage},
                                        std::monostate{}),
              mAdresse(std::move(iAdresse)), mPort(iPort) {}
        MessageWs executer(MessageWs, const std::string&, const std::string&) override {
            return {Json{{"adresse", mAdresse}, {"port_stockage", mPort}, {"espace_libre", 0}}, {}};
        }

    private:
        std::string mAdresse;
        std::int64_t mPort;
    };

    // Answers every deletion with a document that is not the deletion's answer.
    class Suppression : public InterfaceServiceWebSocket {
    public:
        explicit Suppression(ServeurGenerique& ioServeur)
            : InterfaceServiceWebSocket(ioServeur, std::string(valeur(AccesServeurStockage::wsSupprimerBlocs)),
                                        "schema_req_ws_supprimer_blocs.json", {Role::authoriteStockage},
                                        std::monostate{}) {}
        MessageWs executer(MessageWs, const std::string&, const std::string&) override { return {Json(), {}}; }
    };

    test::DossierTemp mDossier{"olvex-menteuse"};
    BaseEtat mBase;
    Serveur mServeur;
    std::atomic<int> mChallenges{0};
    std::unique_ptr<ClientWebsocket> mClient;
};

TEST(AuditGrille, PertesTrouveesReparationsVerifieesEtRestaurationApres) {
    test::initialiserDossiers();
    const std::map<std::string, std::string> reglages{{"OLVEX_SC_PERIODE_AUDIT", "2"},
                                                      {"OLVEX_SC_ECHANTILLON_AUDIT", "100000"},
                                                      {"OLVEX_SC_GRACE_DECONNEXION", "5"}};
    for (const auto& [nom, valeur] : reglages) ::setenv(nom.c_str(), valeur.c_str(), 1);
    test::GrilleTest grille(kNbCibles);
    for (const auto& [nom, _] : reglages) ::unsetenv(nom.c_str());
    test::DossierTemp temp;
    std::map<std::string, std::size_t> indices;
    for (std::size_t i = 0; i < kNbCibles; ++i) indices[idCible(grille, i)] = i;

    const fs::path source = temp / "source";
    fs::create_directories(source / "sous");
    test::ecrireFichier(source / "a.txt", "premier fichier");
    test::ecrireFichier(source / "sous" / "aleatoire.bin", test::octetsAleatoires(2500000, 23));
    const auto sauvegarde = grille.olvex(
        {"televersement", "--nomVolumeSav", "dossier", "--sourceSav", source.string(), "--tailleSegments", "1048576"});
    ASSERT_EQ(sauvegarde.statut, 0) << sauvegarde.sortie << sauvegarde.erreur;

    // The server's own rounds audit every copy, each by another target than its holder.
    attendreQue([&] {
        const auto bilan = sante(grille).at("total");
        return bilan.at("blocs_jamais_audites") == 0 && toutSain(bilan);
    }, "premier audit de tous les blocs");
    EXPECT_EQ(requete(grille, "SELECT COUNT(*) AS n FROM sc_bloc WHERE auditeur IS NULL OR auditeur = id_cible")[0]["n"], 0);
    EXPECT_GE(santeVolume(grille, "dossier").at("segments").get<int>(), 3);

    // The block files of one target deleted, and two blocks of another altered on its disk.
    const auto premier = requete(grille,
                                 "SELECT b.id_segment, b.rang, b.condensat, b.id_cible FROM sc_bloc b "
                                 "JOIN sc_binaire_segment bs ON bs.id_segment = b.id_segment "
                                 "JOIN sc_binaire bi ON bi.id = bs.id_binaire "
                                 "WHERE bi.categorie = 'principal' AND bs.rang = 0 ORDER BY b.rang");
    ASSERT_EQ(premier.size(), 8u);
    const auto segment = premier[0].at("id_segment").get<std::string>();
    const auto effacee = premier[0].at("id_cible").get<std::string>();
    const auto alteree = premier[1].at("id_cible").get<std::string>();
    auto attendues = copies(requete(grille, "SELECT id_segment, rang FROM sc_bloc WHERE id_cible = ?", Json{effacee}));
    for (const auto& [_, fichier] : fichiersBlocs(grille.dossierCible(indices.at(effacee)))) fs::remove(fichier);
    const auto aAlterer = requete(grille,
                                  "SELECT id_segment, rang, condensat FROM sc_bloc WHERE id_cible = ? "
                                  "ORDER BY id_segment = ? DESC, id_segment LIMIT 2",
                                  Json{alteree, segment});
    const auto disqueAltere = fichiersBlocs(grille.dossierCible(indices.at(alteree)));
    for (const auto& bloc : aAlterer) {
        const auto& chemin = disqueAltere.at(nomFichier(bloc.at("condensat")));
        std::fstream fichier(chemin, std::ios::in | std::ios::out | std::ios::binary);
        fichier.seekp(static_cast<std::streamoff>(fs::file_size(chemin) / 2));
        fichier.write("\xff\x00\xff\x00", 4);
        attendues.emplace(bloc.at("id_segment"), bloc.at("rang"));
    }

    // An audit round finds exactly those copies lost; a repair round rebuilds exactly those, each
    // segment again on eight distinct targets, and deletes the old copies.
    EXPECT_EQ(tour(grille, "auditer").at("pertes"), attendues.size());
    EXPECT_EQ(copies(requete(grille, "SELECT id_segment, rang FROM sc_bloc WHERE perte = 'compromis'")), attendues);
    EXPECT_EQ(sante(grille).at("total").at("blocs_perdus"), attendues.size());
    const auto reparation = tour(grille, "reparer");
    EXPECT_EQ(reparation.at("reparations_reussies"), attendues.size()) << reparation;
    EXPECT_EQ(reparation.at("reparations_echouees"), 0) << reparation;
    EXPECT_EQ(reparation.at("copies_en_attente"), 0) << reparation;
    EXPECT_EQ(copies(requete(grille, "SELECT id_segment, rang FROM sc_reparation WHERE reussie = 1")), attendues);
    const auto bilan = sante(grille).at("total");
    EXPECT_TRUE(toutSain(bilan)) << bilan;
    EXPECT_EQ(bilan.at("reparations_reussies"), attendues.size());
    EXPECT_EQ(bilan.at("reparations_echouees"), 0);
    verifierRepartition(grille, indices);
    const auto apres = fichiersBlocs(grille.dossierCible(indices.at(alteree)));
    for (const auto& bloc : aAlterer) EXPECT_FALSE(apres.contains(nomFichier(bloc.at("condensat"))));

    // Three other targets of that segment stopped: without the repair it would have three blocks.
    std::vector<std::size_t> arretees;
    for (std::size_t rang = 2; rang < 5; ++rang) arretees.push_back(indices.at(premier[rang].at("id_cible")));
    for (const auto i : arretees) grille.arreterCible(i);
    const fs::path destination = temp / "restauree";
    fs::create_directories(destination);
    const auto restauration = grille.olvex({"restauration", "--nomVolumeRest", "dossier", "--sortieRest",
                                            destination.string(), "--nbEssaisRest", "1"});
    ASSERT_EQ(restauration.statut, 0) << restauration.sortie << restauration.erreur;
    EXPECT_EQ(test::etatArbre(destination), test::etatArbre(source));
    for (const auto i : arretees) grille.relancerCible(i);

    // One target away past the grace period: its copies are rebuilt elsewhere, and deleted from
    // its disk when it returns; the account's blocks count once.
    const auto absente = premier[5].at("id_cible").get<std::string>();
    const auto octetsAvant = requete(grille, "SELECT SUM(taille) AS t, COUNT(*) AS n FROM sc_bloc")[0];
    const auto dAbsente = requete(grille, "SELECT condensat FROM sc_bloc WHERE id_cible = ?", Json{absente});
    ASSERT_FALSE(dAbsente.empty());
    grille.arreterCible(indices.at(absente));
    Json retour;
    attendreQue([&] {
        retour = tour(grille, "reparer");
        return requete(grille, "SELECT COUNT(*) AS n FROM sc_bloc WHERE id_cible = ?", Json{absente})[0]["n"] == 0;
    }, "réparation des blocs de la cible absente");
    EXPECT_EQ(retour.at("copies_en_attente"), dAbsente.size()) << retour;
    EXPECT_TRUE(toutSain(sante(grille).at("total")));
    grille.relancerCible(indices.at(absente));
    retour = tour(grille, "reparer");
    EXPECT_EQ(retour.at("copies_supprimees"), dAbsente.size()) << retour;
    EXPECT_EQ(retour.at("copies_en_attente"), 0) << retour;
    const auto disqueRevenu = fichiersBlocs(grille.dossierCible(indices.at(absente)));
    for (const auto& bloc : dAbsente) EXPECT_FALSE(disqueRevenu.contains(nomFichier(bloc.at("condensat"))));
    EXPECT_EQ(requete(grille, "SELECT SUM(taille) AS t, COUNT(*) AS n FROM sc_bloc")[0], octetsAvant);
    EXPECT_EQ(requete(grille, "SELECT COUNT(*) AS n FROM sc_allocation WHERE soldee = 0")[0]["n"], 0);
    verifierRepartition(grille, indices);

    // A segment of another volume down to four healthy blocks: reported, never rebuilt.
    test::ecrireFichier(temp / "fragile.txt", "quatre blocs ne suffisent pas");
    ASSERT_EQ(grille.olvex({"televersement", "--nomVolumeSav", "fragile", "--sourceSav", (temp / "fragile.txt").string()})
                  .statut,
              0);
    const auto fragile = requete(grille,
                                 "SELECT b.id_segment, b.rang, b.condensat, b.id_cible FROM sc_bloc b "
                                 "JOIN sc_binaire_segment bs ON bs.id_segment = b.id_segment "
                                 "JOIN sc_binaire bi ON bi.id = bs.id_binaire JOIN sc_volume v ON v.id = bi.id_volume "
                                 "WHERE v.nom = 'fragile' AND bi.categorie = 'principal' AND bs.rang = 0 "
                                 "ORDER BY b.rang");
    ASSERT_EQ(fragile.size(), 8u);
    for (std::size_t rang = 0; rang < 4; ++rang) {
        const auto disque = fichiersBlocs(grille.dossierCible(indices.at(fragile[rang].at("id_cible"))));
        fs::remove(disque.at(nomFichier(fragile[rang].at("condensat"))));
    }
    const auto segmentFragile = fragile[0].at("id_segment").get<std::string>();
    tour(grille, "auditer");
    EXPECT_EQ(santeVolume(grille, "fragile").at("irrecuperables"), 1);
    const auto irrecuperable = tour(grille, "reparer");
    ASSERT_EQ(irrecuperable.at("irrecuperables").size(), 1u) << irrecuperable;
    EXPECT_EQ(irrecuperable["irrecuperables"][0].at("id_segment"), segmentFragile);
    EXPECT_EQ(irrecuperable["irrecuperables"][0].at("sains"), 4);
    EXPECT_EQ(irrecuperable.at("reparations_reussies"), 0);
    EXPECT_EQ(requete(grille, "SELECT COUNT(*) AS n FROM sc_reparation WHERE id_segment = ?", Json{segmentFragile})[0]["n"], 0);
    EXPECT_EQ(requete(grille, "SELECT id_segment, rang, condensat, id_cible FROM sc_bloc WHERE id_segment = ? ORDER BY rang",
                      Json{segmentFragile}),
              fragile);
    EXPECT_TRUE(toutSain(santeVolume(grille, "dossier")));

    // The targets' certificates as the server knows them no longer match their keys: a rebuilt
    // block's proof fails, and the lost copy stays recorded as lost until a proof verifies.
    const auto victime = requete(grille, "SELECT condensat, id_cible FROM sc_bloc WHERE id_segment = ? AND rang = 6",
                                 Json{segment})[0];
    // Each target is given the certificate of the first other one.
    const auto partages = requete(grille, "SELECT id_agent, parametres_partage FROM sc_cible ORDER BY id_agent");
    auto certificat = [](const Json& iCible) {
        return iCible["parametres_partage"].is_string() ? Json::parse(iCible["parametres_partage"].get<std::string>())
                                                              .value("cert_cible", Json())
                                                        : Json();
    };
    for (const auto& cible : partages) {
        if (!cible["parametres_partage"].is_string()) continue;
        auto parametres = Json::parse(cible["parametres_partage"].get<std::string>());
        for (const auto& autre : partages)
            if (autre["id_agent"] != cible["id_agent"]) {
                parametres["cert_cible"] = certificat(autre);
                break;
            }
        requete(grille, "UPDATE sc_cible SET parametres_partage = ? WHERE id_agent = ?",
                Json{Codec::encoder(parametres), cible["id_agent"]});
    }
    fs::remove(fichiersBlocs(grille.dossierCible(indices.at(victime.at("id_cible")))).at(nomFichier(victime.at("condensat"))));
    tour(grille, "auditer");
    const auto refusee = tour(grille, "reparer");
    EXPECT_EQ(refusee.at("reparations_reussies"), 0) << refusee;
    ASSERT_EQ(refusee.at("echecs").size(), 1u) << refusee;
    EXPECT_EQ(refusee["echecs"][0].at("rang"), 6);
    EXPECT_NE(refusee["echecs"][0].at("exp").get<std::string>().find("signature-jeton-invalide"), std::string::npos)
        << refusee;
    EXPECT_EQ(requete(grille, "SELECT id_cible, perte FROM sc_bloc WHERE id_segment = ? AND rang = 6", Json{segment})[0],
              (Json{{"id_cible", victime.at("id_cible")}, {"perte", "compromis"}}));
    for (const auto& cible : partages)
        requete(grille, "UPDATE sc_cible SET parametres_partage = ? WHERE id_agent = ?",
                Json{cible["parametres_partage"], cible["id_agent"]});
    EXPECT_EQ(tour(grille, "reparer").at("reparations_reussies"), 1);
    EXPECT_TRUE(toutSain(santeVolume(grille, "dossier")));
    verifierRepartition(grille, indices);

    // A target answering every challenge "succes" cannot hide a loss: a holder never audits its
    // own copies, and a copy goes to another auditor than the last one, so a copy the liar
    // vouched for is found lost at the next round.
    const auto menteuse = premier[7].at("id_cible").get<std::string>();
    const auto detentrice = premier[6].at("id_cible").get<std::string>();
    const auto ecoute = requete(grille, "SELECT hote, port FROM sc_cible WHERE id_agent = ?", Json{menteuse})[0];
    grille.arreterCible(indices.at(menteuse));
    CibleMenteuse fausse(grille, indices.at(menteuse), menteuse, ecoute.at("hote"), ecoute.at("port"));
    attendreQue([&] {
        return requete(grille, "SELECT connectee FROM sc_cible WHERE id_agent = ?", Json{menteuse})[0]["connectee"] == 1;
    }, "connexion de la cible menteuse");
    const auto cachees = requete(grille, "SELECT id_segment, rang, condensat FROM sc_bloc WHERE id_cible = ?",
                                 Json{detentrice});
    ASSERT_FALSE(cachees.empty());
    for (const auto& [_, fichier] : fichiersBlocs(grille.dossierCible(indices.at(detentrice)))) fs::remove(fichier);
    std::size_t videes = 0;
    for (int essai = 0; essai < 20 && videes == 0; ++essai) {
        tour(grille, "auditer");
        // The copies the liar vouched for in this round.
        const auto couvertes = requete(grille,
                                       "SELECT COUNT(*) AS n FROM sc_bloc WHERE id_cible = ? AND auditeur = ? "
                                       "AND perte IS NULL",
                                       Json{detentrice, menteuse})[0]["n"].get<std::size_t>();
        tour(grille, "auditer");
        EXPECT_EQ(requete(grille, "SELECT COUNT(*) AS n FROM sc_bloc WHERE id_cible = ? AND perte IS NULL",
                          Json{detentrice})[0]["n"],
                  0);
        videes = couvertes;
        if (videes == 0) {
            // Every copy was found at the first round: lose them again, for the liar to have its turn.
            modifier(grille, "UPDATE sc_bloc SET perte = NULL, auditeur = NULL WHERE id_cible = '" + detentrice + "'");
        }
    }
    EXPECT_GT(videes, 0u) << "la cible menteuse n'a jamais été interrogée sur une copie perdue";
    EXPECT_GT(fausse.challenges(), 0);
    EXPECT_EQ(copies(requete(grille, "SELECT id_segment, rang FROM sc_bloc WHERE id_cible = ? AND perte = 'compromis'",
                             Json{detentrice})),
              copies(cachees));

    // A copy to delete from the liar, which answers the deletion with a malformed document: the
    // copy stays pending and the round goes on.
    const auto enAttente = [&](const char* iTable, const char* iCondensat) {
        return requete(grille, std::string("SELECT COUNT(*) AS n FROM ") + iTable + " WHERE id_cible = ? AND condensat = ?",
                       Json{menteuse, iCondensat})[0]["n"].get<std::int64_t>();
    };
    modifier(grille, "INSERT INTO sc_copie_remplacee (condensat, id_cible, depuis) VALUES ('copie-menteuse', '" +
                         menteuse + "', 0)");
    const auto malformee = tour(grille, "reparer");
    EXPECT_GE(malformee.at("copies_en_attente"), 1) << malformee;
    EXPECT_EQ(enAttente("sc_copie_remplacee", "copie-menteuse"), 1);

    // The same answer to the clean-up's deletion: the block stays pending, the round reports it.
    modifier(grille, "INSERT INTO sc_bloc_abandonne (condensat, id_cible, compte, taille, depuis) VALUES "
                     "('abandon-menteuse', '" + menteuse + "', 'compte', 1, 0)");
    const auto nettoyage = grille.sc({"nettoyer", "--json"});
    ASSERT_EQ(nettoyage.statut, 0) << nettoyage.sortie << nettoyage.erreur;
    EXPECT_NE(nettoyage.sortie.find(menteuse), std::string::npos) << nettoyage.sortie;
    EXPECT_EQ(enAttente("sc_bloc_abandonne", "abandon-menteuse"), 1);

    // The operator asking that target for a deletion is told its answer is malformed.
    const auto operateur = grille.sc({"agent", "supprimer-blocs", menteuse, "copie-menteuse"});
    EXPECT_NE(operateur.statut, 0);
    EXPECT_NE(operateur.erreur.find("Réponse mal formée de l'agent"), std::string::npos) << operateur.erreur;
}

}  // namespace
}  // namespace olvex
