#!/usr/bin/env bash
# Test certificates for the local update service. Usage: make_test_certs.sh OUTDIR [HOST]
#
#   ca.pem / ca.der / ca.key     test certificate authority
#   server.pem / server.key      localhost + 127.0.0.1, signed by the test CA
#   stage.pem / stage.key        HOST (a name or an IPv4 address), signed by the
#                                test CA; only when HOST is given (ci/try-release.sh
#                                stands in for a build's own service host with it)
#   wrong.pem / wrong.key        wrong.example only, signed by the test CA
#   untrusted.pem / untrusted.key  localhost, self-signed (no CA trusts it)
#
# RSA 2048, SHA-256, valid for ten years. Existing files are kept, so test runs
# can call this every time; a new CA re-issues the certificates it signs.
set -euo pipefail
case "${1:-}" in -h|--help) sed -n '2,/^set -euo/{/^#/s/^# \{0,1\}//p}' "$0"; exit 0 ;; esac

[ $# -eq 1 ] || [ $# -eq 2 ] || { echo "usage: $0 OUTDIR [HOST]" >&2; exit 2; }
out=$1
stage_host=${2:-}
case "$stage_host" in
*[!A-Za-z0-9.-]*) echo "make_test_certs.sh: not a host name: $stage_host" >&2; exit 2 ;;
esac
mkdir -p "$out"
cd "$out"

days=3650
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# A minimal configuration, so the host's openssl.cnf adds no extensions of its own.
cat >"$work/req.cnf" <<'EOF'
[req]
distinguished_name = dn
prompt = no
[dn]
EOF

serial() { echo "0x$(openssl rand -hex 8)"; }

# leaf_extensions SAN: the extensions of a TLS server certificate.
leaf_extensions() {
    printf '%s\n' \
        "basicConstraints = critical, CA:FALSE" \
        "keyUsage = critical, digitalSignature, keyEncipherment" \
        "extendedKeyUsage = serverAuth" \
        "subjectKeyIdentifier = hash" \
        "subjectAltName = $1"
}

if [ ! -s ca.pem ] || [ ! -s ca.key ]; then
    openssl req -x509 -config "$work/req.cnf" -newkey rsa:2048 -nodes -sha256 -days "$days" \
        -subj "/CN=Kestrova Test CA" -set_serial "$(serial)" -keyout ca.key -out ca.pem \
        -addext "basicConstraints = critical, CA:TRUE" \
        -addext "keyUsage = critical, keyCertSign, cRLSign" \
        -addext "subjectKeyIdentifier = hash" 2>/dev/null
    rm -f ca.der server.pem server.key wrong.pem wrong.key stage.pem stage.key
fi
[ -s ca.der ] || openssl x509 -in ca.pem -outform DER -out ca.der

# signed NAME CN SAN: a server certificate signed by the test CA.
signed() {
    local name=$1 cn=$2 san=$3
    [ -s "$name.pem" ] && [ -s "$name.key" ] && return 0
    leaf_extensions "$san" >"$work/$name.ext"
    echo "authorityKeyIdentifier = keyid" >>"$work/$name.ext"
    openssl req -new -config "$work/req.cnf" -newkey rsa:2048 -nodes -sha256 \
        -subj "/CN=$cn" -keyout "$name.key" -out "$work/$name.csr" 2>/dev/null
    openssl x509 -req -in "$work/$name.csr" -CA ca.pem -CAkey ca.key -set_serial "$(serial)" \
        -sha256 -days "$days" -extfile "$work/$name.ext" -out "$name.pem" 2>/dev/null
}

signed server localhost "DNS:localhost, IP:127.0.0.1"
signed wrong wrong.example "DNS:wrong.example"
if [ -n "$stage_host" ]; then
    if [[ $stage_host =~ ^[0-9]+\.[0-9]+\.[0-9]+\.[0-9]+$ ]]; then san="IP:$stage_host"; else san="DNS:$stage_host"; fi
    # One certificate per host: another host gets a new one.
    if [ ! -s stage.host ] || [ "$(cat stage.host)" != "$stage_host" ]; then rm -f stage.pem stage.key; fi
    signed stage "$stage_host" "$san"
    echo "$stage_host" >stage.host
fi

if [ ! -s untrusted.pem ] || [ ! -s untrusted.key ]; then
    { cat "$work/req.cnf"; echo "[v3]"; leaf_extensions "DNS:localhost, IP:127.0.0.1"; } \
        >"$work/untrusted.cnf"
    openssl req -x509 -config "$work/untrusted.cnf" -extensions v3 -newkey rsa:2048 -nodes \
        -sha256 -days "$days" -subj "/CN=localhost" -set_serial "$(serial)" \
        -keyout untrusted.key -out untrusted.pem 2>/dev/null
fi

chmod 600 ./*.key
echo "test certificates in $out"
