#!/usr/bin/env bash
# One streaming session of the service under valgrind's memcheck: a few
# hundred frames through three consumers that link and unlink. Any invalid
# read or write, or a definite leak, fails it.
#   memcheck_test.sh TOVREND FAKECAM_LIB CONSUMER PW_PRIVATE
set -u
service=$1 fakecam=$2 consumer=$3 pw_private=$4

dir=$(mktemp -d "${TMPDIR:-/tmp}/tovrend-memcheck-XXXXXX")
svc=
cleanup() {
	[ -n "$svc" ] && kill -TERM "$svc" 2>/dev/null
	"$pw_private" stop "$dir/pw"
	rm -rf "$dir"
}
trap cleanup EXIT
fail() { echo "FAIL: $*"; tail -n 40 "$dir/memcheck.log" 2>/dev/null; exit 1; }

"$pw_private" start "$dir/pw" || fail "no private PipeWire"
eval "$("$pw_private" env "$dir/pw")"

LD_PRELOAD=$fakecam FAKECAM_PATH=/dev/video-sim0 FAKECAM_STATE=$dir/camera \
	valgrind --log-file="$dir/memcheck.log" --error-exitcode=99 --leak-check=full \
	--show-leak-kinds=definite --errors-for-leak-kinds=definite \
	"$service" /dev/video-sim0 2>"$dir/service.log" &
svc=$!

for _ in $(seq 300); do
	pw-cli ls Node 2>/dev/null | grep -q '"rkisp-camera"' && break
	kill -0 "$svc" 2>/dev/null || fail "the service ended early"
	sleep 0.1
done

for session in 1 2 3; do
	out=$("$consumer" --frames 100 --seconds 60 --check 2>&1 | grep '^test-consumer: [0-9]* frames' | tail -n 1)
	[ "$out" = "test-consumer: 100 frames, 100 whole" ] || fail "session $session: $out"
done

kill -TERM "$svc"
wait "$svc"
status=$?
svc=
grep -q '^open_fds=0$' "$dir/camera" || fail "camera still open after exit"
[ "$status" -eq 0 ] || fail "exit status $status (99: memcheck found errors)"
grep -E 'ERROR SUMMARY|definitely lost' "$dir/memcheck.log"
echo "memcheck: 300 frames in 3 sessions, no errors"
