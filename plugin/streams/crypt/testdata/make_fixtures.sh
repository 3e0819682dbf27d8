#!/bin/sh
# Makes the test certificates: a self-signed RSA-2048 certificate (DER) and its key (PEM), and
# PKCS #12 containers of both, with the current and the legacy encryption. Run from this folder.
set -eu
openssl req -x509 -newkey rsa:2048 -nodes -keyout rsa2048_key.pem -out rsa2048_cert.pem \
  -days 36500 -subj "/CN=tarvo test protector" 2>/dev/null
openssl x509 -in rsa2048_cert.pem -outform DER -out rsa2048_cert.der
openssl pkcs12 -export -inkey rsa2048_key.pem -in rsa2048_cert.pem -passout pass:fixture \
  -out rsa2048.p12
openssl pkcs12 -export -legacy -inkey rsa2048_key.pem -in rsa2048_cert.pem -passout pass:fixture \
  -out rsa2048_legacy.p12
rm rsa2048_cert.pem
