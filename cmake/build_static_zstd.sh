#!/usr/bin/env bash
# Builds a small static libzstd from Debian's source package into PREFIX: the compressor (site
# archives) and the frame decoder that libcurl uses for zstd content encoding, without the legacy
# format decoders, the dictionary builder, multithreading or the assembly Huffman decoder, and with
# one Huffman and one sequence decoding variant instead of both. It is optimised for speed, not
# size, as the compressor packs whole sites.
#
# usage: build_static_zstd.sh WORK_DIR PREFIX
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
work=$1
prefix=$2
mkdir -p "$work"
cd "$work"

if ! compgen -G 'libzstd-*/lib/zstd.h' >/dev/null; then
  rm -rf libzstd-* libzstd_*
  "$here/fetch_debian_source.sh" libzstd
fi
src=$(compgen -G 'libzstd-*/lib/zstd.h' | head -n1)
src=$(cd "${src%/zstd.h}" && pwd)

rm -rf objects
mkdir objects
for source in "$src"/common/*.c "$src"/compress/*.c "$src"/decompress/*.c; do
  gcc -c -O2 -ffunction-sections -fdata-sections -DZSTD_LEGACY_SUPPORT=0 -DZSTD_DISABLE_ASM \
    -DHUF_FORCE_DECOMPRESS_X1 -DZSTD_FORCE_DECOMPRESS_SEQUENCES_SHORT \
    "$source" -o "objects/$(basename "$source" .c).o" &
done
wait
for source in "$src"/common/*.c "$src"/compress/*.c "$src"/decompress/*.c; do
  test -f "objects/$(basename "$source" .c).o" || {
    echo "compiling $source failed" >&2
    exit 1
  }
done

mkdir -p "$prefix/lib" "$prefix/include"
rm -f "$prefix/lib/libzstd.a"
ar rcs "$prefix/lib/libzstd.a" objects/*.o
cp "$src/zstd.h" "$src/zstd_errors.h" "$src/zdict.h" "$prefix/include/"
