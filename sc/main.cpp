#include "ligne_commande_sc.hpp"

int main(int argc, char** argv) { return olvex::sc::executerLigneCommande(argc, argv); }
