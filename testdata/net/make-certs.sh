#!/usr/bin/env bash
# Makes the TLS fixtures of the network tests in DIR (EC P-256, the openssl CLI):
#   ca.pem / ca.key            the test CA
#   server.pem / server.key    for localhost, 127.0.0.1, *.test and h1.test, h2.test, h3.test,
#                              dead.test by name (TLS libraries match no wildcard directly
#                              under a top-level name), signed by the CA
#   other-ca.pem, other.pem / other.key   a second CA and a server certificate it signed
#   client-ca.pem / client-ca.key          the CA that client certificates must chain to
#   client.pem, client.key     a client certificate and its key encrypted with the
#                              pass phrase "client-pass"
#   make-certs.sh DIR
set -euo pipefail
dir=${1:?usage: make-certs.sh DIR}
mkdir -p "$dir"
cd "$dir"
days=3650
key() { openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out "$1" 2>/dev/null; }
ca() { # name subject
  key "$1.key"
  openssl req -x509 -new -key "$1.key" -subj "/CN=$2" -days $days -out "$1.pem" \
    -addext "basicConstraints=critical,CA:TRUE" -addext "keyUsage=critical,keyCertSign,cRLSign" 2>/dev/null
}
leaf() { # name ca subject extensions
  key "$1.key"
  openssl req -new -key "$1.key" -subj "/CN=$3" -out "$1.csr" 2>/dev/null
  printf '%s\n' "$4" > "$1.ext"
  openssl x509 -req -in "$1.csr" -CA "$2.pem" -CAkey "$2.key" -CAcreateserial -days $days \
    -extfile "$1.ext" -out "$1.pem" 2>/dev/null
  rm -f "$1.csr" "$1.ext"
}
ca ca "Test CA"
ca other-ca "Other Test CA"
ca client-ca "Client Test CA"
server_ext="subjectAltName=DNS:localhost,IP:127.0.0.1,DNS:*.test,DNS:h1.test,DNS:h2.test,DNS:h3.test,DNS:dead.test
extendedKeyUsage=serverAuth"
leaf server ca localhost "$server_ext"
leaf other other-ca localhost "$server_ext"
leaf client-plain client-ca "test client" "extendedKeyUsage=clientAuth"
openssl pkey -in client-plain.key -aes256 -passout pass:client-pass -out client.key 2>/dev/null
mv client-plain.pem client.pem
rm -f client-plain.key ./*.srl
