#!/usr/bin/env bash
# Archives over HTTP, in one run, against what a user would run instead: a whole read
# (qev-check, qev-unpack) against curl -o /dev/null of the same archive, and one file out
# of it against curl of that file served plain, on loopback and through a proxy that
# holds every request 20 ms; the mounted archive read through qev-mount against
# httpdirfs + squashfuse over a SquashFS image of the same tree; and the Python module
# reading every file from the URL against it reading through fsspec's HTTP filesystem,
# with nginx's counts of requests and bytes for each.
#
#   bench/remote.sh [RUNS]     (after cmake -DQEV_BENCH=ON and a build; needs nginx,
#                               curl, hyperfine, mksquashfs, and for the mount rows FUSE,
#                               httpdirfs and squashfuse)
# Environment: BENCH_BUILD (build dir, default build), BENCH_WORK (default
# /tmp/qev-bench-remote), DELAY_MS (default 20).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${BENCH_BUILD:-$root/build}
work=${BENCH_WORK:-/tmp/qev-bench-remote}
runs=${1:-5}
delay=${DELAY_MS:-20}
port=18931
slow=18932
mkdir -p "$work/www" "$work/mnt" "$work/http" "$work/sq"
# Unpacked into memory, so that the drive's speed is not what is measured.
out=$(mktemp -d /dev/shm/qev-remote-XXXXXX)

log() { printf '== %s\n' "$*" >&2; }

# --- data: 64 MiB of real mixed bytes and 2,000 files of a tree made from them -------
if [ ! -f "$work/www/titles.qev" ]; then
    log "making the tree"
    rm -rf "$work/src"
    find /usr/lib/x86_64-linux-gnu /usr/share/doc -type f -size +4k 2>/dev/null | LC_ALL=C sort |
        xargs cat 2>/dev/null | head -c 67108864 > "$work/big.bin" || true
    "$build/bench/make_data" tree "$work/src" "$work/big.bin" 2000 20 > /dev/null
    title=$(ls "$work/src" | head -n 1)
    cp "$work/big.bin" "$work/src/$title/big.bin"
    "$build/pack/qev-pack" "$work/src" "$work/www/titles.qev" --level 3 -q
    mksquashfs "$work/src" "$work/www/titles.sqfs" -comp zstd -Xcompression-level 3 -b 65536 -noappend \
        -quiet -no-progress
    # One file of each kind served plain, for curl's one-file rows.
    cp "$work/src/$title/big.bin" "$work/www/big.bin"
fi
title=$(ls "$work/src" | head -n 1)
small=$(cd "$work/src" && find "$title" -type f -size -64k | LC_ALL=C sort | head -n 1)
cp "$work/src/$small" "$work/www/small.bin"
# Every 50th file of the tree for the mount rows (httpdirfs asks for 32 KiB at a time).
(cd "$work/src" && find . -type f | LC_ALL=C sort | awk 'NR % 50 == 0' > "$work/some-files")

# --- servers -------------------------------------------------------------------------
cat > "$work/nginx.conf" <<EOF
$( [ "$(id -u)" = 0 ] && echo "user root;" )
worker_processes 2;
daemon off;
pid $work/nginx.pid;
error_log $work/error.log;
events { worker_connections 256; }
http {
  log_format ranges '\$status \$body_bytes_sent';
  access_log $work/access.log ranges;
  sendfile on;
  server { listen 127.0.0.1:$port; root $work/www; autoindex on; }
}
EOF
nginx -c "$work/nginx.conf" -p "$work" &
nginx_pid=$!
python3 "$root/bench/delay_proxy.py" "$slow" "$port" "$delay" &
proxy_pid=$!
cleanup() {
    fusermount3 -u "$work/sq" 2> /dev/null || true
    fusermount3 -u "$work/http" 2> /dev/null || true
    fusermount3 -u "$work/mnt" 2> /dev/null || true
    rm -rf "$out"
    kill "$proxy_pid" "$nginx_pid" 2> /dev/null || true
}
trap cleanup EXIT
sleep 1
fast_url=http://127.0.0.1:$port
slow_url=http://127.0.0.1:$slow
size=$(stat -c %s "$work/www/titles.qev")
stored=$("$build/check/qev-check" "$work/www/titles.qev" | awk '/^Stored:/ {print $2}')

# What nginx served since the last call: "N requests, X.XX times the archive's stored bytes".
served() {
    local requests bytes
    requests=$(wc -l < "$work/access.log")
    bytes=$(awk '{s += $2} END {print s + 0}' "$work/access.log")
    : > "$work/access.log"
    awk -v r="$requests" -v b="$bytes" -v s="$1" 'BEGIN {printf "%d requests, %.3f times %d bytes\n", r, b / s, s}'
}

