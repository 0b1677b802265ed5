#!/bin/sh
# Mints a compact JWT with openssl alone, independently of the code under test.
# Usage: mint_token.sh <secret> <header json> <payload json> [sha256|sha512]
set -eu
secret=$1
header=$2
payload=$3
digest=${4:-sha256}

b64url() {
  openssl base64 -A | tr '+/' '-_' | tr -d '='
}

input="$(printf '%s' "$header" | b64url).$(printf '%s' "$payload" | b64url)"
sig=$(printf '%s' "$input" | openssl dgst "-$digest" -hmac "$secret" -binary | b64url)
printf '%s.%s\n' "$input" "$sig"
