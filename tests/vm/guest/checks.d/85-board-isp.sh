#!/usr/bin/env bash
# A board's path on the simulated ISP (simisp, rkisp1's rules), with the
# installed package and no hand-work: the module loads as a board's driver
# does, udev and tovren-select.service choose its main path and set its
# pipeline up, tovrend.path moves the service to it, and a consumer gets
# 1280x720 frames whose levels are limited range. Each sensor shape and the
# vendor shapes by reloading the module; then a sensor that binds late, a
# pipeline another program changed while idle, and a self path that
# streams. Nobody runs setup here but to see that a second run changes
# nothing. A board has its ISP alone, so vivid is unloaded first: a camera
# keeps the first place while it is there, and beside vivid the ISP would be
# a second camera. Ends with simisp unloaded, vivid loaded again and the
# selection back on it.
. "$(dirname "$0")/../lib.sh"

select=/usr/bin/tovren-select
main_node() { node_named rkisp1_mainpath || node_named rkisp_mainpath; }
self_node() { node_named rkisp1_selfpath; }
unload_simisp() { wait_for 30 modprobe -r simisp; }
service_log() { journalctl "_SYSTEMD_USER_UNIT=tovrend.service" --since "@$1" --no-pager -o cat; }

# The luma of a frame: "MIN MAX".
luma_range() {
	od -An -tu1 -v -N $((1280 * 720)) "$1" |
		awk '{ for (i = 1; i <= NF; i++) { if (min == "" || $i < min) min = $i; if ($i > max) max = $i } }
		     END { print min, max }'
}
# 30 frames of 1280x720 through pipewiresrc, whole, moving, and in limited
# range: the bars span 16..235 when the ISP made limited range, 0..255 when
# it made full.
frames_limited() {
	local name=$1 verdict range
	verdict=$(grab_frames 30 "$name")
	[ "${verdict%% *}" = ok ] || { echo "$verdict"; return 1; }
	range=$(luma_range "$work/$name-29")
	[ "$range" = "16 235" ] || { echo "luma spans $range, want 16 235 (limited range)"; return 1; }
}

# The camera user's session as the checks before left it, the service
# following the selection.
systemctl start "user@$uid.service" && wait_for 120 session_up || fatal board_session "no PipeWire with WirePlumber for $user"
unit start tovrend.path >/dev/null 2>&1
unload_vivid && wait_for 60 no_selection || fatal board_alone "with vivid unloaded the selection still holds '$(selected_device)'"

# One shape: the module loaded with ARGS as at boot, then the board's path.
#   board NAME SETUP_LINE ARGS...
board() {
	local name=$1 line=$2 since node why=
	shift 2
	since=$(date +%s)
	modprobe simisp "$@" || { fail "board_${name}" "modprobe simisp $*: $(dmesg | tail -n 3 | tr '\n' ';')"; return; }
	if ! wait_for 30 main_node || ! node=$(main_node) || ! wait_for 60 selected "$node"; then
		why="selection '$(selected_device)', node '$(main_node)': $(select_log "$since" | tail -n 5 | tr '\n' ';')"
	elif ! wait_for 120 said "$since" "$line" || ! wait_for 120 select_settled; then
		why="tovren-select.service did not say '$line': $(select_log "$since" | tail -n 8 | tr '\n' ';')"
	elif ! wait_for 60 camera_at "$node"; then
		why="the node publishes '$(camera_path)', want $node"
	elif ! why=$(frames_limited "board-$name"); then
		:
	fi
	select_log "$since" >"$results/board-$name-select.txt"
	if [ -z "$why" ]; then ok "board_${name}"; else fail "board_${name}" "$why"; fi
	# A second setup finds it all in place.
	out=$("$select" setup "$node" 2>&1)
	echo "$out" >"$results/board-$name-second-setup.txt"
	if grep -q 'already' <<<"$out" && ! grep -q '^media-ctl\|^v4l2-ctl' <<<"$out"; then ok "board_${name}_second_setup"; else
		fail "board_${name}_second_setup" "$(tr '\n' ';' <<<"$out")"; fi
}

