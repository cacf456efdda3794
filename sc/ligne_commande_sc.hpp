#pragma once
// The administration command line of the central server: `olvex-sc <action>`.

namespace olvex::sc {

// Exit status: 0 on success, 2 on a usage error, 255 on a failure (reported on standard error).
int executerLigneCommande(int argc, char** argv);

}  // namespace olvex::sc
