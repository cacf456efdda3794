/*
 * Reads a tar stream through libarchive while keeping track of absolute stream positions, so that
 * reading can resume after a stretch of lost bytes. Data goes from the source to mReserve, then to
 * mTampon, which libarchive reads; mDebutReserve is the position of the reserve's first byte. A
 * lost stretch stops the feed and makes the current call fail; resynchroniser then drops the
 * libarchive reader, looks for the next header block by block and opens a new reader there.
 * Callers alternate suivant and lireBloc between such recoveries.
 */
#include "restauration/lecteur_tar.hpp"

#include <sys/stat.h>

#include <cstring>

#include "commun/probleme.hpp"
#include "commun/reserve_octets.hpp"

namespace olvex {

namespace {

constexpr std::int64_t kBlocTar = 512;
// Bytes wanted after a candidate header before libarchive reads it: its pax extension and the
// header it extends.
constexpr std::int64_t kFenetreEntete = 65536;

// Rounds up to a whole block: 1000 gives 1024, while 0 and 1024 are unchanged.
std::int64_t aligner(std::int64_t iPosition) { return (iPosition + kBlocTar - 1) / kBlocTar * kBlocTar; }

// A quick filter before libarchive reads a candidate: the magic and checksum of a POSIX header.
bool ressembleEntete(const std::byte* iOctets) {
    const auto* bloc = reinterpret_cast<const unsigned char*>(iOctets);
    if (std::memcmp(bloc + 257, "ustar", 5) != 0) return false;
    unsigned somme = 0;
    // The checksum field, bytes 148 to 155, counts as spaces in its own sum, as the tar format
    // requires.
    for (int i = 0; i < kBlocTar; ++i) somme += (i >= 148 && i < 156) ? ' ' : bloc[i];
    int i = 148;
    while (i < 156 && bloc[i] == ' ') ++i;
    unsigned attendu = 0;
    bool chiffres = false;
    // Octal digits up to the first other character: "017" gives 15. A field without digits is
    // refused, whatever the sum.
    for (; i < 156 && bloc[i] >= '0' && bloc[i] <= '7'; ++i, chiffres = true) attendu = attendu * 8 + (bloc[i] - '0');
    return chiffres && somme == attendu;
}

// The UTF-8 form may be null when the name cannot be converted; the raw name is then used, and an
// empty text as last resort.
std::string nomEntree(archive_entry* iEntree) {
    const char* nom = archive_entry_pathname_utf8(iEntree);
    if (nom == nullptr) nom = archive_entry_pathname(iEntree);
    return nom ? nom : "";
}

}  // namespace

LecteurTar::LecteurTar(std::shared_ptr<FluxLecture> iFlux, std::size_t iTailleLecture,
                       std::shared_ptr<const JournalTrous> iTrous)
    : mFlux(std::move(iFlux)), mTailleLecture(iTailleLecture), mJournal(std::move(iTrous)) {
    // Opening may already pull data from the source, so the constructor can throw the source's own
    // error.
    ouvrir(0);
}

LecteurTar::~LecteurTar() {
    if (mArchive != nullptr) archive_read_free(mArchive);
}

void LecteurTar::ouvrir(std::int64_t iPosition) {
    // libarchive counts bytes from where it was opened; the base turns its counts back into
    // positions in the whole stream.
    mBase = iPosition;
    mArchive = archive_read_new();
    if (mArchive == nullptr) throw std::bad_alloc();
    archive_read_support_format_tar(mArchive);
    // The callback receives this object's address, so the object must stay in place while the
    // archive is open.
    if (archive_read_open(mArchive, this, nullptr, &LecteurTar::rappelLecture, nullptr) != ARCHIVE_OK) {
        // The text belongs to the archive and must be copied before it is freed.
        const std::string texte = archive_error_string(mArchive) ? archive_error_string(mArchive) : "";
        archive_read_free(mArchive);
        mArchive = nullptr;
        // A lost stretch right at the start: `suivant` reports it.
        if (mTrou) return;
        if (mErreurSource) std::rethrow_exception(mErreurSource);
        throw ErreurTraitement({.titre = "Ouverture de l'archive impossible", .privees = Json{{"libarchive", texte}}});
    }
}

// Adds one read to the reserve. False means that the source has ended or that a lost stretch
// begins where the reserve stops; either state is remembered and blocks further reads.
bool LecteurTar::alimenterReserve() {
    if (mFinSource || mTrou) return false;
    // Read first, then ask the journal: once the bytes after a stretch have arrived, the stretch
    // is already recorded.
    Octets lu = mFlux->read(mTailleLecture);
    const auto trou = mJournal ? mJournal->trouA(mPositionSource) : std::nullopt;
    if (lu.empty()) mFinSource = true;
    if (trou) {
        // The producer records a stretch before writing what follows it.
        mTrou = trou;
        mTrous.push_back(*trou);
        // If bytes 1000 to 3000 are lost and 500 bytes were just read, they start at 3000 and the
        // source position becomes 3500. They wait in mApresTrou, since joining them to the reserve
        // would hide the gap.
        mPositionSource = trou->fin() + static_cast<std::int64_t>(lu.size());
        mApresTrou = std::move(lu);
        return false;
    }
    if (lu.empty()) return false;
    mPositionSource += static_cast<std::int64_t>(lu.size());
    if (mReserve.empty())
        mReserve = std::move(lu);
    else
        mReserve.insert(mReserve.end(), lu.begin(), lu.end());
    return true;
}

la_ssize_t LecteurTar::rappelLecture(struct archive* iArchive, void* iContexte, const void** oTampon) {
    auto* lecteur = static_cast<LecteurTar*>(iContexte);
    try {
        // The reserve is served before the source: after a resynchronisation it holds bytes that
        // were already read.
        if (lecteur->mReserve.empty() && !lecteur->alimenterReserve()) {
            // Zero tells libarchive that the data has ended normally; a lost stretch must be an
            // error instead, or a cut archive would look complete.
            if (!lecteur->mTrou) return 0;
            archive_set_error(iArchive, EIO, "données perdues avec leur segment");
            return -1;
        }
    } catch (...) {
        // The source's own failure is what the caller must see, not libarchive's text.
        lecteur->mErreurSource = std::current_exception();
        archive_set_error(iArchive, EIO, "lecture de la source impossible");
        return -1;
    }
    // libarchive is done with the previous block once it asks for the next one.
    ReserveOctets::segments().rendre(std::move(lecteur->mTampon));
    // libarchive keeps the pointer until its next call, so the block stays in mTampon, and the
    // reserve now starts right after it.
    lecteur->mTampon = std::exchange(lecteur->mReserve, Octets{});
    lecteur->mDebutReserve += static_cast<std::int64_t>(lecteur->mTampon.size());
    *oTampon = lecteur->mTampon.data();
    return static_cast<la_ssize_t>(lecteur->mTampon.size());
}

void LecteurTar::leverErreur(std::string_view iTitre) const {
    // Causes are tried from the most precise to the least: the lost stretch, then the source's own
    // exception, then libarchive's text, which would merely echo the first two.
    if (mTrou)
        throw ErreurTraitement({.titre = "Une partie de l'archive n'a pas pu être récupérée",
                                .details = "Des segments de ce binaire sont irrécupérables : les fichiers qu'ils "
                                           "portaient ne peuvent pas être restaurés.",
                                .publiques = Json{{"segments_perdus", mTrou->segmentsVersDict()}},
                                .privees = Json{{"membre", mNom}},
                                .specialisation = CodeErreur::restaurationIncomplete});
    if (mErreurSource) std::rethrow_exception(mErreurSource);
    const char* texte = archive_error_string(mArchive);
    throw ErreurTraitement({.titre = std::string(iTitre),
                            .details = "L'archive restaurée est illisible ou corrompue.",
                            .privees = Json{{"libarchive", texte ? texte : ""}, {"membre", mNom}}});
}

bool LecteurTar::suivant() {
    mDonneesEntamees = false;
    // No reader is left after a failed opening or an unsuccessful search: a pending stretch is
    // reported, otherwise the archive is over.
    if (mArchive == nullptr) {
        if (mTrou) leverErreur("Lecture d'un membre de l'archive impossible");
        return false;
    }
    // On failure the previous member's end is kept: the next member starts there.
    const int statut = archive_read_next_header(mArchive, &mEntree);
    if (statut == ARCHIVE_EOF) {
        mEntree = nullptr;
        return false;
    }
    // Warnings are accepted, as the entry remains usable; lower statuses are failures.
    if (statut < ARCHIVE_WARN) leverErreur("Lecture d'un membre de l'archive impossible");
    mNom = nomEntree(mEntree);
    // Also gives the member's end: 1000 bytes of data starting at position 2048 end at 2048 + 1024
    // = 3072, padding included.
    mTailleMembre = archive_entry_size(mEntree);
    mLusMembre = 0;
    // libarchive stops right before the member's data.
    mFinMembre = mBase + archive_filter_bytes(mArchive, 0) + aligner(mTailleMembre);
    return true;
}

// A hard link can be typed as a regular file though its content belongs to another member, hence
// the second test.
bool LecteurTar::estFichier() const {
    return archive_entry_filetype(mEntree) == AE_IFREG && archive_entry_hardlink(mEntree) == nullptr;
}

bool LecteurTar::estDossier() const { return archive_entry_filetype(mEntree) == AE_IFDIR; }

std::string_view LecteurTar::nature() const {
    if (archive_entry_hardlink(mEntree) != nullptr) return "lien physique";
    switch (archive_entry_filetype(mEntree)) {
        case AE_IFREG: return "fichier";
        case AE_IFDIR: return "dossier";
        case AE_IFLNK: return "lien symbolique";
        case AE_IFCHR:
        case AE_IFBLK: return "périphérique";
        case AE_IFIFO: return "tube nommé";
        case AE_IFSOCK: return "socket";
        default: return "inconnu";
    }
}

// The returned pointer belongs to libarchive and is valid until the next read on the archive.
bool LecteurTar::lireBloc(const void*& oDonnees, std::size_t& oTaille, std::int64_t& oOffset) {
    la_int64_t offset = 0;
    const int statut = archive_read_data_block(mArchive, &oDonnees, &oTaille, &offset);
    // Set even when the read fails: part of the data may be gone, and the member can no longer be
    // started over.
    mDonneesEntamees = true;
    if (statut == ARCHIVE_EOF) return false;
    if (statut < ARCHIVE_WARN) {
        // Only the padding after the data was lost: the member itself is whole.
        if (mTrou && mLusMembre >= mTailleMembre) return false;
        leverErreur("Lecture des données d'un membre de l'archive impossible");
    }
    oOffset = offset;
    // Compared with the member's size when a stretch is met: 1000 bytes read out of 1000 means
    // that just the padding is missing.
    mLusMembre = std::max(mLusMembre, static_cast<std::int64_t>(offset) + static_cast<std::int64_t>(oTaille));
    return true;
}

// Parses a candidate with a throwaway reader over the reserve, leaving the real reader and the
// positions untouched. Returns the name and size, or nothing when libarchive rejects the bytes.
std::optional<std::pair<std::string, std::int64_t>> LecteurTar::essayerEntete(std::size_t iPosition) const {
    struct archive* essai = archive_read_new();
    if (essai == nullptr) throw std::bad_alloc();
    archive_read_support_format_tar(essai);
    std::optional<std::pair<std::string, std::int64_t>> oEntete;
    archive_entry* entree = nullptr;
    if (archive_read_open_memory(essai, mReserve.data() + iPosition, mReserve.size() - iPosition) == ARCHIVE_OK &&
        archive_read_next_header(essai, &entree) >= ARCHIVE_WARN)
        oEntete.emplace(nomEntree(entree), archive_entry_size(entree));
    archive_read_free(essai);
    return oEntete;
}

void LecteurTar::libererArchive() {
    if (mArchive != nullptr) archive_read_free(mArchive);
    mArchive = nullptr;
    mEntree = nullptr;
    // Callers that need the member's end must copy it before this call.
    mFinMembre.reset();
}

// Requires a pending stretch. Drops what preceded it, makes the bytes read after it the new
// reserve, and returns the first block boundary from there: a stretch ending at 3000 gives 3072.
std::int64_t LecteurTar::sauterTrou() {
    mReserve = std::exchange(mApresTrou, Octets{});
    mDebutReserve = mTrou->fin();
    mTrou.reset();
    return aligner(mDebutReserve);
}

void LecteurTar::jeterAvant(std::int64_t iPosition) {
    const auto fin = mDebutReserve + static_cast<std::int64_t>(mReserve.size());
    // Bounded by what has been read: a target further on is reached by repeated calls as the
    // reserve refills.
    const auto jusqua = std::min(iPosition, fin);
    if (jusqua <= mDebutReserve) return;
    mReserve.erase(mReserve.begin(), mReserve.begin() + (jusqua - mDebutReserve));
    mDebutReserve = jusqua;
}

// Tries one block after another from iDepart. A valid header at iExact is taken as is; elsewhere
// iAccepter must recognise its name and size, because a restored file that is itself a tar
// contains valid headers too.
bool LecteurTar::chercherEntete(std::int64_t iDepart, std::optional<std::int64_t> iExact,
                                const std::function<bool(const std::string&, std::int64_t)>& iAccepter) {
    std::int64_t candidat = iDepart;
    while (true) {
        const auto fin = mDebutReserve + static_cast<std::int64_t>(mReserve.size());
        // A candidate at 3072 waits until the reserve reaches 68608, unless the source has ended
        // or been cut. Dropping what precedes it first keeps the reserve small during a long
        // search.
        if (candidat + kFenetreEntete > fin && !mFinSource && !mTrou) {
            jeterAvant(candidat);
            // The result can be ignored: a false return has set the end or the stretch, and the
            // condition above no longer holds.
            alimenterReserve();
            continue;
        }
        if (candidat + kBlocTar > fin) {
            if (!mTrou) return false;
            candidat = sauterTrou();
            // The predicted position no longer holds beyond another stretch, so later candidates
            // need iAccepter's agreement.
            iExact.reset();
            continue;
        }
        const auto decalage = static_cast<std::size_t>(candidat - mDebutReserve);
        if (ressembleEntete(mReserve.data() + decalage)) {
            const auto entete = essayerEntete(decalage);
            if (entete && (iExact == candidat || iAccepter(entete->first, entete->second))) {
                mEnDoute = iExact != candidat;
                // The reserve must begin exactly at the header before opening, since the new
                // reader takes its first bytes from there and its base is that position.
                jeterAvant(candidat);
                ouvrir(candidat);
                return true;
            }
        }
        iExact.reset();
        candidat += kBlocTar;
    }
}

bool LecteurTar::resynchroniser(const std::function<bool(const std::string&, std::int64_t)>& iAccepter) {
    // Without a lost stretch the failure has another cause, and there is nothing to skip.
    if (!mTrou) return false;
    // The member the stretch cut tells where the next one starts, when it ends beyond the stretch.
    std::optional<std::int64_t> exact;
    // With 1000 to 3000 lost, a member ending at 5120 gives 5120 as the exact start of the next
    // one; a member ending at 2048 says nothing useful, and the search starts at 3072. Must be
    // read before libererArchive clears it.
    if (mFinMembre && *mFinMembre >= mTrou->fin()) exact = mFinMembre;
    libererArchive();
    const std::int64_t apres = sauterTrou();
    return chercherEntete(exact.value_or(apres), exact, iAccepter);
}

// Drops the current reader and searches again from the end of the current member, each candidate
// being submitted to iAccepter. Refused when no member is known or a stretch is pending, which is
// resynchroniser's case.
bool LecteurTar::reprendreRecherche(const std::function<bool(const std::string&, std::int64_t)>& iAccepter) {
    if (!mFinMembre || mTrou) return false;
    const std::int64_t fin = *mFinMembre;
    // What follows the member: the rest of the last buffer libarchive was given, then the reserve.
    const std::int64_t debutTampon = mDebutReserve - static_cast<std::int64_t>(mTampon.size());
    // Bytes before the last buffer have been given back and cannot be searched again.
    if (fin < debutTampon) return false;
    if (fin < mDebutReserve) {
        // If the buffer covers 10240 to 20480 and the member ends at 15360, its last 5120 bytes go
        // back in front of the reserve, which then starts at 15360.
        Octets suite(mTampon.begin() + (fin - debutTampon), mTampon.end());
        suite.insert(suite.end(), mReserve.begin(), mReserve.end());
        mReserve = std::move(suite);
        mDebutReserve = fin;
    }
    libererArchive();
    return chercherEntete(fin, std::nullopt, iAccepter);
}

void LecteurTar::fermer() {
    if (mFerme) return;
    // Set before closing, so a failed close is reported once and a second call does nothing; the
    // destructor still frees the archive.
    mFerme = true;
    if (mArchive == nullptr) return;
    // A pending lost stretch makes a closing error expected, so it is not raised here.
    if (archive_read_close(mArchive) != ARCHIVE_OK && !mTrou) leverErreur("Fermeture de l'archive impossible");
}

}  // namespace olvex
