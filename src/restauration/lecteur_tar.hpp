#pragma once
// Sequential reading of a pax tar stream with libarchive, from a byte source such as the
// consumer end of an in-memory pipe: no seeking, each read of the source is one message. With a
// gap journal, stretches of the stream lost with their segments stop the reading where they
// start, and the reading can start again at the first member whose header lies after them.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <archive.h>
#include <archive_entry.h>

#include "crypto/octets.hpp"
#include "restauration/trous_flux.hpp"
#include "sauvegarde/flux_octets.hpp"

namespace olvex {

class LecteurTar {
public:
    // `iTailleLecture` is the largest message the source delivers at once.
    LecteurTar(std::shared_ptr<FluxLecture> iFlux, std::size_t iTailleLecture,
               std::shared_ptr<const JournalTrous> iTrous = nullptr);
    ~LecteurTar();
    LecteurTar(const LecteurTar&) = delete;
    LecteurTar& operator=(const LecteurTar&) = delete;

    // Moves to the next member; false at the end of the archive. Data of the previous member
    // not read is skipped.
    bool suivant();
    // The current member's name as stored (UTF-8).
    const std::string& nomMembre() const { return mNom; }
    archive_entry* entree() const { return mEntree; }
    bool estFichier() const;
    bool estDossier() const;
    // Kind of the current member for diagnostics ("lien", "périphérique", …).
    std::string_view nature() const;

    // The next piece of the current member's data: false once all is read. `oOffset` is the
    // piece's position in the file (sparse members have holes).
    bool lireBloc(const void*& oDonnees, std::size_t& oTaille, std::int64_t& oOffset);
    // True once some data of the current member has been read.
    bool donneesEntamees() const { return mDonneesEntamees; }

    // The lost stretch that the last failure of `suivant` or `lireBloc` ran into, if that was the
    // cause: the reading can then only go on through `resynchroniser`.
    const std::optional<TrouFlux>& trouRencontre() const { return mTrou; }
    // Every lost stretch met so far.
    const std::vector<TrouFlux>& trousRencontres() const { return mTrous; }
    // Starts reading again at the member that follows the lost stretch: right after the member it
    // cut when that one ends beyond it, otherwise the first header found after it that
    // `iAccepter` (member name, size) recognises. False when no member follows.
    bool resynchroniser(const std::function<bool(const std::string&, std::int64_t)>& iAccepter);
    // True once the reading started again at a header found by searching (not at the end of the
    // member the stretch cut): what follows could be the content of a stored archive, so the
    // caller checks each member's content until one is right and says so with `confirmer`.
    bool enDoute() const { return mEnDoute; }
    void confirmer() { mEnDoute = false; }
    // After a member found by searching proved wrong: searches on from its end, as
    // `resynchroniser` does. False when no member follows.
    bool reprendreRecherche(const std::function<bool(const std::string&, std::int64_t)>& iAccepter);

    // Idempotent.
    void fermer();

private:
    static la_ssize_t rappelLecture(struct archive* iArchive, void* iContexte, const void** oTampon);
    [[noreturn]] void leverErreur(std::string_view iTitre) const;
    void ouvrir(std::int64_t iPosition);
    // Reads the next message of the source into the reserve; false at its end or at a lost
    // stretch (then recorded in `mTrou`).
    bool alimenterReserve();
    void libererArchive();
    // Drops the stretch met: the reserve restarts after it. Returns the first header position there.
    std::int64_t sauterTrou();
    // Drops the reserve's bytes before this position.
    void jeterAvant(std::int64_t iPosition);
    // Opens the reading at the first header from `iDepart` on that is `iExact` or that the
    // predicate accepts, skipping further lost stretches.
    bool chercherEntete(std::int64_t iDepart, std::optional<std::int64_t> iExact,
                        const std::function<bool(const std::string&, std::int64_t)>& iAccepter);
    // The member header at this position of the reserve, if it is one: (name, size).
    std::optional<std::pair<std::string, std::int64_t>> essayerEntete(std::size_t iPosition) const;

    std::shared_ptr<FluxLecture> mFlux;
    std::size_t mTailleLecture;
    std::shared_ptr<const JournalTrous> mJournal;
    struct archive* mArchive = nullptr;
    archive_entry* mEntree = nullptr;
    Octets mTampon;
    // Bytes read from the source and not yet given to libarchive, from `mDebutReserve` on.
    Octets mReserve;
    std::int64_t mDebutReserve = 0;
    // What the source delivered right after the last lost stretch met.
    Octets mApresTrou;
    // Stream position after everything read from the source, lost stretches included.
    std::int64_t mPositionSource = 0;
    bool mFinSource = false;
    // Stream position where the current libarchive reading started.
    std::int64_t mBase = 0;
    // Stream position where the current member ends (its data padded to whole blocks).
    std::optional<std::int64_t> mFinMembre;
    std::int64_t mTailleMembre = 0;
    std::int64_t mLusMembre = 0;
    std::optional<TrouFlux> mTrou;
    std::vector<TrouFlux> mTrous;
    std::string mNom;
    bool mDonneesEntamees = false;
    bool mEnDoute = false;
    bool mFerme = false;
    std::exception_ptr mErreurSource;
};

}  // namespace olvex
