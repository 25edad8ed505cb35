# Finds Mbed TLS 3.6, yyjson 0.10+ and libcrypto (OpenSSL 3, for SHA-256),
# through their CMake packages first and pkg-config second, and GMime 3.2
# (the MIME reader) and libxml2 (HTML reduced to text) through pkg-config,
# and exposes them as ej::mbedtls, ej::yyjson, ej::crypto, ej::gmime and
# ej::libxml2.

find_package(MbedTLS 3.6 CONFIG QUIET)
if(MbedTLS_FOUND)
  add_library(ej_dep_mbedtls INTERFACE)
  target_link_libraries(ej_dep_mbedtls INTERFACE MbedTLS::mbedtls MbedTLS::mbedx509 MbedTLS::mbedcrypto)
else()
  find_package(PkgConfig REQUIRED)
  pkg_check_modules(EJ_MBEDTLS REQUIRED IMPORTED_TARGET mbedtls>=3.6 mbedx509>=3.6 mbedcrypto>=3.6)
  add_library(ej_dep_mbedtls INTERFACE)
  target_link_libraries(ej_dep_mbedtls INTERFACE PkgConfig::EJ_MBEDTLS)
endif()
add_library(ej::mbedtls ALIAS ej_dep_mbedtls)

# yyjson's CMake package carries no version, so pkg-config (which does) comes
# first; the sources also check YYJSON_VERSION_HEX at compile time.
find_package(PkgConfig QUIET)
if(PkgConfig_FOUND)
  pkg_check_modules(EJ_YYJSON QUIET IMPORTED_TARGET yyjson>=0.10)
endif()
add_library(ej_dep_yyjson INTERFACE)
if(EJ_YYJSON_FOUND)
  target_link_libraries(ej_dep_yyjson INTERFACE PkgConfig::EJ_YYJSON)
else()
  find_package(yyjson CONFIG REQUIRED)
  target_link_libraries(ej_dep_yyjson INTERFACE yyjson::yyjson)
endif()
add_library(ej::yyjson ALIAS ej_dep_yyjson)

# libcrypto's SHA-256 uses the processor's SHA instructions, which Mbed TLS
# does not on x86; the archive digests every byte it writes.
find_package(OpenSSL 3.0 QUIET COMPONENTS Crypto)
add_library(ej_dep_crypto INTERFACE)
if(OpenSSL_FOUND)
  target_link_libraries(ej_dep_crypto INTERFACE OpenSSL::Crypto)
else()
  find_package(PkgConfig REQUIRED)
  pkg_check_modules(EJ_CRYPTO REQUIRED IMPORTED_TARGET libcrypto>=3.0)
  target_link_libraries(ej_dep_crypto INTERFACE PkgConfig::EJ_CRYPTO)
endif()
add_library(ej::crypto ALIAS ej_dep_crypto)

# GMime reads the structure of a message: header unfolding, parameters with
# their continuations and charsets, encoded words, multipart boundaries.
find_package(PkgConfig REQUIRED)
pkg_check_modules(EJ_GMIME REQUIRED IMPORTED_TARGET gmime-3.0>=3.2)
add_library(ej_dep_gmime INTERFACE)
target_link_libraries(ej_dep_gmime INTERFACE PkgConfig::EJ_GMIME)
add_library(ej::gmime ALIAS ej_dep_gmime)

# libxml2's forgiving HTML parser turns HTML-only mail into text.
pkg_check_modules(EJ_LIBXML2 REQUIRED IMPORTED_TARGET libxml-2.0>=2.9)
add_library(ej_dep_libxml2 INTERFACE)
target_link_libraries(ej_dep_libxml2 INTERFACE PkgConfig::EJ_LIBXML2)
add_library(ej::libxml2 ALIAS ej_dep_libxml2)