mainline_set_up="pipeline set up for NV12 1280x720"
board 16_9 "$mainline_set_up" sensor=1080p
# The dump of each shape's graph and codes, beside the plan table's boards.
media=$(simisp_media 0) && media-ctl -d "$media" -p >"$results/board-16_9-media-ctl.txt" 2>&1
unload_simisp
board 4_3_only "$mainline_set_up" sensor=5mp
unload_simisp
board vga_only "$mainline_set_up" sensor=vga
unload_simisp
board bayer_and_yuv "$mainline_set_up" sensor=yuv
# Run raw: the ISP makes the YCbCr, so its source pad got the colour.
if grep -q '"sim-yuv [^"]*":0 \[fmt:SRGGB10_1X10/' "$results/board-bayer_and_yuv-select.txt" &&
	grep -q '"rkisp1_isp":2 \[fmt:YUYV8_2X8/[0-9x]* ycbcr:601 quantization:lim-range\]' "$results/board-bayer_and_yuv-select.txt"; then
	ok board_bayer_and_yuv_runs_raw
else
	fail board_bayer_and_yuv_runs_raw "$(grep 'sim-yuv\|rkisp1_isp":2' "$results/board-bayer_and_yuv-select.txt" | tr '\n' ';')"
fi
unload_simisp
board vendor "set to BT.601 limited range" shape=vendor
unload_simisp
board vendor_proxy "set to BT.601 limited range" shape=vendor-proxy
unload_simisp

# A sensor that binds seconds after the ISP's video nodes: its subdevice
# nodes come later, and udev runs setup again when they do.
board late_sensor "$mainline_set_up" sensor=1080p bind_delay_ms=6000

# The pipeline changed while idle, by another size or media-ctl -r: the
# next consumer still gets frames, and the service says what it set.
node=$(main_node)
media=$(simisp_media 0)
for change in resized reset; do
	since=$(date +%s)
	if [ "$change" = resized ]; then
		media-ctl -d "$media" -V '"rkisp1_resizer_mainpath":1 [fmt:YUYV8_1_5X8/640x480]' >/dev/null 2>&1
	else
		media-ctl -d "$media" -r
	fi
	if why=$(frames_limited "board-$change") && service_log "$since" | grep -qF "setting up $node: media-ctl -d $media"; then
		ok "board_${change}_while_idle"
	else
		fail "board_${change}_while_idle" "${why:-the service did not say what it set}: $(service_log "$since" | tail -n 6 | tr '\n' ';')"
	fi
	service_log "$since" >"$results/board-$change-service.txt"
done

# The self path streams: setup would cut its link off, so it refuses and
# changes nothing.
self=$(self_node)
media-ctl -d "$media" -l '"rkisp1_isp":2 -> "rkisp1_resizer_selfpath":0 [1]' >/dev/null 2>&1
media-ctl -d "$media" -V '"rkisp1_resizer_selfpath":0 [fmt:YUYV8_2X8/1920x1080]' >/dev/null 2>&1
media-ctl -d "$media" -V '"rkisp1_resizer_selfpath":1 [fmt:YUYV8_2X8/640x480]' >/dev/null 2>&1
timeout 300 v4l2-ctl -d "$self" --set-fmt-video=width=640,height=480,pixelformat=YUYV \
	--stream-mmap --stream-count=100000 --stream-to=/dev/null >"$results/board-self-path.log" 2>&1 &
streamer=$!
self_streams() { grep -q '<' "$results/board-self-path.log"; }
if wait_for 60 self_streams; then
	before=$(media-ctl -d "$media" -p 2>&1)
	out=$("$select" setup "$node" 2>&1)
	rc=$?
	after=$(media-ctl -d "$media" -p 2>&1)
	if [ "$rc" -eq 1 ] && grep -q '"rkisp1_selfpath".* is in use' <<<"$out" && [ "$before" = "$after" ]; then
		ok board_self_path_streams_setup_refuses
	else
		fail board_self_path_streams_setup_refuses "status $rc: $(tr '\n' ';' <<<"$out")$([ "$before" = "$after" ] || echo ' and the pipeline changed')"
	fi
else
	fail board_self_path_streams_setup_refuses "the self path did not stream: $(tail -n 3 "$results/board-self-path.log" | tr '\n' ';')"
fi
kill "$streamer" 2>/dev/null
wait "$streamer" 2>/dev/null

if unload_simisp && wait_for 60 no_selection && vivid=$(load_vivid) && wait_for 60 selected "$vivid" &&
	wait_for 60 camera_at "$vivid"; then
	ok board_unplugged_back_to_vivid
else
	fail board_unplugged_back_to_vivid "selection '$(selected_device)', node at '$(camera_path)'"
fi
exit $((failures > 0))
