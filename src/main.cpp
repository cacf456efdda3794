#include "commun/point_entree.hpp"

int main(int argc, char** argv) { return olvex::pointEntree(argc, argv); }
