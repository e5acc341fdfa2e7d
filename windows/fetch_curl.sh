#!/usr/bin/env bash
# Builds a static libcurl for Windows from Debian's own source package, into DIR, once:
# HTTP and HTTPS alone, TLS through Windows' own Schannel (and so its certificate store),
# nothing else compiled in (no zlib, HTTP/2, IDN or SSH).
#   windows/fetch_curl.sh DIR     (prints DIR/curl-install, holding lib/libcurl.a and include/curl/)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
src=$("$root/windows/fetch_source.sh" "$1" curl curl)
dir=$(cd "$1" && pwd)
out=$dir/curl-install
if [ ! -f "$out/lib/libcurl.a" ]; then
    cmake -S "$src" -B "$dir/curl-build" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64.cmake" \
        -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$out" -DBUILD_SHARED_LIBS=OFF -DBUILD_CURL_EXE=OFF \
        -DBUILD_TESTING=OFF -DHTTP_ONLY=ON -DCURL_USE_SCHANNEL=ON -DCURL_USE_OPENSSL=OFF -DCURL_ZLIB=OFF \
        -DCURL_BROTLI=OFF -DCURL_ZSTD=OFF -DUSE_NGHTTP2=OFF -DUSE_LIBIDN2=OFF -DCURL_USE_LIBSSH2=OFF \
        -DCURL_USE_LIBPSL=OFF -DENABLE_MANUAL=OFF -DCURL_DISABLE_LDAP=ON -DENABLE_UNIX_SOCKETS=OFF \
        > "$dir/curl-build.log" 2>&1
    cmake --build "$dir/curl-build" --target install >> "$dir/curl-build.log" 2>&1
fi
echo "$out"
