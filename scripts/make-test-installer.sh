#!/usr/bin/env bash
# Makes the signed test installer that the local registration service serves:
#   OUTDIR/nomvariqVV.exe    a small valid PE32 program, Authenticode-signed with SHA-256
#   OUTDIR/codesign-ca.pem   the throw-away root that issued the signing certificate
#   OUTDIR/codesign-crl.pem  with --crl or --revoke: that root's CRL, revoking nothing (--crl)
#                            or the installer's signing certificate for key compromise (--revoke)
# Trust it with BRAVUNO_CODESIGN_CA_FILE=OUTDIR/codesign-ca.pem (and
# BRAVUNO_CODESIGN_CRL_FILE=OUTDIR/codesign-crl.pem). The signer's subject is
# C=DE, O=PUBLISHER (default "Orvanta"), CN=PUBLISHER Code Signing (test). The private keys live
# only in a temporary folder and are deleted, so every run makes a fresh CA that can sign nothing
# else.
# Usage: make-test-installer.sh [--crl | --revoke] OUTDIR [PUBLISHER]
set -euo pipefail

CRL=""
case "${1:-}" in
--crl | --revoke)
    CRL="$1"
    shift
    ;;
esac
if [ "$#" -lt 1 ] || [ "$#" -gt 2 ]; then
    echo "usage: $0 [--crl | --revoke] OUTDIR [PUBLISHER]" >&2
    exit 2
fi
OUTDIR="$1"
PUBLISHER="${2:-Orvanta}"
for tool in openssl osslsigncode; do
    command -v "$tool" >/dev/null || { echo "$0: $tool is missing (scripts/deps.sh installs it)" >&2; exit 1; }
done

WORK="$(mktemp -d)"
trap 'rm -rf "$WORK"' EXIT
umask 077

# Little-endian integers as raw bytes.
u8() { printf "\\x$(printf %02x "$(($1 & 255))")"; }
u16() { u8 "$1"; u8 "$(($1 >> 8))"; }
u32() { u16 "$(($1 & 65535))"; u16 "$((($1 >> 16) & 65535))"; }
zeros() { head -c "$1" /dev/zero; }

# A PE32 GUI program for x86 whose only code is "xor eax, eax; ret": it starts and exits with 0.
# Headers take 0x200 bytes, the one .text section 0x800, so the file is 2560 bytes long.
make_pe() {
    # DOS header: "MZ", then e_lfanew at 0x3C points at the PE signature at 0x80.
    printf 'MZ'
    zeros 58
    u32 0x80
    zeros 64
    # PE signature and COFF header: i386, one section, 224-byte optional header,
    # executable image, 32-bit, relocations stripped.
    printf 'PE\0\0'
    u16 0x014c; u16 1; u32 0; u32 0; u32 0; u16 224; u16 0x0103
    # Optional header (PE32).
    u16 0x010b; u8 1; u8 0          # magic, linker version
    u32 0x800; u32 0; u32 0         # size of code, initialised and uninitialised data
    u32 0x1000; u32 0x1000; u32 0x1000 # entry point, base of code, base of data
    u32 0x400000; u32 0x1000; u32 0x200 # image base, section and file alignment
    u16 5; u16 1; u16 0; u16 0; u16 5; u16 1 # OS, image and subsystem versions
    u32 0; u32 0x2000; u32 0x200; u32 0 # reserved, size of image, size of headers, checksum
    u16 2; u16 0x0100               # GUI subsystem, NX compatible
    u32 0x100000; u32 0x1000; u32 0x100000; u32 0x1000 # stack and heap reserve / commit
    u32 0; u32 16                   # loader flags, number of data directories
    zeros 128                       # 16 empty data directories
    # Section table: .text, readable executable code at RVA 0x1000, raw data at 0x200.
    printf '.text\0\0\0'
    u32 0x10; u32 0x1000; u32 0x800; u32 0x200; u32 0; u32 0; u16 0; u16 0; u32 0x60000020
    zeros $((0x200 - 0x1a0))
    # Section data.
    printf '\x31\xc0\xc3'
    printf 'Nomvariq test installer'
    zeros $((0x800 - 3 - 23))
}
make_pe >"$WORK/unsigned.exe"

# Test CA and a code-signing certificate issued by it.
openssl req -x509 -newkey rsa:2048 -nodes -sha256 -days 3650 -keyout "$WORK/ca.key" \
    -out "$WORK/ca.pem" -subj "/O=Orvanta Test/CN=Bravuno Test Code Signing CA" \
    -addext "basicConstraints=critical,CA:TRUE" -addext "keyUsage=critical,keyCertSign,cRLSign" \
    2>/dev/null
cat >"$WORK/leaf.ext" <<'EOF'
basicConstraints=critical,CA:FALSE
keyUsage=critical,digitalSignature
extendedKeyUsage=codeSigning
subjectKeyIdentifier=hash
authorityKeyIdentifier=keyid
EOF
openssl req -new -newkey rsa:2048 -nodes -keyout "$WORK/sign.key" -out "$WORK/sign.csr" \
    -subj "/C=DE/O=${PUBLISHER//\//\\/}/CN=${PUBLISHER//\//\\/} Code Signing (test)" 2>/dev/null
openssl x509 -req -in "$WORK/sign.csr" -CA "$WORK/ca.pem" -CAkey "$WORK/ca.key" \
    -CAcreateserial -sha256 -days 825 -extfile "$WORK/leaf.ext" -out "$WORK/sign.pem" 2>/dev/null

osslsigncode sign -certs "$WORK/sign.pem" -key "$WORK/sign.key" -h sha256 -n "Nomvariq" \
    -in "$WORK/unsigned.exe" -out "$WORK/signed.exe" >/dev/null

if [ -n "$CRL" ]; then
    : >"$WORK/index.txt"
    echo 01 >"$WORK/crlnumber"
    printf '[ca]\ndefault_ca = test\n[test]\ndatabase = %s\ncrlnumber = %s\ndefault_md = sha256\ndefault_crl_days = 30\n' \
        "$WORK/index.txt" "$WORK/crlnumber" >"$WORK/ca.cnf"
    if [ "$CRL" = --revoke ]; then
        openssl ca -config "$WORK/ca.cnf" -cert "$WORK/ca.pem" -keyfile "$WORK/ca.key" \
            -revoke "$WORK/sign.pem" -crl_reason keyCompromise 2>/dev/null
    fi
    openssl ca -config "$WORK/ca.cnf" -cert "$WORK/ca.pem" -keyfile "$WORK/ca.key" -gencrl \
        -out "$WORK/crl.pem" 2>/dev/null
fi

mkdir -p "$OUTDIR"
umask 022
# A checked installer is read-only: replace it rather than write into it.
rm -f "$OUTDIR/nomvariqVV.exe"
cp "$WORK/signed.exe" "$OUTDIR/nomvariqVV.exe"
cp "$WORK/ca.pem" "$OUTDIR/codesign-ca.pem"
chmod 644 "$OUTDIR/nomvariqVV.exe" "$OUTDIR/codesign-ca.pem"
if [ -n "$CRL" ]; then
    cp "$WORK/crl.pem" "$OUTDIR/codesign-crl.pem"
    chmod 644 "$OUTDIR/codesign-crl.pem"
fi
echo "$OUTDIR/nomvariqVV.exe"
