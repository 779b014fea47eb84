#!/usr/bin/env bash
# tovren-select setup on the kernel's virtual media pipeline, vimc (built
# for the image from Debian's kernel source): Sensor A -> Debayer A ->
# Scaler -> RGB/YUV Capture, with Sensor B and Debayer B beside them, and
# each sensor also feeding a raw capture node through a link that cannot be
# disabled. vimc validates every link at STREAMON as an ISP does, and fails
# it with EPIPE. Every case ends with a real STREAMON and a few frames at
# vimc's own pixel format (it has no NV12). Ends with vimc unloaded.
. "$(dirname "$0")/../lib.sh"

select=/usr/bin/tovren-select

# The video node or the media device of vimc, by the name the driver gives.
vimc_node() {
	local f
	for f in /sys/class/video4linux/video*/name; do
		[ "$(cat "$f" 2>/dev/null)" = "$1" ] && { echo "/dev/$(basename "$(dirname "$f")")"; return 0; }
	done
	return 1
}
vimc_media() {
	local m
	for m in /dev/media*; do
		media-ctl -d "$m" -p 2>/dev/null | grep -q '^driver *vimc$' && { echo "$m"; return 0; }
	done
	return 1
}

if modprobe vimc && wait_for 20 vimc_node "RGB/YUV Capture" && media=$(vimc_media) &&
	cap=$(vimc_node "RGB/YUV Capture") && raw0=$(vimc_node "Raw Capture 0") &&
	wait_for 20 test -c "$cap"; then
	ok vimc_loads
else
	fatal vimc_loads "modprobe vimc: $(modinfo vimc 2>&1 | head -n 2) $(dmesg | grep -i vimc | tail -n 3)"
fi
mc() { media-ctl -d "$media" "$@"; }

# setup's output (stdout and stderr together) and status, in $out and $rc.
setup() {
	out=$("$select" setup "$@" 2>&1)
	rc=$?
	echo "$out" >>"$results/media-setup.txt"
}

# Three frames dequeued after a real STREAMON at the given format, in $frames
# (v4l2-ctl prints one "<" per dequeued buffer).
stream() {
	local node=$1 w=$2 h=$3 fourcc=$4
	streamed=$(timeout 120 v4l2-ctl -d "$node" --set-fmt-video="width=$w,height=$h,pixelformat=$fourcc" \
		--stream-mmap=3 --stream-count=3 --stream-to=/dev/null 2>&1)
	frames=$(tr -cd '<' <<<"$streamed" | wc -c)
	[ "$frames" -ge 3 ] && ! grep -q 'Broken pipe' <<<"$streamed"
}
says() { grep -qF -- "$1" <<<"$out"; }

# One case: setup with ARGS, its status, a line it must print, then frames.
#   case_ NAME STATUS LINE W H FOURCC [NODE] -- ARGS...
case_() {
	local name=$1 want=$2 line=$3 w=$4 h=$5 fourcc=$6 node=$7 started=$SECONDS
	shift 8
	setup "$@"
	if [ "$rc" != "$want" ] || ! says "$line"; then
		fail "$name" "status $rc (want $want), output: $(tr '\n' ';' <<<"$out")"
	elif ! stream "$node" "$w" "$h" "$fourcc"; then
		fail "$name" "$frames frames at ${w}x$h $fourcc after setup: $(tail -n 3 <<<"$streamed" | tr '\n' ';') (setup: $(tr '\n' ';' <<<"$out"))"
	else
		ok "$name"
	fi
	echo "# $name took $((SECONDS - started)) s"
}

# ------------------------------------------------------------------ walk

case_ media_default_links 0 "pipeline set up for RGB3 1280x720 (sensor \"Sensor A\" at 1280x720)" \
	1280 720 RGB3 "$cap" -- --format RGB3 "$cap"
# The raw sibling was set up (it fails the scaler branch's STREAMON at its
# defaults) and its immutable link was left as it is.
if says "v4l2-ctl -d $raw0 --set-fmt-video=width=1280,height=720,pixelformat=BA81" &&
	! says "-l '\"Sensor A\"" && mc -p | grep -qF -- '-> "Raw Capture 0":0 [ENABLED,IMMUTABLE]'; then
	ok media_immutable_link_left_sibling_set
else
	fail media_immutable_link_left_sibling_set "$(tr '\n' ';' <<<"$out")"
fi

# media-ctl keeps only its last -l and -V: each takes a list.
mc -l '"Debayer A":1 -> "Scaler":0 [0], "Debayer B":1 -> "Scaler":0 [1]'
case_ media_other_debayer 0 "(sensor \"Sensor B\" at 1280x720)" 1280 720 RGB3 "$cap" -- --format RGB3 "$cap"

vivid=$(vivid_node) || vivid=$(load_vivid) || fatal media_lone_vivid_node "no vivid node"
setup "$vivid"
if [ "$rc" = 0 ] && says "nothing to set up" && ! says media-ctl &&
	stream "$vivid" 1280 720 NV12; then
	ok media_lone_vivid_node
