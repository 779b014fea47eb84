#!/usr/bin/env bash
# The installed service on the kernel's vivid driver, started by hand as the
# camera user beside the session's PipeWire: what a peer sees, and what the
# service holds of the device while consumers come and go.
. "$(dirname "$0")/../lib.sh"

node=$(load_vivid) || fatal vivid_loads "modprobe vivid ${vivid_options[*]} gave no 720p30 node: $(dmesg | tail -n 5)"
ok vivid_loads
# What the driver offers, for a person comparing it with the simulated camera.
v4l2-ctl -d "$node" --all --list-formats-ext --list-ctrls >"$results/vivid-all.txt" 2>&1

log=$results/tovrend-vivid.log
"${as_user[@]}" PIPEWIRE_DEBUG=2,default:3 /usr/bin/tovrend "$node" >"$log" 2>&1 &
pid=$!
stop_service() {
	kill -TERM "$pid" 2>/dev/null
	wait "$pid"
}
trap stop_service EXIT

if wait_for 30 node_published; then ok node_published; else fatal node_published "no rkisp-camera node: $(cat "$log")"; fi

if device_fds_are "$pid" "$node" 0; then ok device_closed_before_consumer; else
	fail device_closed_before_consumer "$(device_fds "$pid" "$node") descriptors on $node"; fi

# Whole NV12 frames from GStreamer's PipeWire source, and the picture moves:
# vivid draws the time and frame count into every frame.
verdict=$(grab_frames 8 frame)
if [ "${verdict%% *}" = ok ]; then
	ok pipewiresrc_whole_nv12
	cp "$work/frame-07" "$results/vivid-frame.nv12"
	echo "# ${verdict#ok } distinct pictures in 8 frames"
else
	fail pipewiresrc_whole_nv12 "$verdict"
fi

