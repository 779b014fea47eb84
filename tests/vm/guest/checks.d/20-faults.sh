#!/usr/bin/env bash
# What the consumers are told when vivid misbehaves on purpose (its error
# injection controls): frames the driver flags as bad arrive marked, a
# camera that fails at start or while streaming ends the linked consumers'
# streams and is tried again by the next consumer, and a camera that streams
# but delivers nothing is reported once. The service runs by hand, as in
# 10-vivid, so that its log is a file of its own.
. "$(dirname "$0")/../lib.sh"

node=$(vivid_node) || node=$(load_vivid) || fatal vivid_error_controls "no vivid node"
ctrls=$results/vivid-ctrls.txt
v4l2-ctl -d "$node" --list-ctrls-menus >"$ctrls" 2>&1
missing=
for c in inject_v4l2_buf_flag_error inject_fatal_streaming_error inject_vidioc_reqbufs_error \
	inject_vidioc_qbuf_error inject_vidioc_streamon_error percentage_of_dropped_buffers; do
	grep -qE "^ *$c " "$ctrls" || missing="$missing $c"
done
[ -z "$missing" ] ||
	fatal vivid_error_controls "vivid lacks$missing; it has: $(awk '/0x/ {print $1}' "$ctrls" | tr '\n' ' ')"
ok vivid_error_controls

log=$results/tovrend-faults.log
start_service "$node" "$log"
trap stop_service EXIT
wait_for 30 node_published || fatal faults_node_published "no rkisp-camera node: $(cat "$log")"

frame_size=$((1280 * 720 * 3 / 2))
# A consumer streaming in the background for up to SECONDS, its frame lines
# in FILE and its state lines in LOG: in_background FILE LOG SECONDS.
in_background() {
	rm -f "$1"
	"${as_user[@]}" "$consumer" --out "$1" --seconds "$3" >"$2" 2>&1 &
	consumer_pid=$!
}
stop_background() {
	kill -TERM "$consumer_pid" 2>/dev/null
	wait "$consumer_pid" 2>/dev/null
}

# ---------------------------------------------------------------------------
# "Inject V4L2_BUF_FLAG_ERROR" completes the driver's next buffer with the
# error flag, once per press. Those frames arrive whole and marked in both
# the header (SPA_META_HEADER_FLAG_CORRUPTED, 2) and the chunk
# (SPA_CHUNK_FLAG_CORRUPTED, 1); every other frame arrives unmarked.
flags=$work/flags.txt
in_background "$flags" "$results/consumer-flags.log" 120
if wait_for 60 has_lines "$flags" 15; then
	mark=$(lines_in "$flags")
	presses=5
	for _ in $(seq "$presses"); do
		vivid_set "$node" inject_v4l2_buf_flag_error=1 >>"$results/inject.log"
		sleep 0.5
	done
	wait_for 60 has_lines "$flags" $((mark + 30))
	stop_background
	cp "$flags" "$results/consumer-flags.txt"
	verdict=$(awk -v mark="$mark" -v size="$frame_size" -v presses="$presses" '
		$4 != size || $5 != 1280 { print "frame " $1 " has " $4 " bytes, stride " $5; bad = 1; exit }
		!($7 == 0 && $8 == 0) && !($7 == 2 && $8 == 1) {
			print "frame " $1 " has header flags " $7 " and chunk flags " $8; bad = 1; exit }
		NR <= mark && $7 != 0 { print "frame " $1 " is marked before any injection"; bad = 1; exit }
		NR > mark && $7 == 2 { marked++ }
		NR > mark && $7 == 0 && marked { clean_after++ }
		END {
			if (bad) exit
			if (marked == 0) { print "no marked frame in " NR - mark " frames after " presses " injections"; exit }
			if (marked > presses) { print marked " marked frames for " presses " injections"; exit }
			if (clean_after == 0) { print "no unmarked frame after a marked one"; exit }
			print "ok " marked
		}' "$flags")
	case $verdict in
	ok*) ok buffer_error_frames_marked
		echo "# ${verdict#ok } of $presses flagged buffers reached the consumer marked, $(lines_in "$flags") frames in all" ;;
	*) fail buffer_error_frames_marked "$verdict (frames in $results/consumer-flags.txt)" ;;
	esac
else
	stop_background
	fail buffer_error_frames_marked "no frames: $(tail -n 3 "$results/consumer-flags.log")"
fi

