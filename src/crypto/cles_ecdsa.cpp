#include "crypto/cles_ecdsa.hpp"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <cstring>
#include <map>
#include <mutex>

#include "commun/probleme.hpp"
#include "crypto/condensat.hpp"

namespace olvex {
namespace {

constexpr std::string_view kCourbe = "prime256v1";
constexpr std::string_view kBlancs = " \t\r\n";

struct SupprimeurBio {
    void operator()(BIO* iBio) const { BIO_free(iBio); }
};
using Bio = std::unique_ptr<BIO, SupprimeurBio>;

// Never prompt on the terminal: an encrypted key is simply refused.
int sansMotDePasse(char*, int, int, void*) { return -1; }

Bio bioLecture(std::string_view iTexte) {
    Bio oBio(BIO_new_mem_buf(iTexte.data(), static_cast<int>(iTexte.size())));
    if (!oBio) throw std::bad_alloc();
    return oBio;
}

std::string contenuBio(BIO* iBio) {
    char* donnees = nullptr;
    long taille = BIO_get_mem_data(iBio, &donnees);
    return std::string(donnees, static_cast<std::size_t>(taille));
}

[[noreturn]] void cleInvalide(std::string_view iQuelle) {
    ERR_clear_error();
    throw ErreurConfiguration({.titre = "Clé de signature invalide.",
                               .details = std::string("La ") + std::string(iQuelle) +
                                          " fournie n'est pas une clé ECDSA P-256 au format PEM.",
                               .specialisation = CodeErreur::configurationInvalide});
}

bool estP256(const EVP_PKEY* iCle) {
    if (!EVP_PKEY_is_a(iCle, "EC")) return false;
    char groupe[64] = {};
    std::size_t longueur = 0;
    if (!EVP_PKEY_get_group_name(iCle, groupe, sizeof groupe, &longueur)) return false;
    return std::string_view(groupe, longueur) == kCourbe;
}

std::string_view sansBlancs(std::string_view iTexte) {
    auto debut = iTexte.find_first_not_of(kBlancs);
    if (debut == std::string_view::npos) return {};
    auto fin = iTexte.find_last_not_of(kBlancs);
    return iTexte.substr(debut, fin - debut + 1);
}

}  // namespace

void SupprimeurCleEvp::operator()(EVP_PKEY* iCle) const { EVP_PKEY_free(iCle); }

CoupleCles genererCleAsymetrique() {
    CleEvp cle(EVP_EC_gen(kCourbe.data()));
    if (!cle) {
        ERR_clear_error();
        throw ErreurTraitement({.titre = "Impossible de générer une paire de clés de signature."});
    }
    Bio bio(BIO_new(BIO_s_mem()));
    if (!bio || !PEM_write_bio_PrivateKey_traditional(bio.get(), cle.get(), nullptr, nullptr, 0, nullptr, nullptr)) {
        ERR_clear_error();
        throw ErreurTraitement({.titre = "Impossible d'encoder la clé privée générée."});
    }
    return {contenuBio(bio.get()), clePubliquePem(*cle)};
}

void verifierClePrivee(std::string_view iPem) {
    if (iPem.starts_with(kPrefixeClePrivee)) return;
    throw ErreurSecurite({.titre = "Prefixe de clé invalide.",
                          .details = "Les clés doivent commencer par le préfixe '" + std::string(kPrefixeClePrivee) +
                                     "'. Veuillez vérifier que la clé fournie est bien une clé privée valide.",
                          .specialisation = CodeErreur::authPrefixeSignatureInvalide});
}

std::string extraireCle(std::string_view iPem) {
    std::string_view texte = sansBlancs(iPem);
    auto finPremiere = texte.find('\n');
    auto debutDerniere = texte.rfind('\n');
    if (!texte.starts_with("-----BEGIN ") || finPremiere == std::string_view::npos || debutDerniere == finPremiere ||
        !texte.substr(debutDerniere + 1).starts_with("-----END ") || !texte.ends_with("-----"))
        throw ErreurEntree({.titre = "Clé PEM invalide.",
                            .details = "Le texte fourni n'est pas encadré par les lignes de début et de fin d'une clé."});
    return std::string(sansBlancs(texte.substr(finPremiere + 1, debutDerniere - finPremiere - 1)));
}

namespace {

// Decoding a PEM key costs OpenSSL 3 about a millisecond, and every token signed or checked needs
// one: each key is decoded once. Entries are named by a digest, so no key text is kept.
class CacheCles {
public:
    template <typename Decodeur>
    CleEvp obtenir(std::string_view iPem, bool iPrivee, Decodeur&& iDecoder) {
        auto nom = std::string(iPrivee ? "prv:" : "pub:") + CondensatBlake2b128Hex.condensatTxt(iPem);
        {
            std::lock_guard verrou(mMutex);
            if (auto trouvee = mCles.find(nom); trouvee != mCles.end()) return partager(trouvee->second.get());
        }
        CleEvp oCle = iDecoder();
        std::lock_guard verrou(mMutex);
        if (mCles.size() >= kTailleMax) mCles.clear();
        mCles.try_emplace(std::move(nom), partager(oCle.get()));
        return oCle;
    }

private:
    // Far above the keys one process uses: the SC's, the authority's, its own and its peers'.
    static constexpr std::size_t kTailleMax = 256;

    static CleEvp partager(EVP_PKEY* iCle) {
        if (EVP_PKEY_up_ref(iCle) != 1) throw std::bad_alloc();
        return CleEvp(iCle);
    }

    std::mutex mMutex;
    std::map<std::string, CleEvp> mCles;
};

CacheCles& cacheCles() {
    // Never destroyed: threads still checking tokens while the process exits, and OpenSSL's own
    // clean-up at exit, must not meet a cache being torn down.
    static auto* sCache = new CacheCles;
    return *sCache;
}

}  // namespace

CleEvp chargerClePriveeEcdsa(std::string_view iPem) {
    return cacheCles().obtenir(iPem, true, [&] {
        auto bio = bioLecture(iPem);
        CleEvp oCle(PEM_read_bio_PrivateKey(bio.get(), nullptr, sansMotDePasse, nullptr));
        if (!oCle || !estP256(oCle.get())) cleInvalide("clé privée");
        return oCle;
    });
}

CleEvp chargerClePubliqueEcdsa(std::string_view iPem) {
    return cacheCles().obtenir(iPem, false, [&] {
        auto bio = bioLecture(iPem);
        CleEvp oCle(PEM_read_bio_PUBKEY(bio.get(), nullptr, sansMotDePasse, nullptr));
        if (!oCle || !estP256(oCle.get())) cleInvalide("clé publique");
        return oCle;
    });
}

std::string clePubliquePem(const EVP_PKEY& iCle) {
    Bio bio(BIO_new(BIO_s_mem()));
    if (!bio || !PEM_write_bio_PUBKEY(bio.get(), const_cast<EVP_PKEY*>(&iCle))) {
        ERR_clear_error();
        throw ErreurTraitement({.titre = "Impossible d'encoder la clé publique."});
    }
    return contenuBio(bio.get());
}

}  // namespace olvex
