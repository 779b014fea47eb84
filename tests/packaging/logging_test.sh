#!/usr/bin/env bash
# The service run with the unit's Environment= lines, against a private
# PipeWire, with a consumer that makes it try a camera that is not there:
# its info lines (stream state) and its error line (the failed open) must
# come out on stderr, which systemd hands to the journal.
#   logging_test.sh BUILD_DIR SOURCE_DIR TOVREND_BINARY
set -euo pipefail
build=$1 src=$2 bin=$3
# shellcheck source=lib.sh
. "$(dirname "$0")/lib.sh"

need gst-launch-1.0 gstreamer1.0-tools
need pw-cli pipewire-bin
unit=$build/packaging/tovrend.service
[ -f "$unit" ] || fail "no configured unit at packaging/tovrend.service in the build folder"

# Environment= takes space-separated assignments, each optionally quoted.
env_args=()
while IFS= read -r line; do
	while IFS= read -r word; do
		[ -n "$word" ] && env_args+=("$word")
	done < <(printf '%s\n' "$line" | xargs -n1 printf '%s\n')
done < <(sed -n 's/^Environment=//p' "$unit")
[ ${#env_args[@]} -gt 0 ] || fail "the unit sets no Environment="

start_private_pipewire "$src/scripts/pw-private"

# Whatever the caller's shell had, only the unit's environment counts.
unset PIPEWIRE_DEBUG PIPEWIRE_LOG PIPEWIRE_LOG_SYSTEMD
device=$scratch/no-such-camera
env "${env_args[@]}" "$bin" "$device" >"$scratch/service.out" 2>"$scratch/service.err" &
service=$!
started_pids+=("$service")

# A consumer that came before the node would find no target and never
# make the service open the camera.
node_up() { pw-cli ls Node 2>/dev/null | grep -q '"rkisp-camera"'; }
wait_for 600 node_up || fail "the node never appeared: $(cat "$scratch/service.err")"
gst-launch-1.0 -q pipewiresrc target-object=rkisp-camera num-buffers=1 \
	! video/x-raw,format=NV12,width=1280,height=720 ! fakesink \
	>"$scratch/consumer.log" 2>&1 &
consumer=$!
started_pids+=("$consumer")

opened() { grep -qF "open $device: No such file or directory" "$scratch/service.err"; }
if ! wait_for 600 opened; then
	kill -0 "$service" 2>/dev/null || fail "the service ended early: $(cat "$scratch/service.err")"
	fail "no error line for the missing camera on stderr with '${env_args[*]}'; stderr was:
$(head -n 40 "$scratch/service.err")
consumer:
$(tail -n 5 "$scratch/consumer.log")"
fi
grep -q 'stream state .* -> streaming' "$scratch/service.err" ||
	fail "no 'stream state' info line on stderr with '${env_args[*]}'"

kill -TERM "$consumer" "$service"
wait "$service" && status=0 || status=$?
[ "$status" -eq 0 ] || fail "the service exited with $status on SIGTERM"
echo "PASS: with '${env_args[*]}' the service logs its info and error lines"