# ---------------------------------------------------------------------------
# "Percentage of Dropped Buffers" at 100 keeps every buffer in the driver:
# the device streams and delivers nothing, as an ISP without its sensor.
# One warning after 5 s, nothing more while it stays silent, one info line
# when frames come again.
silent=$work/silent.txt
quiet_line="camera on $node has delivered no frame for 5 s"
again_line="camera on $node delivers frames again"
in_background "$silent" "$results/consumer-silent.log" 120
if wait_for 60 has_lines "$silent" 10; then
	mark=$(lines_in "$log")
	vivid_set "$node" percentage_of_dropped_buffers=100 >>"$results/inject.log"
	if wait_for 30 has_since "$log" "$mark" "$quiet_line"; then
		# Long enough for the watchdog to have looked several times more.
		sleep 8
		warnings=$(count_since "$log" "$mark" "$quiet_line")
		level=$(since "$log" "$mark" | grep -F -- "$quiet_line" | head -n 1 | cut -c1-3)
		if [ "$warnings" = 1 ] && [ "$level" = "[W]" ]; then ok silent_camera_warned_once; else
			fail silent_camera_warned_once "$warnings lines '$quiet_line', the first at level $level: $(since "$log" "$mark" | tail -n 5)"; fi
	else
		fail silent_camera_warned_once "no '$quiet_line' within 30 s: $(since "$log" "$mark" | tail -n 5)"
	fi
	frames=$(lines_in "$silent")
	vivid_set "$node" percentage_of_dropped_buffers=0 >>"$results/inject.log"
	if wait_for 30 has_since "$log" "$mark" "$again_line" && wait_for 30 has_lines "$silent" $((frames + 5)); then
		n=$(count_since "$log" "$mark" "$again_line")
		if [ "$n" = 1 ]; then ok silent_camera_frames_again; else
			fail silent_camera_frames_again "$n lines '$again_line'"; fi
	else
		fail silent_camera_frames_again "frames $frames -> $(lines_in "$silent"), log: $(since "$log" "$mark" | tail -n 5)"
	fi
else
	fail silent_camera_warned_once "no frames before dropping: $(tail -n 3 "$results/consumer-silent.log")"
fi
stop_background
vivid_set "$node" percentage_of_dropped_buffers=0 >/dev/null

# ---------------------------------------------------------------------------
# A camera that fails. The start-path injections are one-shot: the next
# REQBUFS, QBUF or STREAMON fails once, so they are armed before the
# consumer links and the retry after them works. "Inject Fatal Streaming
# Error" puts the streaming queue in error (DQBUF and poll report it) until
# the queue is stopped. "busy" is another process streaming from the node.
# "Disconnect" unplugs the device as a USB camera's removal does; it comes
# back when vivid is loaded again, before the next consumer.
#
# For each: the linked consumer's stream leaves streaming, the service logs
# one error line, the node leaves the graph and is back, the device is
# released, the service stays idle, and the next consumer gets frames.
stream_left() { since "$1" "$2" | grep -Eq 'state streaming -> (paused|unconnected|error)|-> (unconnected|error)'; }
states() { since "$1" "$2" | grep -o 'state .*' | tr '\n' ';'; }
ticks=$(getconf CLK_TCK)

