/*
 * Sets up the allocator, then returns the command line's status.
 */
#include "commun/allocateur.hpp"
#include "ligne_commande_sc.hpp"

int main(int argc, char** argv) {
    olvex::reglerAllocateur();
    return olvex::sc::executerLigneCommande(argc, argv);
}
