#!/bin/sh
# Regenerates the throwaway TLS material used by the configuration unit tests.
# Nothing here protects anything: every key is public test data.
set -eu
cd "$(dirname "$0")"
days=36500
subj() { printf '/CN=%s' "$1"; }

openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days $days \
  -subj "$(subj 'SkyVane Test CA')" -keyout ca.key -out ca.pem 2>/dev/null

leaf() {  # name keytype-args...
  name=$1; shift
  openssl req -newkey "$@" -nodes -subj "$(subj localhost)" -keyout "$name.key" -out "$name.csr" 2>/dev/null
  openssl x509 -req -in "$name.csr" -CA ca.pem -CAkey ca.key -CAcreateserial -days $days \
    -out "$name.pem" 2>/dev/null
  rm -f "$name.csr"
}
leaf server ec -pkeyopt ec_paramgen_curve:P-256
leaf renewed ec -pkeyopt ec_paramgen_curve:P-256
leaf rsa rsa:2048
leaf ed25519 ed25519
# The same EC key in SEC 1 form and the RSA key in PKCS #1 form.
openssl ec -in server.key -out server-sec1.key 2>/dev/null
openssl rsa -in rsa.key -traditional -out rsa-pkcs1.key 2>/dev/null
# Certificate and key in one file; a chain of leaf and CA.
cat server.pem server.key > combined.pem
cat server.pem ca.pem > chain.pem
rm -f ca.key ca.srl
