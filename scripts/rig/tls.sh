# shellcheck shell=bash
# Test certificates: a test CA with a server certificate for 127.0.0.1, a
# foreign CA with its own 127.0.0.1 certificate, and a test-CA certificate for
# 127.0.0.2 only. Sourced by scripts/rig.sh; expects rig_log from it.
#
# The whole set is made in a scratch directory and moved into place at once,
# so a half-made set never looks complete; it is remade whole when any part is
# missing, no longer verifies or expires within a day.

RIG_TLS_CERTS=(ca.crt server.crt other-ca.crt other-server.crt wrongip-server.crt)
RIG_TLS_KEYS=(ca.key server.key other-ca.key other-server.key wrongip-server.key)

rig_tls_ok() {
  local dir=$1 f
  for f in "${RIG_TLS_CERTS[@]}" "${RIG_TLS_KEYS[@]}"; do
    [ -s "$dir/$f" ] || return 1
  done
  for f in "${RIG_TLS_CERTS[@]}"; do
    openssl x509 -noout -checkend 86400 -in "$dir/$f" >/dev/null 2>&1 || return 1
  done
  openssl verify -CAfile "$dir/ca.crt" "$dir/server.crt" "$dir/wrongip-server.crt" >/dev/null 2>&1 &&
    openssl verify -CAfile "$dir/other-ca.crt" "$dir/other-server.crt" >/dev/null 2>&1
}

# NAME CN: a self-signed CA as NAME.key / NAME.crt in the current directory.
rig_tls_ca() {
  cat >"$1.cnf" <<EOF
[req]
distinguished_name = dn
prompt = no
[dn]
CN = $2
[ext]
basicConstraints = critical,CA:TRUE
keyUsage = critical,keyCertSign,cRLSign
subjectKeyIdentifier = hash
EOF
  openssl req -x509 -new -newkey rsa:2048 -nodes -sha256 -days 3650 \
    -config "$1.cnf" -extensions ext -keyout "$1.key" -out "$1.crt" 2>/dev/null
  rm -f "$1.cnf"
}

# CA NAME CN SAN: a server certificate NAME.key / NAME.crt signed by CA.
rig_tls_server() {
  local ca=$1 name=$2 serial
  cat >"$name.cnf" <<EOF
[req]
distinguished_name = dn
prompt = no
[dn]
CN = $3
[ext]
basicConstraints = critical,CA:FALSE
keyUsage = critical,digitalSignature,keyEncipherment
extendedKeyUsage = serverAuth
subjectAltName = $4
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid
EOF
  serial=$(od -An -tx1 -N16 /dev/urandom | tr -d ' \n')
  openssl req -new -newkey rsa:2048 -nodes -sha256 -config "$name.cnf" \
    -keyout "$name.key" -out "$name.csr" 2>/dev/null
  openssl x509 -req -sha256 -days 825 -in "$name.csr" -CA "$ca.crt" -CAkey "$ca.key" \
    -set_serial "0x7$serial" -extfile "$name.cnf" -extensions ext -out "$name.crt" 2>/dev/null
  rm -f "$name.cnf" "$name.csr"
}

rig_make_tls() {
  local dir=$1 tmp
  if rig_tls_ok "$dir"; then
    rig_log "tls: certificates present in $dir"
    return 0
  fi
  tmp=$(mktemp -d "$dir.new.XXXXXX")
  (
    cd "$tmp" || exit 1
    umask 077
    rig_tls_ca ca "ostrid test CA"
    rig_tls_server ca server 127.0.0.1 "IP:127.0.0.1,DNS:localhost"
    rig_tls_server ca wrongip-server 127.0.0.2 "IP:127.0.0.2"
    rig_tls_ca other-ca "ostrid foreign test CA"
    rig_tls_server other-ca other-server 127.0.0.1 "IP:127.0.0.1,DNS:localhost"
    chmod 0644 "${RIG_TLS_CERTS[@]}"
    chmod 0600 "${RIG_TLS_KEYS[@]}"
  )
  chmod 0755 "$tmp"
  rig_tls_ok "$tmp" || { rm -rf "$tmp"; rig_die "tls: the new certificates do not verify"; }
  rm -rf "$dir.old"
  if [ -e "$dir" ]; then mv "$dir" "$dir.old"; fi
  mv "$tmp" "$dir"
  rm -rf "$dir.old"
  rig_log "tls: made certificates in $dir"
}
