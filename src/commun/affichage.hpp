#pragma once
// Display channels: what the user sees (titles, messages, paragraphs, progress, JSON documents,
// errors), on the console or, for the tasks of a storage target, in the traces.
#include <cstdint>
#include <iostream>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace olvex {

// Detailed progress of a backup or a restore. An update carries the fields it knows; the others
// keep their last value.
struct Avancement {
    std::optional<std::int64_t> octetsFaits;
    std::optional<std::int64_t> octetsTotal;
    std::optional<std::int64_t> fichiersFaits;
    std::optional<std::int64_t> fichiersTotal;
    std::optional<std::int64_t> fichiersErreur;
    // The share of the work done (0 to 1), where the producer measures it better than its counts.
    std::optional<double> fraction;
};

class Canal {
public:
    virtual ~Canal() = default;

    virtual void titre(std::string_view iTitre) = 0;
    virtual void erreur(std::string_view iMessage) = 0;
    virtual void json(std::string_view iJson) = 0;
    // A plain text is shown as it is; lines are joined by line breaks.
    virtual void paragraphe(std::string_view iTexte) = 0;
    void paragraphe(const std::vector<std::string>& iLignes);
    virtual void msg(std::string_view iLigne) = 0;
    virtual void silencieux(bool iSilencieux) = 0;
    virtual void progresAbsolu(std::int64_t iFait, std::optional<std::int64_t> iTotal) = 0;
    virtual void definirTotal(std::optional<std::int64_t> iTotal) = 0;
    virtual void definirFait(std::int64_t iFait) = 0;
    virtual void progresCummulatif(std::int64_t iIncrement) = 0;
    // For a live display only: the progress texts are unchanged by it, and channels that have no
    // live display ignore it.
    virtual void avancement(const Avancement& iMiseAJour) {}
};

// Progress shown through `msg`: "Progrès : <p>%" against a total, "Progrès : <done>/?" without
// one. The two styles are not meant to be mixed on one channel.
class CanalProgres : public Canal {
public:
    using Canal::paragraphe;

    void progresAbsolu(std::int64_t iFait, std::optional<std::int64_t> iTotal) override;
    void definirTotal(std::optional<std::int64_t> iTotal) override;
    void definirFait(std::int64_t iFait) override;
    void progresCummulatif(std::int64_t iIncrement) override;

private:
    std::mutex mMutexProgres;
    std::optional<std::int64_t> mTotal;
    std::int64_t mFait = 0;
};

// The console. Every print is whole and flushed at once, under one lock shared by both streams.
// Silence hides titles, messages, paragraphs and progress, never JSON documents or errors.
class CanalAffichage : public CanalProgres {
public:
    explicit CanalAffichage(std::ostream& iSortie = std::cout, std::ostream& iErreur = std::cerr)
        : mSortie(iSortie), mErreur(iErreur) {}
    using Canal::paragraphe;

    void titre(std::string_view iTitre) override;
    void erreur(std::string_view iMessage) override;
    void json(std::string_view iJson) override;
    void paragraphe(std::string_view iTexte) override;
    void msg(std::string_view iLigne) override;
    void silencieux(bool iSilencieux) override;

private:
    void ecrire(std::ostream& iFlux, std::string_view iTexte, bool iSilenciable);

    std::ostream& mSortie;
    std::ostream& mErreur;
    std::mutex mMutex;
    bool mSilencieux = false;
};

// Everything goes to the traces.
class CanalLog : public CanalProgres {
public:
    using Canal::paragraphe;

    void titre(std::string_view iTitre) override;
    void erreur(std::string_view iMessage) override;
    void json(std::string_view iJson) override;
    void paragraphe(std::string_view iTexte) override;
    void msg(std::string_view iLigne) override;
    void silencieux(bool iSilencieux) override;
};

// The process-wide console channel.
CanalAffichage& Afficher();

}  // namespace olvex
