#!/usr/bin/env bash
# The follower of a board's other cameras (packaging/follow-cameras) as
# tovrend-cameras.service runs it, with systemctl replaced by a recorder
# and /run/tovren private: each camera's file that comes or changes
# (re)starts its own instance only, one that goes stops its own only, and
# tovren-select's temporary files and odd names are no cameras.
#   follow_test.sh BUILD_DIR SOURCE_DIR
set -euo pipefail
src=$2
# shellcheck source=lib.sh
. "$(dirname "$0")/lib.sh"

need unshare util-linux
need_root "a private mount namespace over /run/tovren"
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

# The recorder: is-active answers from $scratch/active (the instances
# running), everything else is written down.
mkdir "$scratch/stubs" "$scratch/runtime"
cat >"$scratch/stubs/systemctl" <<STUB
#!/bin/sh
if [ "\$3" = is-active ]; then
	grep -qxF "\$4" "$scratch/active" 2>/dev/null
	exit \$?
fi
echo "\$*" >>"$scratch/calls"
STUB
chmod +x "$scratch/stubs/systemctl"

# Runs the follower over the files given as NAME=CONTENT and prints the
# calls it made.
follow() {
	: >"$scratch/calls"
	unshare -m bash -c '
		mount -t tmpfs follow-test /run/tovren 2>/dev/null ||
			{ mkdir -p /run/tovren && mount -t tmpfs follow-test /run/tovren; } || exit 99
		mkdir /run/tovren/cameras
		for file in "${@:2}"; do printf "%s" "${file#*=}" >"/run/tovren/cameras/${file%%=*}"; done
		PATH=$1:$PATH sh "$0"' "$src/packaging/follow-cameras" "$scratch/stubs" "$@" ||
		fail "follow-cameras failed"
	grep -v reset-failed "$scratch/calls" || true
}
expect() {
	local got
	got=$(follow "${@:2}")
	[ "$got" = "$1" ] || fail "with ${*:2}: calls were
$got
not
$1"
}
export XDG_RUNTIME_DIR=$scratch/runtime

a="simisp.0=/dev/video0
camera=simisp.0
" b="vivid.1=/dev/video5
camera=vivid.1
"
# Both new: both started.
expect "--user --no-block restart tovrend@simisp.0.service
--user --no-block restart tovrend@vivid.1.service" "$a" "$b"
printf '%s\n' tovrend@simisp.0.service tovrend@vivid.1.service >"$scratch/active"
# Nothing changed and both run: nothing is touched.
expect "" "$a" "$b"
# One camera's file changed: only it restarts.
expect "--user --no-block restart tovrend@vivid.1.service" "$a" "vivid.1=/dev/video7
camera=vivid.1
"
# One camera gone: only it stops.
expect "--user --no-block stop tovrend@simisp.0.service" "vivid.1=/dev/video7
camera=vivid.1
"
# An instance that ended (its camera failed, or PipeWire restarted) is
# started again for the same file.
printf '%s\n' >"$scratch/active"
expect "--user --no-block restart tovrend@vivid.1.service" "vivid.1=/dev/video7
camera=vivid.1
"
printf '%s\n' tovrend@vivid.1.service >"$scratch/active"
# A half-written file of tovren-select (hidden) and a name that is no key.
expect "" "vivid.1=/dev/video7
camera=vivid.1
" ".x.AbC123=/dev/video9" "a b=/dev/video9"
echo "PASS: the follower starts, restarts and stops only the instance whose camera changed"
