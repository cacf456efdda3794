#pragma once
// An HTTP request as the service framework sees it, independent of the HTTP library, and the
// request the calling thread is serving.
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "reseau/multipart.hpp"

namespace olvex {

// A request body. Its room is taken without zero-filling, so that the socket can read straight
// into it (`espaceLibre`) and the bytes are then only counted in (`ajouter`).
class CorpsRequete {
public:
    void reserver(std::size_t iCapacite);
    // Appends the bytes; bytes that a read already put at the end of the body are only counted.
    void ajouter(const char* iDonnees, std::size_t iTaille);
    std::span<char> espaceLibre() { return {mDonnees.get() + mTaille, mCapacite - mTaille}; }
    std::string_view vue() const { return {mDonnees.get(), mTaille}; }

private:
    std::unique_ptr<char[]> mDonnees;
    std::size_t mTaille = 0;
    std::size_t mCapacite = 0;
};

class RequeteEntrante {
public:
    RequeteEntrante(std::string iMethode, std::string iCible,
                    std::vector<std::pair<std::string, std::string>> iEntetes, CorpsRequete iCorps);
    RequeteEntrante(const RequeteEntrante&) = delete;
    RequeteEntrante& operator=(const RequeteEntrante&) = delete;

    const std::string& accMethode() const { return mMethode; }
    // The target without its query.
    const std::string& accChemin() const { return mChemin; }
    // The first header of that name, compared without case.
    std::optional<std::string_view> entete(std::string_view iNom) const;
    std::string_view accCorps() const { return mCorps.vue(); }

    // The multipart/form-data parts, read on first use; none when the body is of another type.
    const std::vector<PartieMultipart>& accParties();
    const PartieMultipart* partie(std::string_view iNom);

    // Per-request values of the framework ("vorlane.idCorr").
    std::map<std::string, std::string, std::less<>>& accEnvironnement() { return mEnvironnement; }
    const std::map<std::string, std::string, std::less<>>& accEnvironnement() const { return mEnvironnement; }

private:
    std::string mMethode;
    std::string mChemin;
    std::vector<std::pair<std::string, std::string>> mEntetes;
    CorpsRequete mCorps;
    std::optional<std::vector<PartieMultipart>> mParties;
    std::map<std::string, std::string, std::less<>> mEnvironnement;
};

// A random UUID in canonical text form, for request identifiers.
std::string uuidAleatoire();

// The request served by the calling thread, or none.
RequeteEntrante* requeteCourante();

// Makes a request the calling thread's current one until the scope ends.
class PorteeRequete {
public:
    explicit PorteeRequete(RequeteEntrante& ioRequete);
    ~PorteeRequete();
    PorteeRequete(const PorteeRequete&) = delete;
    PorteeRequete& operator=(const PorteeRequete&) = delete;

private:
    RequeteEntrante* mPrecedente;
};

}  // namespace olvex
