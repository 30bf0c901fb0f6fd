#!/usr/bin/env bash
# Builds the static Windows (x86_64, mingw-w64) libraries the agent links from
# the pinned sources in third_party/windows, into a prefix outside the clone:
#   $KORVANA_WINDOWS_CACHE/<key>   (default ~/.cache/korvana-windows/<key>)
# The key is a hash of SHA256SUMS, this script and the compiler's version, so
# a changed source, recipe or compiler builds a fresh prefix. Prints the
# prefix's path as its last line. A prefix is used only once it is complete
# (built under a temporary name, then renamed).
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$(pwd)
SRC=$ROOT/third_party/windows
HOST=x86_64-w64-mingw32
CC=$HOST-gcc-posix
CXX=$HOST-g++-posix
JOBS=${JOBS:-4}

(cd "$SRC" && sha256sum --quiet -c SHA256SUMS) >&2 || { echo "third_party/windows: checksum mismatch" >&2; exit 1; }

key=$( { cat "$SRC/SHA256SUMS" "$ROOT/scripts/build_windows_deps.sh"; $CXX --version | head -1; } | sha256sum | cut -c1-16)
CACHE=${KORVANA_WINDOWS_CACHE:-$HOME/.cache/korvana-windows}
PREFIX=$CACHE/$key
if [ -f "$PREFIX/.complete" ]; then
  echo "$PREFIX"
  exit 0
fi

mkdir -p "$CACHE"
WORK=$(mktemp -d "$CACHE/build.XXXXXX")
trap 'rm -rf "$WORK"' EXIT
STAGE=$WORK/prefix
mkdir -p "$STAGE/include" "$STAGE/lib"
log() { echo "windows deps: $* ($(date +%H:%M:%S))" >&2; }

cat > "$WORK/toolchain.cmake" <<EOF
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(CMAKE_C_COMPILER $CC)
set(CMAKE_CXX_COMPILER $CXX)
set(CMAKE_RC_COMPILER $HOST-windres)
set(CMAKE_FIND_ROOT_PATH $STAGE /usr/$HOST)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
EOF

log "OpenSSL"
tar -C "$WORK" -xzf "$SRC/openssl_3.0.22.orig.tar.gz"
(cd "$WORK/openssl-3.0.22" &&
  # Only what the agent and libcurl use: TLS 1.2/1.3 over TCP, RSA and EC,
  # X.509, PKCS#12 (legacy ciphers included, for older A1 certificates),
  # OCSP; no tests, no datagram TLS, SRP or the national and
  # rarely used ciphers.
  ./Configure mingw64 --cross-compile-prefix=$HOST- no-shared no-module no-tests \
    no-dtls no-sctp no-srp no-gost no-idea no-seed no-aria no-sm2 no-sm3 no-sm4 no-whirlpool \
    no-mdc2 no-rc5 no-ts no-cmp no-ct no-ssl-trace no-unit-test \
    --prefix="$STAGE" --libdir=lib CC=gcc-posix CXX=g++-posix >/dev/null &&
  make -j"$JOBS" build_libs >/dev/null && make install_dev >/dev/null) >&2

log "libxml2"
tar -C "$WORK" -xJf "$SRC/libxml2_2.9.14+dfsg.orig.tar.xz"
cmake -S "$WORK/libxml2-2.9.14" -B "$WORK/libxml2-build" -DCMAKE_TOOLCHAIN_FILE="$WORK/toolchain.cmake" \
  -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$STAGE" -DBUILD_SHARED_LIBS=OFF \
  -DLIBXML2_WITH_PYTHON=OFF -DLIBXML2_WITH_LZMA=OFF -DLIBXML2_WITH_ZLIB=OFF -DLIBXML2_WITH_ICONV=OFF \
  -DLIBXML2_WITH_ICU=OFF -DLIBXML2_WITH_HTTP=OFF -DLIBXML2_WITH_FTP=OFF -DLIBXML2_WITH_TESTS=OFF \
  -DLIBXML2_WITH_PROGRAMS=OFF >/dev/null