# The header's sequence is the driver's frame count: it starts again at 0
# with each stream, never goes back, and grows with the capture time at the
# driver's rate (frames the service never delivered still count). vivid
# counts frames by the clock and may give two buffers the same sequence when
# its thread wakes early, as it does under emulation; their stamps may differ.
# A new sequence always comes with a later stamp. The
# capture time is the driver's CLOCK_MONOTONIC stamp. vivid stamps the
# nominal end of the frame (stream start + sequence * period + the active
# lines' share of a period) and completes the buffer at the frame's start, so
# a stamp may lie up to one period after the consumer's receipt.
seqs=$work/seq.txt
if consume "$seqs" --frames 45 --seconds 60 >"$results/consumer-seq.log" 2>&1; then
	cp "$seqs" "$results/consumer-seq.txt"
	verdict=$(awk '
		NR == 1 { first_seq = $1; first_pts = $2 }
		NR > 1 && $1 < seq { print "sequence " seq " then " $1; bad = 1; exit }
		NR > 1 && $2 < pts { print "pts " pts " then " $2; bad = 1; exit }
		NR > 1 && $1 > seq && $2 == pts { print "sequence " seq " then " $1 " with the same pts " pts; bad = 1; exit }
		$2 - $3 > 40000000 { print "pts " $2 " more than a frame period after the receipt " $3; bad = 1; exit }
		$3 - $2 > 2000000000 { print "pts " $2 " more than 2 s before the receipt " $3; bad = 1; exit }
		{ seq = $1; pts = $2 }
		END {
			if (bad) exit
			if (first_seq > 15) { print "first sequence " first_seq ", a fresh stream starts near 0"; exit }
			span = (pts - first_pts) / 1e9 * 30
			if (seq - first_seq < span - 3 || seq - first_seq > span + 3) {
				printf "sequence grew %d over %.1f frame periods\n", seq - first_seq, span; exit }
			print "ok"
		}' "$seqs")
	if [ "$verdict" = ok ]; then ok header_sequence_is_drivers; else fail header_sequence_is_drivers "$verdict"; fi
else
	fail header_sequence_is_drivers "the consumer got $(lines_in "$seqs") of 45 frames: $(tail -n 3 "$results/consumer-seq.log")"
fi

if wait_for 15 device_fds_are "$pid" "$node" 0; then ok device_closed_after_consumer; else
	fail device_closed_after_consumer "$(device_fds "$pid" "$node") descriptors on $node after the consumers left"; fi

# Two consumers at once: one open of the device serves both.
rm -f "$work/a.txt" "$work/b.txt"
"${as_user[@]}" "$consumer" --out "$work/a.txt" --seconds 60 >"$results/consumer-a.log" 2>&1 &
a=$!
"${as_user[@]}" "$consumer" --out "$work/b.txt" --seconds 60 >"$results/consumer-b.log" 2>&1 &
b=$!
if wait_for 60 has_lines "$work/a.txt" 5 && wait_for 60 has_lines "$work/b.txt" 5; then
	opens=$(device_fds "$pid" "$node")
	holders=$(fuser "$node" 2>/dev/null | tr -s ' ' | sed 's/^ //')
	if [ "$opens" = 1 ] && [ "$holders" = "$pid" ]; then ok two_consumers_one_open; else
		fail two_consumers_one_open "$opens descriptors of the service on $node; holders: $holders (service $pid)"; fi
else
	fail two_consumers_one_open "frames: $(lines_in "$work/a.txt") and $(lines_in "$work/b.txt")"
fi
kill -TERM "$a" "$b" 2>/dev/null
wait "$a" "$b"

# Fifty consumer sessions: each one opens, maps and streams the device and
# closes it again, and nothing of them stays with the service.
consume "$work/warm.txt" --frames 3 --seconds 30 >/dev/null 2>&1
wait_for 15 device_fds_are "$pid" "$node" 0
fds_before=$(fd_count "$pid") maps_before=$(map_count "$pid")
served=0
# A session counts as served by the frames its consumer got; how the
# consumer itself ended is noted apart, for a person.
for i in $(seq 50); do
	consume "$work/s.txt" --frames 3 --seconds 30 >"$work/s.txt.log" 2>&1
	rc=$?
	has_lines "$work/s.txt" 3 && served=$((served + 1))
	if [ "$rc" -ne 0 ]; then
		cp "$work/s.txt.log" "$results/session-$i.log"
		echo "# session $i: the consumer got $(lines_in "$work/s.txt") frames and ended with status $rc: $(grep -v '^test-consumer:' "$work/s.txt.log" | head -n 1)"
	fi
done
wait_for 15 device_fds_are "$pid" "$node" 0
fds_after=$(fd_count "$pid") maps_after=$(map_count "$pid")
# Growth is the fault. Fewer at the end than at the start is not one: on a
# loaded host the count after the warm-up session was once still higher
# (21 -> 20 descriptors, 150 -> 146 mappings).
if [ "$served" -eq 50 ] && [ "$fds_after" -le "$fds_before" ] && [ "$maps_after" -le "$maps_before" ]; then
	ok fifty_sessions_flat
else
	fail fifty_sessions_flat "$served of 50 served; descriptors $fds_before -> $fds_after, mappings $maps_before -> $maps_after"
fi
echo "# fifty sessions: descriptors $fds_before -> $fds_after, mappings $maps_before -> $maps_after"

# vivid's Disconnect control acts as an unplugged USB device: while a
# consumer streams, the service must notice, release the device and stay
# quiet (no spinning on a descriptor in error), then serve the next
# consumer once the driver is back.
rm -f "$work/d.txt"
"${as_user[@]}" "$consumer" --out "$work/d.txt" --seconds 90 >"$results/consumer-disconnect.log" 2>&1 &
d=$!
if wait_for 60 has_lines "$work/d.txt" 5; then
	v4l2-ctl -d "$node" -c disconnect=1 >"$results/disconnect.log" 2>&1
	if wait_for 15 device_fds_are "$pid" "$node" 0; then ok disconnect_releases_device; else
		fail disconnect_releases_device "$(device_fds "$pid" "$node") descriptors on $node after the disconnect"; fi
	# The node returns a second after the failure and WirePlumber links the
	# waiting consumer again; vivid reconnects the device once its last
	# descriptor is closed, so the service would stream to it again: work,
	# not a spin. The consumer leaves before the service's time is taken.
	kill -TERM "$d" 2>/dev/null
	wait "$d"
	ticks=$(getconf CLK_TCK)
	before=$(cpu_ticks "$pid")
	sleep 5
	used=$(($(cpu_ticks "$pid") - before))
	# A loop woken for ever by the dead descriptor burns a whole CPU, 5 s
	# of ticks; an idle service uses next to none. The bound is 1 s.
	if [ "$used" -lt "$ticks" ]; then ok disconnect_no_spin; else
		fail disconnect_no_spin "the service used $used ticks ($ticks per second) in 5 s after the disconnect"; fi
	echo "# after the disconnect the service used $used ticks in 5 s"
	grep -q "capture on $node failed" "$log" && ok disconnect_logged ||
		fail disconnect_logged "no 'capture on $node failed' line: $(tail -n 5 "$log")"
else
	fail disconnect_releases_device "no frames before the disconnect: $(tail -n 3 "$results/consumer-disconnect.log")"
fi
kill -TERM "$d" 2>/dev/null
wait "$d"

if unload_vivid && reloaded=$(load_vivid) && [ "$reloaded" = "$node" ]; then
	if consume "$work/r.txt" --frames 10 --seconds 60 >"$results/consumer-reload.log" 2>&1; then
		ok served_after_reload
	else
		fail served_after_reload "$(lines_in "$work/r.txt") of 10 frames: $(tail -n 5 "$log")"
	fi
else
	fail served_after_reload "reloading vivid failed or moved the node ($node -> ${reloaded:-none}): $(lsmod | grep vivid)"
fi

trap - EXIT
kill -TERM "$pid"
wait "$pid"
status=$?
if [ "$status" -eq 0 ] && ! kill -0 "$pid" 2>/dev/null; then ok sigterm_exits_zero; else
	fail sigterm_exits_zero "status $status"; fi
exit $((failures > 0))