else
	fail media_lone_vivid_node "status $rc: $(tr '\n' ';' <<<"$out"); $frames frames: $(tail -n 2 <<<"$streamed")"
fi

# ----------------------------------------------------------------- sizes

case_ media_size_640x480 0 "pipeline set up for RGB3 640x480" 640 480 RGB3 "$cap" -- --size 640x480 --format RGB3 "$cap"
case_ media_odd_size_adjusted 0 "641x481 adjusted to 640x480" 640 480 RGB3 "$cap" -- --size 641x481 --format RGB3 "$cap"
case_ media_oversize_clamped 0 "5000x3000 adjusted to 4096x2160" 4096 2160 RGB3 "$cap" -- --size 5000x3000 --format RGB3 "$cap"

# -------------------------------------------------------------- siblings

# The control: the scaler branch set by hand, the raw node left at its
# 640x480 default, fails STREAMON with EPIPE; setup mends exactly that.
mc -l '"Debayer B":1 -> "Scaler":0 [0], "Debayer A":1 -> "Scaler":0 [1]'
by_hand='"Sensor A":0 [fmt:SBGGR8_1X8/1280x720], "Debayer A":0 [fmt:SBGGR8_1X8/1280x720]'
by_hand+=', "Scaler":0 [fmt:RGB888_1X24/1280x720], "Scaler":1 [fmt:RGB888_1X24/1280x720]'
mc -V "$by_hand"
v4l2-ctl -d "$raw0" --set-fmt-video=width=640,height=480,pixelformat=BA81
if ! stream "$cap" 1280 720 RGB3 && grep -q 'Broken pipe' <<<"$streamed"; then
	case_ media_raw_sibling_at_defaults 0 "v4l2-ctl -d $raw0 --set-fmt-video=width=1280,height=720,pixelformat=BA81" \
		1280 720 RGB3 "$cap" -- --format RGB3 "$cap"
else
	fail media_raw_sibling_at_defaults "the raw node at its defaults did not fail STREAMON: $frames frames, $(tail -n 2 <<<"$streamed" | tr '\n' ';')"
fi
# The raw node itself: the debayer on the sensor's other immutable link
# takes the same format, and what the debayer feeds is cut off.
case_ media_raw_node 0 "-l '\"Debayer A\":1 -> \"Scaler\":0 [0]'" 1280 720 BA81 "$raw0" -- --format BA81 "$raw0"

# ----------------------------------------------------------------- links

mc -r
case_ media_after_reset 0 "-l '\"Debayer A\":1 -> \"Scaler\":0 [1]'" 1280 720 RGB3 "$cap" -- --format RGB3 "$cap"

mc -l '"Debayer A":1 -> "Scaler":0 [1], "Debayer B":1 -> "Scaler":0 [1]'
case_ media_two_links_into_scaler 0 "-l '\"Debayer B\":1 -> \"Scaler\":0 [0]'" 1280 720 RGB3 "$cap" -- --format RGB3 "$cap"

# ----------------------------------------------------------- idempotence

setup --format RGB3 "$cap"
before=$(mc -p)
case_ media_second_run_changes_nothing 0 "already set up for RGB3 1280x720" 1280 720 RGB3 "$cap" -- --format RGB3 "$cap"
if says media-ctl || [ "$(mc -p)" != "$before" ]; then
	fail media_second_run_changes_nothing "calls were made: $(tr '\n' ';' <<<"$out")"
fi

v4l2-ctl -d "$cap" --set-fmt-video=width=1280,height=720,pixelformat=RGB3 --stream-mmap=3 \
	--stream-count=100000 --stream-to=/dev/null >"$work/media-streaming.log" 2>&1 &
streamer=$!
wait_for 30 grep -q '<' "$work/media-streaming.log"
before=$(mc -p)
setup --size 640x480 --format RGB3 "$cap"
kill "$streamer" 2>/dev/null
wait "$streamer" 2>/dev/null
if [ "$rc" = 1 ] && says "is in use" && ! says media-ctl && [ "$(mc -p)" = "$before" ]; then
	ok media_busy_while_streaming
else
	fail media_busy_while_streaming "status $rc: $(tr '\n' ';' <<<"$out")"
fi
if stream "$cap" 1280 720 RGB3; then ok media_streams_after_busy; else
	fail media_streams_after_busy "$frames frames: $(tail -n 2 <<<"$streamed" | tr '\n' ';')"; fi

# ------------------------------------------------------------- boot path

# The system unit runs setup after write: on vivid, which sets itself up,
# its journal says so, and the selection stands.
mark=$(journalctl -u tovren-select.service -o cat --no-pager | wc -l)
systemctl restart tovren-select.service
if journalctl -u tovren-select.service -o cat --no-pager | tail -n +$((mark + 1)) |
	grep -q "nothing to set up" && [ "$(selected_device)" = "$vivid" ]; then
	ok media_boot_unit_runs_setup
else
	fail media_boot_unit_runs_setup "$(journalctl -u tovren-select.service -o cat --no-pager | tail -n 5 | tr '\n' ';')"
fi

modprobe -r vimc || fail vimc_unloads "$(lsmod | grep vimc)"
exit $((failures > 0))
