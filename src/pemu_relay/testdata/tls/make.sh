#!/bin/sh
# Makes the relay client's test certificates once (they are committed): a test CA, a server certificate from it
# for "relay.test", "localhost", 127.0.0.1 and ::1, and a second CA that nothing trusts with a certificate for the
# same names. EC P-256 keys; valid for a century.
set -eu
cd "$(dirname "$0")"
days=36500
ext() {
  cat <<X
basicConstraints=critical,CA:FALSE
keyUsage=critical,digitalSignature
extendedKeyUsage=serverAuth
subjectAltName=DNS:relay.test,DNS:localhost,IP:127.0.0.1,IP:::1
X
}
for ca in ca other_ca; do
  openssl ecparam -name prime256v1 -genkey -noout -out $ca.key.tmp
  openssl pkcs8 -topk8 -nocrypt -in $ca.key.tmp -out $ca.key && rm $ca.key.tmp
  openssl req -x509 -new -key $ca.key -subj "/CN=relay client test $ca" -days $days -sha256 \
    -addext "basicConstraints=critical,CA:TRUE" -addext "keyUsage=critical,keyCertSign,cRLSign" -out $ca.pem
  openssl x509 -in $ca.pem -outform DER -out $ca.der
done
issue() {  # issue <name> <ca>
  openssl ecparam -name prime256v1 -genkey -noout -out $1.key.tmp
  openssl pkcs8 -topk8 -nocrypt -in $1.key.tmp -out $1.key && rm $1.key.tmp
  openssl req -new -key $1.key -subj "/CN=relay.test" -out $1.csr
  ext > $1.ext
  openssl x509 -req -in $1.csr -CA $2.pem -CAkey $2.key -CAcreateserial -days $days -sha256 -extfile $1.ext -out $1.pem
  rm $1.csr $1.ext
}
issue server ca
issue other_server other_ca
rm -f *.srl
