#!/bin/sh
# Makes the certificates a fake SEFAZ serves with: a test CA (DIR/ca.key,
# DIR/ca.pem, which the station trusts through its certs/) and a server
# certificate for 127.0.0.1 and localhost issued by it (DIR/server.key,
# DIR/server.pem), valid for DAYS days (default 30). Test use only.
#   scripts/fake_sefaz_certs.sh DIR [DAYS] [LABEL]   (LABEL goes into the subjects)
set -eu
dir=$1
days=${2:-30}
label=${3:-Fake SEFAZ}
mkdir -p "$dir"
ossl() { openssl "$@" >/dev/null 2>&1 || { echo "openssl $1 failed" >&2; exit 1; }; }
ossl req -x509 -newkey rsa:2048 -nodes -keyout "$dir/ca.key" -out "$dir/ca.pem" -days "$days" \
  -subj "/C=BR/O=$label/CN=$label Root CA"
ossl req -newkey rsa:2048 -nodes -keyout "$dir/server.key" -out "$dir/server.csr" \
  -subj "/C=BR/O=$label/CN=127.0.0.1"
printf 'subjectAltName=IP:127.0.0.1,DNS:localhost\nextendedKeyUsage=serverAuth\n' >"$dir/server.ext"
ossl x509 -req -in "$dir/server.csr" -CA "$dir/ca.pem" -CAkey "$dir/ca.key" -CAcreateserial \
  -out "$dir/server.pem" -days "$days" -extfile "$dir/server.ext"
