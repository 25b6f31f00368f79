#!/usr/bin/env bash
# Whole-disk fill of full-size chips over NBD: for each profile, a fresh image is served, filled
# with random data of the exported size (nbdcopy --flush) and read back in the same boot; the
# served process is then killed (a power cut after the flushed fill and a whole-disk read), the
# next boot reads everything back, shuts down cleanly, and a third boot reads it back once more.
#
#   bash scripts/fullsize-fill.sh [PROFILE ...]      (default: every full-size profile)
#
# Environment: CX41BOARD (default build/release/board/cx41board), FILL_DIR (default a temporary
# directory, removed at the end). Prints one line per check and exits non-zero on any difference.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
board=${CX41BOARD:-$root/build/release/board/cx41board}
dir=${FILL_DIR:-$(mktemp -d /tmp/cx-fill.XXXXXX)}
mkdir -p "$dir"
cleanup() {
    if [[ -n ${pid:-} ]] && kill -0 "$pid" 2>/dev/null; then kill -9 "$pid"; fi
    if [[ -z ${FILL_DIR:-} ]]; then rm -rf "$dir"; fi
}
trap cleanup EXIT

profiles=("$@")
if [[ ${#profiles[@]} -eq 0 ]]; then
    mapfile -t profiles < <("$board" profiles | awk '{print $1}' | grep -v -- '-small$')
fi

failed=0
pid=""

# Boots the image and waits until its export answers; sets pid and uri.
serve() {
    local image=$1 sock=$dir/board.sock
    rm -f "$sock"
    "$board" serve "$image" --socket "$sock" >>"$dir/serve.log" 2>&1 &
    pid=$!
    uri="nbd+unix:///?socket=$sock"
    for _ in $(seq 1 600); do
        if nbdinfo --size "$uri" >/dev/null 2>&1; then return 0; fi
        kill -0 "$pid" 2>/dev/null || { echo "serve of $image ended early"; exit 1; }
        sleep 0.1
    done
    echo "serve of $image did not answer"
    exit 1
}

# Compares the whole export with the random file; prints the result with the label.
check() {
    local label=$1 t0 t1 diff
    t0=$(date +%s.%N)
    if diff=$(nbdcopy "$uri" - | cmp - "$dir/random.bin" 2>&1); then
        t1=$(date +%s.%N)
        printf '  %-34s identical (%.1f s)\n' "$label" "$(echo "$t1 - $t0" | bc)"
    else
        echo "  $label DIFFERS: $diff"
        failed=1
    fi
}

stop() { # signal
    kill "-$1" "$pid"
    wait "$pid" 2>/dev/null || true
    pid=""
}

for p in "${profiles[@]}"; do
    image=$dir/$p.nand
    "$board" make "$image" --chip "$p" --force >/dev/null
    serve "$image"
    size=$(nbdinfo --size "$uri")
    echo "$p: $((size / 1048576)) MiB exported"
    head -c "$size" /dev/urandom >"$dir/random.bin"
    t0=$(date +%s.%N)
    nbdcopy --flush "$dir/random.bin" "$uri"
    t1=$(date +%s.%N)
    printf '  %-34s %.1f s\n' "fill (nbdcopy --flush)" "$(echo "$t1 - $t0" | bc)"
    check "read back in the same boot"
    stop KILL
    serve "$image"
    check "after a cut (SIGKILL)"
    stop INT
    serve "$image"
    check "after a clean restart"
    stop INT
    du -m --apparent-size "$image" | awk '{printf "  image %s MiB apparent, ", $1}'
    du -m "$image" | awk '{printf "%s MiB allocated\n", $1}'
    rm -f "$image" "$image".* "$dir/random.bin"
done
exit $failed
