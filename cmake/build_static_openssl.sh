#!/usr/bin/env bash
# Builds a small static OpenSSL (libssl and libcrypto) from Debian's source package into PREFIX:
# a TLS 1.2/1.3 client with current ciphers and no engines, legacy algorithms, loadable modules,
# compression or configuration file, compiled so the linker can drop every function no caller
# reaches. Its default security level is 2, as in the distribution's OpenSSL that the development
# build links: keys and signatures weaker than 112 bits (RSA under 2048 bits, SHA-1) are refused
# on every TLS connection, so the shipped binary trusts no less than the build we test.
#
# usage: build_static_openssl.sh WORK_DIR PREFIX
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
work=$1
prefix=$2
mkdir -p "$work"
cd "$work"

if ! compgen -G 'openssl-*/Configure' >/dev/null; then
  rm -rf openssl-* openssl_*
  "$here/fetch_debian_source.sh" openssl
fi
src=$(compgen -G 'openssl-*/Configure' | head -n1)
src=$(cd "${src%/Configure}" && pwd)

rm -rf build
mkdir build
cd build
"$src/Configure" linux-x86_64 --prefix="$prefix" --libdir=lib --openssldir=/nonexistent \
  no-shared no-module no-legacy no-engine no-comp no-dso no-srp no-psk no-tests \
  no-ssl3 no-tls1 no-tls1_1 no-dtls no-srtp no-sctp no-ct no-ocsp no-cms no-ts no-cmp no-rfc3779 \
  no-idea no-camellia no-seed no-bf no-cast no-rc2 no-rc4 no-rc5 no-md2 no-md4 no-mdc2 \
  no-whirlpool no-rmd160 no-sm2 no-sm3 no-sm4 no-aria no-gost no-siphash no-siv no-scrypt no-ec2m \
  no-dsa no-des no-ocb no-blake2 no-async no-autoload-config no-uplink no-ui-console \
  no-multiblock no-ssl-trace no-unit-test no-weak-ssl-ciphers \
  -DOPENSSL_TLS_SECURITY_LEVEL=2 -Os -ffunction-sections -fdata-sections >configure.log 2>&1 || {
  tail -n 30 configure.log >&2
  exit 1
}
make -j"$(nproc)" build_libs >make.log 2>&1 || {
  tail -n 30 make.log >&2
  exit 1
}
make install_dev >install.log 2>&1 || {
  tail -n 30 install.log >&2
  exit 1
}
