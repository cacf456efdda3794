#include "cible/plateforme_stockage.hpp"

#include "commun/dossiers_plateforme.hpp"

#if defined(_WIN32)
#include <windows.h>
#include <aclapi.h>

#include <memory>
#include <system_error>
#endif

namespace olvex {
namespace {

#if defined(_WIN32)
[[noreturn]] void echecSysteme(DWORD iCode) { throw std::system_error(static_cast<int>(iCode), std::system_category()); }

// The running account's security identifier, owned by the token buffer it lives in.
std::unique_ptr<std::byte[]> utilisateurCourant(PSID& oSid) {
    HANDLE jeton = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &jeton)) echecSysteme(GetLastError());
    DWORD taille = 0;
    GetTokenInformation(jeton, TokenUser, nullptr, 0, &taille);
    auto tampon = std::make_unique<std::byte[]>(taille);
    if (!GetTokenInformation(jeton, TokenUser, tampon.get(), taille, &taille)) {
        const auto code = GetLastError();
        CloseHandle(jeton);
        echecSysteme(code);
    }
    CloseHandle(jeton);
    oSid = reinterpret_cast<TOKEN_USER*>(tampon.get())->User.Sid;
    return tampon;
}

class PlateformeSysteme : public PlateformeStockage {
public:
    std::string_view systeme() const override { return kSystemeCourant; }

    void masquerDossier(const std::filesystem::path& iDossier) override {
        const DWORD attributs = GetFileAttributesW(iDossier.c_str());
        if (attributs == INVALID_FILE_ATTRIBUTES) echecSysteme(GetLastError());
        if (!SetFileAttributesW(iDossier.c_str(), attributs | FILE_ATTRIBUTE_HIDDEN)) echecSysteme(GetLastError());
    }

    void ajouterEntreesAcl(const std::filesystem::path& iDossier, const std::vector<EntreeAcl>& iEntrees) override {
        PSID sid = nullptr;
        const auto proprietaire = utilisateurCourant(sid);
        PACL ancienne = nullptr;
        PSECURITY_DESCRIPTOR descripteur = nullptr;
        if (const auto code = GetNamedSecurityInfoW(iDossier.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION,
                                                    nullptr, nullptr, &ancienne, nullptr, &descripteur);
            code != ERROR_SUCCESS)
            echecSysteme(code);
        ACL_SIZE_INFORMATION infos{};
        if (ancienne != nullptr) GetAclInformation(ancienne, &infos, sizeof infos, AclSizeInformation);
        const DWORD tailleEntree = sizeof(ACCESS_ALLOWED_ACE) + GetLengthSid(sid);
        const DWORD taille = sizeof(ACL) + infos.AclBytesInUse + static_cast<DWORD>(iEntrees.size()) * tailleEntree;
        auto tampon = std::make_unique<std::byte[]>(taille);
        auto* liste = reinterpret_cast<PACL>(tampon.get());
        bool reussi = InitializeAcl(liste, taille, ACL_REVISION_DS);
        for (DWORD i = 0; reussi && ancienne != nullptr && i < infos.AceCount; ++i) {
            void* entree = nullptr;
            reussi = GetAce(ancienne, i, &entree) &&
                     AddAce(liste, ACL_REVISION_DS, MAXDWORD, entree, reinterpret_cast<ACE_HEADER*>(entree)->AceSize);
        }
        for (const auto& e : iEntrees) {
            if (!reussi) break;
            reussi = e.refus ? AddAccessDeniedAceEx(liste, ACL_REVISION_DS, e.heritage, e.masque, sid)
                             : AddAccessAllowedAceEx(liste, ACL_REVISION_DS, e.heritage, e.masque, sid);
        }
        const DWORD codeConstruction = reussi ? ERROR_SUCCESS : GetLastError();
        LocalFree(descripteur);
        if (codeConstruction != ERROR_SUCCESS) echecSysteme(codeConstruction);
        std::wstring chemin = iDossier.wstring();
        if (const auto code = SetNamedSecurityInfoW(chemin.data(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr,
                                                    nullptr, liste, nullptr);
            code != ERROR_SUCCESS)
            echecSysteme(code);
    }
};
#else
class PlateformeSysteme : public PlateformeStockage {
public:
    std::string_view systeme() const override { return kSystemeCourant; }
    void masquerDossier(const std::filesystem::path&) override { assurePlateforme(kSystemeWindows, "masquerDossier"); }
    void ajouterEntreesAcl(const std::filesystem::path&, const std::vector<EntreeAcl>&) override {
        assurePlateforme(kSystemeWindows, "ajouterEntreesAcl");
    }
};
#endif

}  // namespace

PlateformeStockage& plateformeStockageSysteme() {
    static PlateformeSysteme sPlateforme;
    return sPlateforme;
}

}  // namespace olvex
