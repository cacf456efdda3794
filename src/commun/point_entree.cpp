#include "commun/point_entree.hpp"
namespace olvex {
int pointEntree(int, char**) { return 0; }
}
