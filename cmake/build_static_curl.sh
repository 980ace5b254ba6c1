#!/usr/bin/env bash
# Builds a minimal static libcurl from Debian's curl source package into PREFIX: HTTP and HTTPS
# only, over the static OpenSSL and zstd built beside it, with no CA bundle or path compiled in and
# without OpenSSL reading the host's configuration file. The release executable links it;
# Debian's own libcurl.a cannot link statically (Kerberos and p11-kit ship no archives). It
# decodes the codings the development build's libcurl decodes: gzip and deflate (Debian's static
# zlib), brotli (Debian's static brotli decoder) and zstd.
#
# usage: build_static_curl.sh WORK_DIR PREFIX OPENSSL_PREFIX ZSTD_PREFIX
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
work=$1
prefix=$2
openssl=$3
zstd=$4
mkdir -p "$work"
cd "$work"

if ! compgen -G 'curl-*/configure' >/dev/null; then
  rm -rf curl-* curl_*
  "$here/fetch_debian_source.sh" curl
  src=$(compgen -G 'curl-*/configure' | head -n1)
  src=${src%/configure}
  # Debian's tree ends with two patches that rename the library for its GnuTLS and NSS flavours;
  # the OpenSSL flavour is built without them, as Debian's own rules do.
  for flavour in 99_nss 90_gnutls; do
    patch -d "$src" -R -p1 -s <"$src/debian/patches/$flavour.patch"
  done
fi
src=$(compgen -G 'curl-*/configure' | head -n1)
src=${src%/configure}

rm -rf build
mkdir build
cd build
"../$src/configure" --prefix="$prefix" \
  --disable-shared --enable-static --with-pic=no \
  --disable-dependency-tracking --disable-silent-rules \
  --with-openssl="$openssl" --with-zstd="$zstd" --disable-openssl-auto-load-config \
  --without-ca-bundle --without-ca-path --without-ca-fallback \
  --enable-http --enable-proxy --enable-ipv6 --enable-threaded-resolver \
  --disable-ftp --disable-file --disable-ldap --disable-ldaps --disable-rtsp --disable-dict \
  --disable-telnet --disable-tftp --disable-pop3 --disable-imap --disable-smb --disable-smtp \
  --disable-gopher --disable-mqtt --disable-websockets \
  --disable-manual --disable-libcurl-option --disable-ntlm --disable-ntlm-wb --disable-tls-srp \
  --disable-unix-sockets --disable-cookies --disable-doh --disable-mime --disable-netrc \
  --disable-alt-svc --disable-hsts --disable-progress-meter --disable-verbose \
  --with-zlib --with-brotli --without-nghttp2 --without-ngtcp2 --without-nghttp3 \
  --without-libidn2 --without-libpsl --without-libssh2 --without-libssh --without-librtmp \
  --without-hyper --without-libgsasl --without-zsh-functions-dir --without-fish-functions-dir \
  CFLAGS="-Os -ffunction-sections -fdata-sections" LIBS="-ldl -lpthread" >configure.log 2>&1 || {
  tail -n 30 configure.log >&2
  exit 1
}
make -C lib -j"$(nproc)" >make.log 2>&1 || {
  tail -n 30 make.log >&2
  exit 1
}
make -C lib install >/dev/null
make -C include install >/dev/null
