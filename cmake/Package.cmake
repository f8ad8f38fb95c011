# `cpack -G DEB`: a Debian package of the installed tree (see Install.cmake) with its binary
# stripped, its library dependencies worked out by dpkg-shlibdeps, and the programs that the
# shell runs named by hand. Its copyright, changelog and lintian overrides (cmake/debian/) are
# installed with the rest, under share/doc/ and share/lintian/. When the environment names the
# publisher's Ed25519 private key (TALVO_INSTALLER_SIGNING_KEY, a PEM file), the package is
# signed with talvo-sign-installer, so that the self-update of a shell built with the matching
# TALVO_INSTALLER_PUBLISHER_KEY accepts it.
set(TALVO_PACKAGE_MAINTAINER "Talvo <desktop@${TALVO_MAKER_DOMAIN}>" CACHE STRING
    "Maintainer of the Debian package (name <address>)")

# The package's own documents. The changelog's newest entry is this version.
file(STRINGS ${CMAKE_SOURCE_DIR}/cmake/debian/changelog.in _talvo_changelog_top LIMIT_COUNT 1)
if(NOT _talvo_changelog_top MATCHES "^talvo-orvanel \\(${PROJECT_VERSION}\\) ")
  message(FATAL_ERROR "cmake/debian/changelog.in begins with \"${_talvo_changelog_top}\": "
                      "give version ${PROJECT_VERSION} an entry at its top")
endif()
set(_talvo_doc ${CMAKE_INSTALL_DATADIR}/doc/talvo-orvanel)
configure_file(${CMAKE_SOURCE_DIR}/cmake/debian/copyright.in ${TALVO_GENERATED_DIR}/copyright
               @ONLY)
configure_file(${CMAKE_SOURCE_DIR}/cmake/debian/changelog.in ${TALVO_GENERATED_DIR}/changelog
               @ONLY)
talvo_gzip(${TALVO_GENERATED_DIR}/changelog)
install(FILES ${TALVO_GENERATED_DIR}/copyright ${TALVO_GENERATED_DIR}/changelog.gz
        DESTINATION ${_talvo_doc})
install(FILES ${CMAKE_SOURCE_DIR}/cmake/debian/lintian-overrides
        DESTINATION ${CMAKE_INSTALL_DATADIR}/lintian/overrides RENAME talvo-orvanel)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME talvo-orvanel)
# The package carries the version that the shell reports of itself; the project's must agree.
file(STRINGS ${CMAKE_SOURCE_DIR}/config/app_config.hpp _talvo_version_line
     REGEX "kVersion = \"[^\"]+\"")
string(REGEX MATCH "\"([^\"]+)\"" _talvo_version "${_talvo_version_line}")
if(NOT CMAKE_MATCH_1 STREQUAL PROJECT_VERSION)
  message(FATAL_ERROR "config/app_config.hpp gives version \"${CMAKE_MATCH_1}\", "
                      "the project ${PROJECT_VERSION}: make them agree")
endif()
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR Talvo)
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${TALVO_PACKAGE_DESCRIPTION}")
set(CPACK_PACKAGE_DESCRIPTION
    "The desktop window of the Orvanel laboratory panel of the Talvo platform.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${TALVO_PACKAGE_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_SECTION science)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_STRIP_FILES ON)
# What the shell starts or talks to, which no library dependency names: xdg-open opens a
# downloaded package for the self-update; spd-say speaks; the Secret Service keeps the shared
# sign-in; the offline page's symbol is a colour emoji.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "xdg-utils")
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "speech-dispatcher, gnome-keyring, fonts-noto-color-emoji")

set(CPACK_TALVO_SIGN_TOOL ${CMAKE_BINARY_DIR}/tools/sign-installer/talvo-sign-installer)
set(CPACK_POST_BUILD_SCRIPTS ${CMAKE_SOURCE_DIR}/cmake/SignPackage.cmake)

include(CPack)