fault_case() {
	local name=$1 when=$2 error=$3 ctrl=${4:-}
	local out=$work/fault-$name.txt err=$results/consumer-fault-$name.log
	local mark err_mark=0 holder=
	mark=$(lines_in "$log")
	case $name in
	busy)
		v4l2-ctl -d "$node" --stream-mmap --stream-count=100000 >"$results/busy-holder.log" 2>&1 &
		holder=$!
		wait_for 10 device_fds_are "$holder" "$node" 1 ;;
	*) [ "$when" = start ] && vivid_set "$node" "$ctrl=1" >>"$results/inject.log" ;;
	esac
	in_background "$out" "$err" 60
	if [ "$when" = streaming ]; then
		if ! wait_for 60 has_lines "$out" 5; then
			stop_background
			fail "fault_${name}_consumer_told" "no frames before the fault: $(tail -n 3 "$err")"
			return
		fi
		err_mark=$(lines_in "$err")
		vivid_set "$node" "$ctrl=1" >>"$results/inject.log"
	fi

	if wait_for 15 stream_left "$err" "$err_mark"; then ok "fault_${name}_consumer_told"; else
		fail "fault_${name}_consumer_told" "the consumer's stream stays: $(states "$err" 0) log: $(since "$log" "$mark" | tail -n 4)"; fi
	stop_background
	[ -n "$holder" ] && { kill -TERM "$holder" 2>/dev/null; wait "$holder" 2>/dev/null; }
	echo "# $name: the consumer saw $(states "$err" 0)"

	wait_for 10 has_since "$log" "$mark" '^\[E\]'
	local errors
	errors=$(count_since "$log" "$mark" '^\[E\]')
	if [ "$errors" = 1 ] && has_since "$log" "$mark" "$error"; then ok "fault_${name}_one_error_line"; else
		fail "fault_${name}_one_error_line" "$errors error lines, want one with '$error': $(since "$log" "$mark" | grep '^\[E\]' | head -n 3)"; fi

	if wait_for 10 has_since "$log" "$mark" "node leaves the graph" && wait_for 15 node_published &&
		wait_for 15 device_fds_are "$service_pid" "$node" 0; then
		local before used
		before=$(cpu_ticks "$service_pid")
		sleep 5
		used=$(($(cpu_ticks "$service_pid") - before))
		if [ "$used" -lt "$ticks" ]; then ok "fault_${name}_released_idle"; else
			fail "fault_${name}_released_idle" "the service used $used ticks ($ticks a second) in 5 s after the fault"; fi
	else
		fail "fault_${name}_released_idle" "node $(node_published && echo back || echo gone), $(device_fds "$service_pid" "$node") descriptors on $node: $(since "$log" "$mark" | tail -n 4)"
	fi

	if [ "$name" = disconnect ]; then
		local again
		unload_vivid && again=$(load_vivid) && [ "$again" = "$node" ] ||
			fail "fault_${name}_next_consumer_served" "reloading vivid failed or moved the node ($node -> ${again:-none})"
	fi
	if consume "$work/next-$name.txt" --frames 5 --seconds 60 >"$results/consumer-next-$name.log" 2>&1; then
		ok "fault_${name}_next_consumer_served"
	else
		fail "fault_${name}_next_consumer_served" "$(lines_in "$work/next-$name.txt") of 5 frames: $(since "$log" "$mark" | tail -n 4)"
	fi
	wait_for 15 device_fds_are "$service_pid" "$node" 0
}

fault_case fatal_streaming_error streaming "capture on $node failed" inject_fatal_streaming_error
fault_case reqbufs_error start "V4L2 setup on $node failed" inject_vidioc_reqbufs_error
fault_case qbuf_error start "V4L2 setup on $node failed" inject_vidioc_qbuf_error
fault_case streamon_error start "V4L2 setup on $node failed" inject_vidioc_streamon_error
fault_case busy start "failed: Device or resource busy"
fault_case disconnect streaming "capture on $node failed" disconnect

# A fault that stays while a consumer waits: the node comes back a second
# after each failure, WirePlumber links the waiting consumer again and the
# camera is tried again, one error line each; once the other program lets
# go, the same consumer gets frames without doing anything.
v4l2-ctl -d "$node" --stream-mmap --stream-count=100000 >"$results/busy-holder.log" 2>&1 &
holder=$!
tried_again() { [ "$(count_since "$log" "$mark" '^\[E\]')" -ge 2 ]; }
if wait_for 10 device_fds_are "$holder" "$node" 1; then
	mark=$(lines_in "$log")
	in_background "$work/held.txt" "$results/consumer-held.log" 90
	if wait_for 30 tried_again; then ok held_camera_tried_again; else
		fail held_camera_tried_again "$(count_since "$log" "$mark" '^\[E\]') error lines in 30 s; consumer: $(states "$results/consumer-held.log" 0)"; fi
	kill -TERM "$holder" 2>/dev/null
	wait "$holder" 2>/dev/null
	if wait_for 30 has_lines "$work/held.txt" 5; then ok held_consumer_served_when_free; else
		fail held_consumer_served_when_free "$(lines_in "$work/held.txt") frames after the device was freed; consumer: $(states "$results/consumer-held.log" 0)"; fi
	stop_background
	errors=$(count_since "$log" "$mark" '^\[E\]') leaves=$(count_since "$log" "$mark" 'node leaves the graph')
	if [ "$errors" = "$leaves" ]; then ok held_one_error_line_per_try; else
		fail held_one_error_line_per_try "$errors error lines for $leaves departures of the node: $(since "$log" "$mark" | grep '^\[E\]' | sort | uniq -c | head -n 3)"; fi
else
	kill -TERM "$holder" 2>/dev/null
	wait "$holder" 2>/dev/null
	fail held_camera_tried_again "v4l2-ctl did not hold $node: $(tail -n 3 "$results/busy-holder.log")"
fi

trap - EXIT
stop_service
exit $((failures > 0))
