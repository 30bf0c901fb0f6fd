# The Windows cross-build's libraries, under the names the Linux build's
# packages give them, so every CMakeLists of the project builds on both.
# KORVANA_WINDOWS_PREFIX is the prefix scripts/build_windows_deps.sh fills:
# static OpenSSL, libxml2, libcurl and GoogleTest; cpp-httplib, date's tz and
# the header-only libraries.
set(KORVANA_WINDOWS_PREFIX "" CACHE PATH "Static Windows libraries (scripts/build_windows_deps.sh)")
if(NOT EXISTS "${KORVANA_WINDOWS_PREFIX}/.complete")
  message(FATAL_ERROR "KORVANA_WINDOWS_PREFIX must name a prefix built by scripts/build_windows_deps.sh")
endif()
set(_w ${KORVANA_WINDOWS_PREFIX})
list(APPEND CMAKE_FIND_ROOT_PATH ${_w})
list(APPEND CMAKE_PREFIX_PATH ${_w})

# Windows 10 API, UTF-16 Win32 calls, no min/max macros; one static executable
# needing only the system's DLLs.
add_compile_definitions(UNICODE _UNICODE NOMINMAX WIN32_LEAN_AND_MEAN _WIN32_WINNT=0x0A00)
add_link_options(-static -static-libgcc -static-libstdc++)

find_package(Threads REQUIRED)

# CTest runs the Windows test programs under wine.
find_program(KORVANA_WINE wine)
if(KORVANA_WINE)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${KORVANA_WINE})
endif()

function(_korvana_static name lib)
  add_library(${name} STATIC IMPORTED GLOBAL)
  set_target_properties(${name} PROPERTIES IMPORTED_LOCATION ${_w}/lib/${lib}
    INTERFACE_INCLUDE_DIRECTORIES ${_w}/include)
endfunction()
function(_korvana_headers name)
  add_library(${name} INTERFACE IMPORTED GLOBAL)
  set_target_properties(${name} PROPERTIES INTERFACE_INCLUDE_DIRECTORIES ${_w}/include)
endfunction()

_korvana_static(OpenSSL::Crypto libcrypto.a)
set_property(TARGET OpenSSL::Crypto PROPERTY INTERFACE_LINK_LIBRARIES ws2_32 crypt32 user32 advapi32)
_korvana_static(OpenSSL::SSL libssl.a)
set_property(TARGET OpenSSL::SSL PROPERTY INTERFACE_LINK_LIBRARIES OpenSSL::Crypto)

file(GLOB _xml2 ${_w}/lib/libxml2*.a)
_korvana_static(LibXml2::LibXml2 libxml2.a)
list(GET _xml2 0 _xml2)
set_target_properties(LibXml2::LibXml2 PROPERTIES IMPORTED_LOCATION ${_xml2}
  INTERFACE_INCLUDE_DIRECTORIES "${_w}/include;${_w}/include/libxml2"
  INTERFACE_COMPILE_DEFINITIONS LIBXML_STATIC
  INTERFACE_LINK_LIBRARIES "ws2_32;bcrypt")

file(GLOB _curl ${_w}/lib/libcurl*.a)
list(GET _curl 0 _curl)
_korvana_static(CURL::libcurl libcurl.a)
set_target_properties(CURL::libcurl PROPERTIES IMPORTED_LOCATION ${_curl}
  INTERFACE_COMPILE_DEFINITIONS CURL_STATICLIB
  INTERFACE_LINK_LIBRARIES "OpenSSL::SSL;ws2_32;crypt32;bcrypt;iphlpapi")

_korvana_headers(nlohmann_json::nlohmann_json)
_korvana_headers(fmt::fmt)
set_property(TARGET fmt::fmt PROPERTY INTERFACE_COMPILE_DEFINITIONS FMT_HEADER_ONLY)
_korvana_headers(spdlog::spdlog)
set_target_properties(spdlog::spdlog PROPERTIES
  INTERFACE_COMPILE_DEFINITIONS "SPDLOG_HEADER_ONLY;SPDLOG_FMT_EXTERNAL"
  INTERFACE_LINK_LIBRARIES fmt::fmt)
# The HTTP layer serves plain HTTP on loopback: no TLS in cpp-httplib here.
_korvana_headers(PkgConfig::HTTPLIB)
set_property(TARGET PkgConfig::HTTPLIB PROPERTY INTERFACE_LINK_LIBRARIES ws2_32 crypt32)
# xmlsec is used only by the Linux tests' verifications.
add_library(PkgConfig::XMLSEC INTERFACE IMPORTED GLOBAL)

# date's tz over the text database of the tzdata/ folder shipped beside the
# agent (generated from the build machine's tzdata by scripts/gen_tzdata.py).
add_library(korvana_date_tz STATIC ${_w}/src/date/tz.cpp)
target_include_directories(korvana_date_tz SYSTEM PUBLIC ${_w}/include)
target_compile_definitions(korvana_date_tz PUBLIC USE_OS_TZDB=0 HAS_REMOTE_API=0 AUTO_DOWNLOAD=0
  PRIVATE INSTALL=.)
target_link_libraries(korvana_date_tz PUBLIC shell32 ole32)
add_library(date::date-tz ALIAS korvana_date_tz)
find_package(Python3 REQUIRED COMPONENTS Interpreter)
set(KORVANA_TZDATA_DIR ${CMAKE_BINARY_DIR}/tzdata)
add_custom_command(OUTPUT ${KORVANA_TZDATA_DIR}/southamerica
  COMMAND Python3::Interpreter ${CMAKE_SOURCE_DIR}/scripts/gen_tzdata.py ${KORVANA_TZDATA_DIR}
  DEPENDS ${CMAKE_SOURCE_DIR}/scripts/gen_tzdata.py /usr/share/zoneinfo/tzdata.zi
  COMMENT "Time-zone folder tzdata/")
add_custom_target(korvana_tzdata ALL DEPENDS ${KORVANA_TZDATA_DIR}/southamerica)

# Tests that run as Windows programs (under wine in CI): those that need no
# Linux program, no POSIX facility and no xmlsec verification; NAME:FILTER
# leaves out the cases of a test that do (a GoogleTest filter).
set(KORVANA_WINDOWS_TESTS
  env_test nfe_decimal_test nfe_base64_test nfe_xml_test escpos_test
  xml_archive_test company_registry_test init_routes_test validacao_test resposta_sefaz_test
  nfe_document_test:-IbgeTest.CommittedTableIsTheGeneratorsOutput)
