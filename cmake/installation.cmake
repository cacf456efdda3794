# The installed layout, the same as the program expects (commun/dossiers.hpp) and as `maj`
# installs a release archive:
#   <prefix>/<OLVEX_DOSSIER_INSTALLATION>/Olvex-<version>/     olvex, olvex-sc and the program root
#   <prefix>/<OLVEX_DOSSIER_INSTALLATION>/Olvex-Linux-Latest   link to the active version's folder
#   <prefix>/bin/olvex, <prefix>/bin/olvex-sc                  links through Olvex-Linux-Latest
set(OLVEX_DOSSIER_INSTALLATION "lib/olvex" CACHE STRING
    "Folder, under the prefix, that holds the installed versions and the link to the active one")
set(OLVEX_CLE_LIVRAISON "" CACHE FILEPATH
    "Delivery public key (OpenSSH ssh-ed25519 line) shipped as Ressources/Cles/sign_maj_prd.pub")
if(IS_ABSOLUTE "${OLVEX_DOSSIER_INSTALLATION}")
  message(FATAL_ERROR "OLVEX_DOSSIER_INSTALLATION must be relative to the prefix")
endif()

# The version folder is named after the version file the program reads.
file(STRINGS "${CMAKE_SOURCE_DIR}/ressources/Commun/Configurations/version.txt" OLVEX_VERSION_LIVREE LIMIT_COUNT 1)
string(STRIP "${OLVEX_VERSION_LIVREE}" OLVEX_VERSION_LIVREE)
set(OLVEX_DOSSIER_VERSION "${OLVEX_DOSSIER_INSTALLATION}/Olvex-${OLVEX_VERSION_LIVREE}")
set(OLVEX_LIEN_ACTIF "Olvex-Linux-Latest")

set(executables_livres olvex)
if(TARGET olvex-sc)
  list(APPEND executables_livres olvex-sc)
endif()
install(TARGETS ${executables_livres} RUNTIME DESTINATION "${OLVEX_DOSSIER_VERSION}")
install(DIRECTORY ressources/ DESTINATION "${OLVEX_DOSSIER_VERSION}")
if(OLVEX_CLE_LIVRAISON)
  if(NOT EXISTS "${OLVEX_CLE_LIVRAISON}")
    message(FATAL_ERROR "OLVEX_CLE_LIVRAISON names no file: ${OLVEX_CLE_LIVRAISON}")
  endif()
  file(READ "${OLVEX_CLE_LIVRAISON}" cle_livraison)
  if(NOT cle_livraison MATCHES "^ssh-ed25519 ")
    message(FATAL_ERROR "OLVEX_CLE_LIVRAISON is not an OpenSSH ssh-ed25519 public key")
  endif()
  install(FILES "${OLVEX_CLE_LIVRAISON}" DESTINATION "${OLVEX_DOSSIER_VERSION}/Ressources/Cles"
          RENAME sign_maj_prd.pub)
endif()

# Relative link targets keep the installation movable (DESTDIR, dpkg, a copied prefix).
file(RELATIVE_PATH vers_installation "/p/${CMAKE_INSTALL_BINDIR}" "/p/${OLVEX_DOSSIER_INSTALLATION}")
install(CODE "
  set(racine \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}\")
  set(lien \"\${racine}/${OLVEX_DOSSIER_INSTALLATION}/${OLVEX_LIEN_ACTIF}\")
  file(REMOVE \"\${lien}\")
  file(CREATE_LINK \"Olvex-${OLVEX_VERSION_LIVREE}\" \"\${lien}\" SYMBOLIC)
  message(STATUS \"Version active : \${lien} -> Olvex-${OLVEX_VERSION_LIVREE}\")
  file(MAKE_DIRECTORY \"\${racine}/${CMAKE_INSTALL_BINDIR}\")
  foreach(exe ${executables_livres})
    file(REMOVE \"\${racine}/${CMAKE_INSTALL_BINDIR}/\${exe}\")
    file(CREATE_LINK \"${vers_installation}/${OLVEX_LIEN_ACTIF}/\${exe}\" \"\${racine}/${CMAKE_INSTALL_BINDIR}/\${exe}\" SYMBOLIC)
  endforeach()
")

# The Debian package: the same layout under /usr, its library dependencies read from the
# executables (dpkg-shlibdeps).
set(CPACK_GENERATOR "DEB")
set(CPACK_PACKAGE_NAME "olvex")
set(CPACK_PACKAGE_VERSION "${OLVEX_VERSION_LIVREE}")
set(CPACK_PACKAGE_VENDOR "Vorlane-Cloud")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Olvex: sauvegarde distribuée chiffrée de bout en bout")
set(CPACK_PACKAGING_INSTALL_PREFIX "/usr")
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "Vorlane-Cloud")
set(CPACK_DEBIAN_PACKAGE_SECTION "utils")
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
include(CPack)