cmake --build "$WORK/libxml2-build" -j"$JOBS" >/dev/null
cmake --install "$WORK/libxml2-build" >/dev/null

# libcurl with HTTP and HTTPS only: the agent asks for nothing else (SEFAZ
# over https, updates over http/https).
log "libcurl"
tar -C "$WORK" -xzf "$SRC/curl_7.88.1.orig.tar.gz"
cmake -S "$WORK/curl-7.88.1" -B "$WORK/curl-build" -DCMAKE_TOOLCHAIN_FILE="$WORK/toolchain.cmake" \
  -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$STAGE" -DBUILD_SHARED_LIBS=OFF -DBUILD_CURL_EXE=OFF \
  -DBUILD_TESTING=OFF -DCURL_USE_OPENSSL=ON -DOPENSSL_ROOT_DIR="$STAGE" -DOPENSSL_USE_STATIC_LIBS=ON \
  -DCURL_USE_SCHANNEL=OFF -DCURL_ZLIB=OFF -DCURL_USE_LIBSSH2=OFF -DCURL_USE_LIBPSL=OFF -DUSE_NGHTTP2=OFF \
  -DCURL_BROTLI=OFF -DCURL_ZSTD=OFF -DUSE_LIBIDN2=OFF -DENABLE_UNIX_SOCKETS=OFF -DCURL_DISABLE_LDAP=ON \
  -DCURL_CA_BUNDLE=none -DCURL_CA_PATH=none -DCURL_DISABLE_NTLM=ON \
  -DCURL_DISABLE_DICT=ON -DCURL_DISABLE_FILE=ON -DCURL_DISABLE_FTP=ON -DCURL_DISABLE_GOPHER=ON \
  -DCURL_DISABLE_IMAP=ON -DCURL_DISABLE_MQTT=ON -DCURL_DISABLE_POP3=ON -DCURL_DISABLE_RTSP=ON \
  -DCURL_DISABLE_SMB=ON -DCURL_DISABLE_SMTP=ON -DCURL_DISABLE_TELNET=ON -DCURL_DISABLE_TFTP=ON >/dev/null
cmake --build "$WORK/curl-build" -j"$JOBS" >/dev/null
cmake --install "$WORK/curl-build" >/dev/null

log "GoogleTest"
cmake -S /usr/src/googletest -B "$WORK/gtest-build" -DCMAKE_TOOLCHAIN_FILE="$WORK/toolchain.cmake" \
  -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$STAGE" -DBUILD_SHARED_LIBS=OFF -Dgtest_disable_pthreads=OFF >/dev/null
cmake --build "$WORK/gtest-build" -j"$JOBS" >/dev/null
cmake --install "$WORK/gtest-build" >/dev/null

log "header-only libraries and date's tz"
tar -C "$WORK" -xJf "$SRC/cpp-httplib_0.11.4+ds.orig.tar.xz"
cp "$WORK"/yhirose-cpp-httplib-*/httplib.h "$STAGE/include/"
tar -C "$WORK" -xJf "$SRC/howardhinnant-date_3.0.1+ds.orig.tar.xz"
cp -r "$WORK/howardhinnant-date-3.0.1+ds/include/date" "$STAGE/include/"
mkdir -p "$STAGE/src/date"
cp "$WORK/howardhinnant-date-3.0.1+ds/src/tz.cpp" "$STAGE/src/date/"
# Debian's header-only libraries (the same versions the Linux agent uses).
cp -r /usr/include/nlohmann /usr/include/kainjow /usr/include/spdlog /usr/include/fmt "$STAGE/include/"
# Debian's fmt is compiled into libfmt on Linux; here fmt and spdlog are
# header-only, which their own macros select.
touch "$STAGE/.complete"
rm -rf "$PREFIX"
mv "$STAGE" "$PREFIX"
log "done: $PREFIX"
echo "$PREFIX"
