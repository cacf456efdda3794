/*
 * Converts a binary's description to JSON: `versDict` copies the fields unchecked, while
 * `versModeleSC` first checks the segments and names their key after their kind.
 */
#include "sauvegarde/meta_binaire.hpp"

#include "commun/probleme.hpp"

namespace olvex {

Json MetaBinaire::versDict() const {
    return Json{{"taille", taille}, {"meta_chiffrement", meta_chiffrement}, {"segments", segments}};
}

Json MetaBinaire::versModeleSC() const {
    if (!segments.is_array())
        throw ErreurTraitement({.titre = "Les segments d'un binaire doivent former une liste.",
                                .specialisation = CodeErreur::argumentInvalide});
    // The first segment sets the kind: two strings go under "segments_ref", two objects under
    // "segments", and a mix throws.
    const bool references = !segments.empty() && segments.front().is_string();
    for (const auto& segment : segments)
        if (segment.is_string() != references || !(segment.is_string() || segment.is_object()))
            throw ErreurTraitement(
                {.titre = "Les segments d'un binaire doivent être tous des identifiants ou tous des descriptions.",
                 .specialisation = CodeErreur::argumentInvalide});
    return Json{{"taille", taille},
                {"meta_chiffrement", meta_chiffrement},
                {references ? "segments_ref" : "segments", segments}};
}

}  // namespace olvex
