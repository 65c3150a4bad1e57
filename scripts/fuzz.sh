#!/usr/bin/env bash
# Builds the libFuzzer target over the installer signature check (clang, ASan + UBSan) and runs
# it on seeds made here: the signed test installer, the same image unsigned, and one signed with
# an RFC 3161 timestamp, each checked without and with revocation lists for their roots.
# Findings land in build/fuzz/ as crash-* / leak-* files.
# Usage: scripts/fuzz.sh [SECONDS]   (default 180)
set -euo pipefail
cd "$(dirname "$0")/.."

DURATION="${1:-180}"
OUT="build/fuzz"
mkdir -p "$OUT/corpus"
rm -rf "$OUT/seeds" "$OUT/work"
mkdir -p "$OUT/seeds" "$OUT/work"
W="$OUT/work"

clang++ -std=c++20 -g -O1 -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined \
    -Iservice tests/fuzz/fuzz_authenticode.cpp service/KelvoAuthenticode.cpp \
    service/KelvoAuthenticodeChain.cpp service/KelvoAuthenticodePe.cpp \
    service/KelvoAuthenticodePolicy.cpp service/KelvoSettings.cpp -lcrypto \
    -o "$OUT/fuzz_authenticode"

# The signed test installer, and its image without the signature.
bash scripts/make-test-installer.sh --crl "$W/served" >/dev/null
cp "$W/served/nomvariqVV.exe" "$OUT/seeds/signed.exe"
osslsigncode remove-signature -in "$W/served/nomvariqVV.exe" -out "$OUT/seeds/unsigned.exe" >/dev/null

# A second root with a code-signing certificate and a timestamping authority.
openssl req -x509 -newkey rsa:2048 -nodes -days 3650 -keyout "$W/ca.key" -out "$W/ca.pem" \
    -subj "/O=Orvanta Test/CN=Fuzz Root" -addext "basicConstraints=critical,CA:TRUE" \
    -addext "keyUsage=critical,keyCertSign,cRLSign" 2>/dev/null
printf 'basicConstraints=CA:FALSE\nkeyUsage=critical,digitalSignature\nextendedKeyUsage=codeSigning\n' \
    >"$W/cs.ext"
printf 'basicConstraints=CA:FALSE\nkeyUsage=critical,digitalSignature\nextendedKeyUsage=critical,timeStamping\n' \
    >"$W/tsa.ext"
for who in cs tsa; do
    openssl req -new -newkey rsa:2048 -nodes -keyout "$W/$who.key" -out "$W/$who.csr" \
        -subj "/O=Orvanta/CN=Fuzz $who" 2>/dev/null
    openssl x509 -req -in "$W/$who.csr" -CA "$W/ca.pem" -CAkey "$W/ca.key" -CAcreateserial \
        -days 365 -extfile "$W/$who.ext" -out "$W/$who.pem" 2>/dev/null
done
cat "$W/tsa.pem" "$W/ca.pem" >"$W/tsa-chain.pem"
now="$(date +%s)"
osslsigncode sign -certs "$W/cs.pem" -key "$W/cs.key" -h sha256 -time "$now" \
    -TSA-certs "$W/tsa-chain.pem" -TSA-key "$W/tsa.key" -TSA-time "$now" \
    -in "$OUT/seeds/unsigned.exe" -out "$OUT/seeds/stamped.exe" >/dev/null

# That root's revocation list, revoking nothing.
: >"$W/index.txt"
echo 01 >"$W/crlnumber"
printf '[ca]\ndefault_ca = fuzz\n[fuzz]\ndatabase = %s\ncrlnumber = %s\ndefault_md = sha256\ndefault_crl_days = 30\n' \
    "$W/index.txt" "$W/crlnumber" >"$W/ca.cnf"
openssl ca -config "$W/ca.cnf" -cert "$W/ca.pem" -keyfile "$W/ca.key" -gencrl -out "$W/crl.pem" \
    2>/dev/null

cat "$W/served/codesign-ca.pem" "$W/ca.pem" >"$OUT/fuzz-ca.pem"
cat "$W/served/codesign-crl.pem" "$W/crl.pem" >"$OUT/fuzz-crl.pem"
export BRAVUNO_FUZZ_CA_FILE="$PWD/$OUT/fuzz-ca.pem"
export BRAVUNO_FUZZ_CRL_FILE="$PWD/$OUT/fuzz-crl.pem"
cd "$OUT"
./fuzz_authenticode -max_total_time="$DURATION" -max_len=16384 -print_final_stats=1 \
    corpus seeds
