// Registering the storage target with Windows (scheduled task, start-up shortcut) and the shell
// calls under it, run against a fake Windows.
#include <gtest/gtest.h>

#include "commun/codec.hpp"
#include "commun/dossiers.hpp"
#include "commun/probleme.hpp"
#include "liaison/integration_demarrage.hpp"
#include "liaison/plateforme_windows.hpp"
#include "liaison/raccourci_windows.hpp"
#include "liaison/utf16.hpp"
#include "outils/outils_test.hpp"
#include "outils/plateforme_windows_factice.hpp"

namespace olvex {
namespace {

namespace fs = std::filesystem;
using Factice = test::PlateformeWindowsFactice;

// Runs the Windows start-up registration code against a fake system that records shell calls and
// waits, and hands back the answers a test queues in reponsesShell. Answers are consumed in call
// order, so a test fills the queue before calling the code, then reads appelsShell and attentes.
// The log channel defined here keeps the user messages in order, which lets the retry test tell
// the usual messages from the retry ones. Quoting and XML output are checked against Python as an
// independent reader, while text conversion and shortcuts are compared with fixed values.
class CanalMessages : public CanalLog {
public:
    void msg(std::string_view iLigne) override { messages.emplace_back(iLigne); }
    std::vector<std::string> messages;
};

const std::string kOutil(kOutilPlanificateurWindows);
// The last part is the machine name, so this value matches calls that pass "PC-1" and must change
// with them. It holds no space, which is why it appears unquoted in the expected parameters.
const std::string kTache = "Olvex\\Stockage\\LancementAuto-PC-1";

// iEssai is the number of the try about to start, not of the one that failed: the first refusal
// announces "(2/3)".
std::string messageNouvelEssai(int iEssai) {
    return "Nous n'avons pas pu enregistrer l'application au démarrage. Vous devez accepter la demande d'autorisation "
           "de Windows. Nouvel essai (" + std::to_string(iEssai) + "/3) dans 10 secondes.";
}

TEST(CommandeWindows, CitationLueCommeLeRuntimeC) {
    // The same arguments, quoted by Python's reading of the C runtime rules.
    const std::vector<std::string> arguments{"simple", "", "a b", "tab\tici", "guillemet\"dedans", "fin\\",
                                             "C:\\Program Files\\", "a\\\\\"b", "é à", "\\\\srv\\part"};
    std::string script = "import subprocess, sys, json\nprint(subprocess.list2cmdline(json.loads(sys.stdin.read())), end='')";
    // The arguments travel as JSON on standard input, so no command line quoting can alter them
    // before Python applies its own.
    const auto reference = test::python(script, {}, Json(arguments).dump());
    ASSERT_EQ(reference.statut, 0) << reference.erreur;
    EXPECT_EQ(ligneCommandeWindows(arguments), reference.sortie);
}

TEST(CommandeWindows, SudoEtSesTroisFormesDeParametres) {
    Factice windows;
    // No parameters, a ready-made string and a list are three distinct paths: the string must go
    // through untouched, while the list is quoted item by item, so "Olvex\Tâche 1" gains quotes
    // for its space and /TN does not.
    sudo("C:/outil.exe", {}, true, windows);
    sudo("C:/outil.exe", std::string("/a \"b c\""), false, windows);
    sudo("C:/outil.exe", std::vector<std::string>{"/TN", "Olvex\\Tâche 1"}, true, windows);
    ASSERT_EQ(windows.appelsShell.size(), 3u);
    EXPECT_EQ(windows.appelsShell[0].parametres, "");
    EXPECT_TRUE(windows.appelsShell[0].elevation);
    EXPECT_EQ(windows.appelsShell[1].parametres, "/a \"b c\"");
    EXPECT_FALSE(windows.appelsShell[1].elevation);
    EXPECT_EQ(windows.appelsShell[2].parametres, "/TN \"Olvex\\Tâche 1\"");
    // The shell's refusal reaches the caller as the system's error.
    windows.reponsesShell.push_back(Factice::Refus{});
    EXPECT_THROW(sudo("C:/outil.exe", {}, true, windows), std::system_error);
    // This system is not Windows: the real layer refuses every call.
    for (const auto& appel : std::vector<std::function<void()>>{
             [] { sudo("C:/outil.exe"); },
             [] { plateformeWindowsSysteme().lancerSansConsole({"C:/olvex.exe"}); },
             [] { plateformeWindowsSysteme().lancerRaccourci("C:/a.lnk"); }})
        EXPECT_TRUE(test::capturer<ErreurTraitement>(appel).correspondAuCode(CodeErreur::fonctionaliteNonSupporteeParLaPlateforme));
}

TEST(TacheWindows, EnregistreeEnUtf16ApresArretDeLAncienne) {
    test::initialiserDossiers();
    Factice windows;
    CanalMessages canal;
    // The folder holds both a space and an "&", so the definition is valid XML only if the path is
    // escaped.
    creerServiceWindows("C:/Users/A & B/ScriptsCibles/olvex.cmd", "PC-1", std::nullopt, canal, windows);

    // The order matters: the running task is ended, the new definition replaces it, then the task
    // is started. Elevation is asked for the creation alone, so the user sees a single Windows
    // prompt.
    ASSERT_EQ(windows.appelsShell.size(), 3u);
    EXPECT_EQ(windows.appelsShell[0].executable, kOutil);
    EXPECT_EQ(windows.appelsShell[0].parametres, "/End /TN " + kTache);
    EXPECT_FALSE(windows.appelsShell[0].elevation);
    const auto& creation = windows.appelsShell[1];
    // Only the start is compared because the path of the temporary definition follows /XML.
    EXPECT_TRUE(creation.parametres.starts_with("/Create /TN " + kTache + " /F /XML ")) << creation.parametres;
    EXPECT_TRUE(creation.elevation);
    EXPECT_EQ(windows.appelsShell[2].parametres, "/Run /TN " + kTache);
    EXPECT_FALSE(windows.appelsShell[2].elevation);
    // The temporary definition is gone once registered.
    EXPECT_FALSE(fs::exists(creation.parametres.substr(creation.parametres.find("/XML ") + 5)));

    // An independent XML reader takes the UTF-16 file as the scheduler does; the script's path,
    // with its "&", comes back whole.
    const auto lecture = test::python(
        "import sys, xml.etree.ElementTree as ET\n"
        "donnees = sys.stdin.buffer.read()\n"
        "assert donnees[:2] == b'\\xff\\xfe'\n"
        "ns = {'t': 'http://schemas.microsoft.com/windows/2004/02/mit/task'}\n"
        "racine = ET.fromstring(donnees)\n"
        "print(racine.find('t:Actions/t:Exec/t:Command', ns).text)\n"
        "print(racine.find('t:Actions/t:Exec/t:WorkingDirectory', ns).text)\n"
        "print(len(racine.find('t:Triggers', ns)))",
        {}, creation.xml);
    ASSERT_EQ(lecture.statut, 0) << lecture.erreur;
    // The three lines are the command, its working folder and the number of triggers. The file
    // name is joined with a backslash even though the folder was given with forward slashes.
    EXPECT_EQ(lecture.sortie, "C:/Users/A & B/ScriptsCibles\\olvex.cmd\nC:/Users/A & B/ScriptsCibles\n2\n");
    // The declaration is searched for as UTF-16 bytes, since an ASCII search would miss it in a
    // file where each of these letters takes two bytes.
    EXPECT_NE(creation.xml.find(octetsUtf16Le(u"encoding=\"UTF-16\"", false)), std::string::npos);

    // Four messages is the count without a retry; the next test skips that many to reach the retry
    // messages.
    ASSERT_EQ(canal.messages.size(), 4u);
    EXPECT_EQ(canal.messages.front(), "Olvex va maintenant planifier la tâche via le planificateur de tâches Windows.");
    EXPECT_TRUE(windows.attentes.empty());
}

TEST(TacheWindows, TroisDemandesDElevation) {
    test::initialiserDossiers();
    struct Cas {
        std::vector<Factice::ReponseShell> reponsesCreation;
        std::size_t attentes;
        std::optional<CodeErreur> erreur;
    };
    // Two refusals then a 0 succeed on the third try after two waits. Three refusals give up, also
    // after two waits, since nothing follows the last one. A refusal then exit code 1 stops at the
    // second try: a command that ran and failed is not tried again, unlike a refused elevation.
    const std::vector<Cas> cas{
        {{Factice::Refus{}, Factice::Refus{}, 0}, 2, std::nullopt},
        {{Factice::Refus{}, Factice::Refus{}, Factice::Refus{}}, 2, CodeErreur::planEchecElevationAdministrateur},
        {{Factice::Refus{}, 1}, 1, CodeErreur::planEchecCreationSauvegarde},
    };
    for (const auto& c : cas) {
        Factice windows;
        // Without this answer the /End call would consume the first refusal meant for the
        // creation.
        windows.reponsesShell.push_back(0);  // the end of the running task
        for (const auto& r : c.reponsesCreation) windows.reponsesShell.push_back(r);
        CanalMessages canal;
        std::optional<ErreurTraitement> erreur;
        try {
            creerServiceWindows("C:/S/olvex.cmd", "PC-1", std::nullopt, canal, windows);
        } catch (const ErreurTraitement& e) {
            erreur = e;
        }
        EXPECT_EQ(windows.attentes, std::vector<std::chrono::seconds>(c.attentes, std::chrono::seconds(10)));
        // The usual messages come before the first retry, so what lies past the fourth must be
        // exactly the retry messages.
        std::vector<std::string> nouveauxEssais(canal.messages.begin() + 4, canal.messages.end());
        std::vector<std::string> attendus;
        // The first wait, k = 0, announces try 2.
        for (std::size_t k = 0; k < c.attentes; ++k) attendus.push_back(messageNouvelEssai(static_cast<int>(k) + 2));
        EXPECT_EQ(nouveauxEssais, attendus);
        // A failed registration must leave /Create as the last call, since starting the task would
        // run an absent or outdated definition.
        const bool lancee = windows.appelsShell.back().parametres.starts_with("/Run");
        if (!c.erreur) {
            EXPECT_FALSE(erreur.has_value());
            EXPECT_TRUE(lancee);
            continue;
        }
        ASSERT_TRUE(erreur.has_value());
        EXPECT_TRUE(erreur->correspondAuCode(*c.erreur)) << erreur->versJson();
        EXPECT_FALSE(lancee);
        // The two failures carry different details: a refusal keeps the exception, a failed
        // command keeps its exit code and the tool's path.
        if (*c.erreur == CodeErreur::planEchecElevationAdministrateur) {
            EXPECT_EQ(erreur->accTitre(), "Impossible d'obtenir les droits administrateur");
            EXPECT_TRUE(erreur->accPubliques().contains("exception"));
        } else {
            EXPECT_EQ(erreur->accPubliques()["code_retour"], 1);
            EXPECT_EQ(erreur->accPubliques()["executable"], kOutil);
        }
    }
}

TEST(TacheWindows, XmlEnUtf16AvecMarqueDOrdre) {
    // The ten bytes are the mark FF FE, two for "a", two for "é" and four for U+1D11E, split into
    // the surrogates D834 and DD1E and stored low byte first. The length is explicit because the
    // literal holds zero bytes, and the literal is cut before "a" because that letter would be
    // read as another hexadecimal digit.
    EXPECT_EQ(xmlEnUtf16("a\xC3\xA9\xF0\x9D\x84\x9E"), std::string("\xFF\xFE" "a\0\xE9\0\x34\xD8\x1E\xDD", 10));
    EXPECT_EQ(depuisUtf16(versUtf16("Données 𝄞")), "Données 𝄞");
    // In order: a sequence cut short, an overlong form, an encoded surrogate, and a byte that
    // UTF-8 does not use.
    for (const auto* invalide : {"\xC3", "\xC0\x80", "\xED\xA0\x80", "\xFF"})
        EXPECT_THROW(versUtf16(invalide), ErreurEntree) << invalide;
    // The "&" must be replaced before the others, or "&lt;" would turn into "&amp;lt;".
    EXPECT_EQ(echapperBalisage("a&b<c>\"d'"), "a&amp;b&lt;c&gt;&quot;d&#39;");
    // What a process wrote is kept where it is UTF-8, marked where it is not.
    EXPECT_EQ(utf8Lisible("été \xE9t\xC3 \xF0\x9D\x84\x9E"), "été \xEF\xBF\xBDt\xEF\xBF\xBD 𝄞");
}

TEST(RaccourciDemarrage, VersLExecutableDuRaccourciConsole) {
    test::DossierTemp dossier;
    const auto console = dossier / "Liens" / "InstallationOlvexConsole.lnk";
    fs::create_directories(console.parent_path());
    fs::create_directories(dossier / "Startup");
    creerRaccourci("C:/Program Files/Vorlane/olvex.exe", console);
    Factice windows;
    // The target is read out of the console shortcut and written into a new one in the start-up
    // folder, so the console shortcut has to exist first.
    const auto raccourci = configurerRaccourciPourDemarrage(console, dossier / "Startup", windows);
    EXPECT_EQ(raccourci, (dossier / "Startup" / "Vorlane Cloud.lnk").generic_string());
    const auto lu = decoderRaccourci(test::lireFichier(raccourci));
    EXPECT_EQ(lu.cible, "C:\\Program Files\\Vorlane\\olvex.exe");
    EXPECT_EQ(lu.arguments, "--silencieux on lanceur");
    EXPECT_EQ(lu.styleFenetre, 0u);
    // Replaced, not appended to, when made again.
    creerRaccourci("C:/Olvex-2/olvex.exe", console);
    configurerRaccourciPourDemarrage(console, dossier / "Startup", windows);
    EXPECT_EQ(extraireCheminLnk(raccourci), "C:\\Olvex-2\\olvex.exe");

    // The system name comes from the platform object, so changing it in the fake is enough to get
    // the refusal; the call without arguments below reaches the same refusal through the defaults.
    windows.mSysteme = std::string(kSystemeLinux);
    EXPECT_TRUE(test::capturer<ErreurTraitement>([&] { configurerRaccourciPourDemarrage(console, dossier.chemin(), windows); })
                    .correspondAuCode(CodeErreur::fonctionaliteNonSupporteeParLaPlateforme));
    EXPECT_TRUE(test::capturer<ErreurTraitement>([] { configurerRaccourciPourDemarrage(); })
                    .correspondAuCode(CodeErreur::fonctionaliteNonSupporteeParLaPlateforme));
}

}  // namespace
}  // namespace olvex
