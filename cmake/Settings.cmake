# Build settings, compiled into one generated header (talvo/settings.hpp).
set(TALVO_APP_HOST "app.talvo.example" CACHE STRING "Host of the application server (panel host)")
set(TALVO_SIBLING_HOST "pexa.talvo.example" CACHE STRING "Host of the sibling product under the maker's domain")
set(TALVO_MAKER_DOMAIN "talvo.example" CACHE STRING "The maker's internet domain")
set(TALVO_IDENTIFIER "example.talvo.desktop.orvanel" CACHE STRING "Application identifier (reverse domain, four segments)")
set(TALVO_INSTALLER_PUBLISHER_KEY "" CACHE STRING
    "Ed25519 public key (64 hex digits) of the installer publisher; empty trusts no installer")

# The credential-store service: the maker's domain with its labels reversed + ".desktop.signin".
string(REPLACE "." ";" _labels "${TALVO_MAKER_DOMAIN}")
list(REVERSE _labels)
list(JOIN _labels "." _reversed)
set(TALVO_STORE_SERVICE "${_reversed}.desktop.signin")

set(TALVO_GENERATED_DIR ${CMAKE_BINARY_DIR}/generated)
configure_file(${CMAKE_SOURCE_DIR}/cmake/settings.hpp.in ${TALVO_GENERATED_DIR}/talvo/settings.hpp @ONLY)

add_library(talvo_settings INTERFACE)
target_include_directories(talvo_settings INTERFACE ${TALVO_GENERATED_DIR})
