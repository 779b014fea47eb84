#!/usr/bin/env bash
# What a board's user sees of the installed package with nothing done by
# hand, in one pass (the arm64 guest runs this after the install alone): the
# selection written when the driver appears, the node in the graph from the
# packaged user units, 30 whole and changing NV12 frames through GStreamer's
# PipeWire source, the driver's sequence in the header (as pipewiresrc's
# buffer offsets and as our consumer reads it), the device released
# when the consumer leaves, and tovren-select's list of the guest's nodes.
# With bin/bgrx-convert shared, one of those frames is also converted by the
# service's own BGRx fill, for the host to compare with its conversion of
# the same frame.
. "$(dirname "$0")/../lib.sh"

main_pid() { unit show tovrend.service -p MainPID --value; }

node=$(vivid_node) || node=$(load_vivid) || fatal first_look_vivid "modprobe vivid ${vivid_options[*]} failed: $(dmesg | tail -n 3)"
if wait_for 30 selected "$node"; then ok first_look_selection_written; else
	fail first_look_selection_written "/run/tovren/device holds '$(selected_device)', want $node: $(journalctl -b --no-pager -o cat -u tovren-select.service | tail -n 3)"; fi

# A session that was running when the package came in picks its units up
# as the README tells a user to.
unit daemon-reload
unit start tovrend.path tovrend.service
if wait_for 60 node_published; then ok first_look_node_in_graph; else
	fatal first_look_node_in_graph "no rkisp-camera node; tovrend.service: $(unit is-active tovrend.service): $(journalctl -b --no-pager -o cat _SYSTEMD_USER_UNIT=tovrend.service | tail -n 5)"; fi
pid=$(main_pid)

# Thirty buffers through pipewiresrc: each a whole frame, and the picture
# moves (vivid draws its frame counter into each).
verdict=$(grab_frames 30 look)
if [ "${verdict%% *}" = ok ]; then
	ok first_look_30_whole_nv12
	echo "# ${verdict#ok } distinct pictures in 30 frames"
else
	fail first_look_30_whole_nv12 "$verdict"
fi
if [ -f "$results/look.log" ] && ! grep -q "gst-launch failed" <<<"$verdict"; then
	# pipewiresrc gives each buffer the header's sequence as its offset.
	offsets=$(grep -o 'chain .*offset: [0-9]*' "$results/look.log" | grep -o '[0-9]*$' | tr '\n' ' ')
	verdict=$(awk '{
		if (NF != 30) { print NF " offsets in 30 buffers"; exit }
		if ($1 > 15) { print "first offset " $1 ", a fresh stream starts near 0"; exit }
		for (i = 2; i <= NF; i++) if ($i < $(i - 1)) { print "offset " $(i - 1) " then " $i; exit }
		if ($NF == $1) { print "the offset stayed at " $1; exit }
		print "ok" }' <<<"$offsets")
	if [ "$verdict" = ok ]; then ok first_look_pipewiresrc_sequence; else
		fail first_look_pipewiresrc_sequence "$verdict (offsets: $offsets)"; fi
fi

# The header: the driver's sequence, from near 0 for a fresh stream and
# never going back (10-vivid has the finer checks against the stamps).
seqs=$work/look-seq.txt
if consume "$seqs" --frames 30 --seconds 120 >"$results/consumer-look.log" 2>&1; then
	cp "$seqs" "$results/consumer-look.txt"
	verdict=$(awk '
		NR == 1 { first = $1 }
		NR > 1 && $1 < seq { print "sequence " seq " then " $1; bad = 1; exit }
		{ seq = $1 }
		END {
			if (bad) exit
			if (first > 15) { print "first sequence " first ", a fresh stream starts near 0"; exit }
			if (seq == first) { print "the sequence stayed at " seq " for 30 frames"; exit }
			print "ok"
		}' "$seqs")
	if [ "$verdict" = ok ]; then ok first_look_header_sequence; else fail first_look_header_sequence "$verdict"; fi
else
	fail first_look_header_sequence "the consumer got $(lines_in "$seqs") of 30 frames: $(tail -n 3 "$results/consumer-look.log")"
fi

if wait_for 15 device_fds_are "$pid" "$node" 0; then ok first_look_device_released; else
	fail first_look_device_released "$(device_fds "$pid" "$node") descriptors of the service on $node after the consumers left"; fi

list=$results/select-list-look.txt
/usr/bin/tovren-select list >"$list" 2>&1
if grep -q "^$node by-path=/dev/v4l/by-path/[^ ]* name=vivid-000-vid-cap driver=vivid .* usable rank=1 kind=capture$" "$list"; then
	ok first_look_select_list
else
	fail first_look_select_list "$(tr '\n' ';' <"$list")"
fi

convert=$share/bin/bgrx-convert
if [ -x "$convert" ] && [ -f "$work/look-29" ]; then
	cp "$work/look-29" "$results/look-frame.nv12"
	if "$convert" "$results/look-frame.nv12" "$results/look-frame.bgrx" >"$results/bgrx-convert.log" 2>&1; then
		ok first_look_bgrx_converted
	else
		fail first_look_bgrx_converted "$(cat "$results/bgrx-convert.log")"
	fi
fi
exit $((failures > 0))
