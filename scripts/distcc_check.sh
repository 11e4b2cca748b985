#!/usr/bin/env bash
# Builds examples/demopkg with every C compile sent through distcc to a distccd of its own on
# 127.0.0.1, shows from that daemon's log that the compiles ran there, and stops the daemon.
# Usage: scripts/distcc_check.sh PYTHON (the interpreter with tarnel_build installed).
set -euo pipefail
python=${1:?usage: $0 PYTHON}
root=$(cd "$(dirname "$0")/.." && pwd)

if ! command -v distcc >/dev/null || ! command -v distccd >/dev/null; then
    echo "installing Debian's distcc"
    apt-get update -qq
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq distcc >/dev/null
fi

work=$(mktemp -d /tmp/distcc_check.XXXXXX)
# distccd drops root for an unprivileged user, which must still write its log.
chmod 755 "$work"
log=$work/distccd.log
install -m 666 /dev/null "$log"
port=$((36000 + RANDOM % 2000))
daemon=
stop_daemon() {
    if [ -n "$daemon" ]; then
        kill "$daemon" 2>/dev/null || true
        wait "$daemon" 2>/dev/null || true
    fi
    rm -rf "$work"
}
trap stop_daemon EXIT

# Loopback only: it listens on 127.0.0.1 and serves no other client.
distccd --daemon --no-detach --listen 127.0.0.1 --allow 127.0.0.1 --port "$port" \
    --log-file "$log" --log-level info --jobs 4 &
daemon=$!
for _ in $(seq 100); do
    if (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then break; fi
    sleep 0.1
done

mkdir -p "$work/cwd/logs"
cp -r "$root/examples/demopkg" "$work/demopkg"
# No fallback: a compile that distcc cannot send fails instead of running locally unseen.
(
    cd "$work/cwd"
    CC="distcc gcc" DISTCC_HOSTS="127.0.0.1:$port/16" DISTCC_FALLBACK=0 DISTCC_SKIP_LOCAL_RETRY=1 \
    TARNEL_BUILD_JOBS=16 TARNEL_BUILD_CACHE="$work/cache" \
        "$python" -c 'import sys; from tarnel_build import cycompile
print(cycompile.build_cython_extensions(sys.argv[1], "demopkg", target_path=sys.argv[2]))' \
        "$work/demopkg" "$work/target"
)

modules=$(find "$work/demopkg" -name '*.py' ! -name '__init__.py' | wc -l)
built=$(find "$work/target/ext/demopkg" -name '*.so' | wc -l)
compiled=$(grep -c 'COMPILE_OK' "$log" || true)
echo "distccd log (compiles it ran):"
grep 'COMPILE_OK' "$log" | sed 's/^/  /'
echo "modules: $modules, built: $built, compiles run by distccd on 127.0.0.1:$port: $compiled"
if [ "$built" -ne "$modules" ] || [ "$compiled" -lt "$modules" ]; then
    echo "distcc check FAILED" >&2
    exit 1
fi
echo "distcc check passed"