# hyperfine's medians of NAME=CMD pairs, each as a ratio to the first.
compare() {
    local label=$1 json=$work/$1.json
    shift
    local args=()
    while [ $# -gt 0 ]; do args+=(-n "$1" "$2"); shift 2; done
    hyperfine -N --warmup 1 --runs "$runs" --export-json "$json" "${args[@]}" > /dev/null 2>&1
    python3 - "$json" "$label" <<'EOF'
import json, statistics, sys
results = json.load(open(sys.argv[1]))["results"]
base = statistics.median(results[0]["times"])
for r in results:
    m = statistics.median(r["times"])
    print(f"| {sys.argv[2]} | {r['command']} | {m:.3f} | {m / base:.2f} |")
EOF
}

echo "Archive: $size bytes ($stored stored bytes of blocks), $(wc -l < "$work/some-files") of its files for the mount rows; $runs runs each, medians."
echo
echo "| row | command | median s | ÷ first |"
echo "|---|---|---|---|"
for where in loopback "$delay ms"; do
    url=$fast_url
    [ "$where" = loopback ] || url=$slow_url
    compare "whole read, $where" \
        "curl -o /dev/null" "curl -s -o /dev/null $url/titles.qev" \
        "qev-check" "$build/check/qev-check $url/titles.qev" \
        "qev-check of the local file" "$build/check/qev-check $work/www/titles.qev" \
        "qev-unpack" "sh -c 'rm -rf $out/tree && $build/unpack/qev-unpack -q --no-sync $url/titles.qev $out/tree'" \
        "qev-unpack of the local file" "sh -c 'rm -rf $out/tree && $build/unpack/qev-unpack -q --no-sync $work/www/titles.qev $out/tree'"
    compare "one file, $where" \
        "curl the file" "curl -s -o /dev/null $url/big.bin" \
        "qev-unpack PATH" "sh -c 'rm -rf $out/one && $build/unpack/qev-unpack -q --no-sync $url/titles.qev $out/one $title/big.bin'" \
        "qev-unpack PATH of the local file" "sh -c 'rm -rf $out/one && $build/unpack/qev-unpack -q --no-sync $work/www/titles.qev $out/one $title/big.bin'"
    compare "small file, $where" \
        "curl the file" "curl -s -o /dev/null $url/small.bin" \
        "qev-unpack PATH" "sh -c 'rm -rf $out/one && $build/unpack/qev-unpack -q --no-sync $url/titles.qev $out/one $small'"
done
: > "$work/access.log"
echo
"$build/check/qev-check" "$fast_url/titles.qev" > /dev/null
echo "- qev-check of the whole archive: $(served "$stored")"
rm -rf "$out/tree"
"$build/unpack/qev-unpack" -q --no-sync "$fast_url/titles.qev" "$out/tree"
echo "- qev-unpack of the whole archive: $(served "$stored")"

# --- the mount, against httpdirfs + squashfuse ----------------------------------------
read_some() {  # read_some MOUNTPOINT
    (cd "$1" && xargs cat < "$work/some-files" > /dev/null)
}
if [ -e /dev/fuse ] && command -v httpdirfs > /dev/null && command -v squashfuse > /dev/null; then
    for where in loopback "$delay ms"; do
        url=$fast_url
        [ "$where" = loopback ] || url=$slow_url
        cat > "$work/qev-mount.sh" <<EOF
$build/mount/qev-mount $url/titles.qev $work/mnt && (cd $work/mnt && xargs cat < $work/some-files > /dev/null); fusermount3 -u $work/mnt
EOF
        # httpdirfs returns before its listing is there: the image is waited for. Its own
        # check for range support refuses nginx (which has it), so it is skipped.
        cat > "$work/squashfuse.sh" <<EOF
httpdirfs --no-range-check $url/ $work/http > /dev/null 2>&1 || exit 1
for i in \$(seq 100); do [ -s $work/http/titles.sqfs ] && break; sleep 0.05; done
squashfuse $work/http/titles.sqfs $work/sq && (cd $work/sq && xargs cat < $work/some-files > /dev/null); rc=\$?
fusermount3 -u $work/sq; fusermount3 -u $work/http; exit \$rc
EOF
        # One run each: httpdirfs takes minutes.
        for pair in "qev-mount:qev-mount.sh" "httpdirfs + squashfuse:squashfuse.sh"; do
            : > "$work/access.log"
            start=$(date +%s.%N)
            if timeout 900 sh "$work/${pair#*:}"; then
                seconds=$(echo "$(date +%s.%N) - $start" | bc)
                echo "| mount and read, $where, one run | ${pair%%:*} | $seconds | $(served "$stored") |"
            else
                echo "| mount and read, $where, one run | ${pair%%:*} | failed | - |"
            fi
        done
    done
else
    echo "- the mount rows were left out: FUSE, httpdirfs or squashfuse is missing"
fi

# --- Python: the library's own HTTP against fsspec's ----------------------------------
if [ -d "$build/python/qev" ] && /usr/bin/python3 -c "import fsspec, aiohttp" 2> /dev/null; then
    cat > "$work/python_read.py" <<EOF
import sys, fsspec, qev
url = sys.argv[2]
source = url if sys.argv[1] == "qev" else fsspec.open(url, mode="rb").open()
with qev.open(source) as archive:
    for folder, dirs, files in archive.walk():
        for name in files:
            archive.read_bytes(f"{folder}/{name}" if folder else name)
EOF
    export PYTHONPATH=$build/python
    compare "python, every file, loopback" \
        "qev.open(URL)" "/usr/bin/python3 $work/python_read.py qev $fast_url/titles.qev" \
        "qev.open(fsspec HTTP file)" "/usr/bin/python3 $work/python_read.py fsspec $fast_url/titles.qev"
    : > "$work/access.log"
    /usr/bin/python3 "$work/python_read.py" qev "$fast_url/titles.qev"
    echo "- qev.open(URL), every file: $(served "$stored")"
    /usr/bin/python3 "$work/python_read.py" fsspec "$fast_url/titles.qev"
    echo "- qev.open(fsspec HTTP file), every file: $(served "$stored")"
else
    echo "- the Python rows were left out: the module is not built, or fsspec's HTTP filesystem (aiohttp) is missing"
fi
