#!/usr/bin/env bash
# The colour consumers show, on vivid set as each kind of camera sets itself,
# through the packaged user unit. Consumers here render NV12 as limited
# range whatever the node announces, so GStreamer's videoconvert must show
# vivid's Gray Ramp as it shows an exact limited-range ramp (Y 16..235,
# neutral chroma) made here. White and black alone could not tell: a
# full-range ramp clips at both ends and is wrong only in between. Where the
# node cannot convert and stays full range, the service's journal must say
# so instead. The same camera read without the service (no colour asked
# for) must show the range each case set, or a pass through the service
# would prove nothing about the service's request.
. "$(dirname "$0")/../lib.sh"

width=1280 height=720
nv12_size=$((width * height * 3 / 2))
rgb_size=$((width * height * 4))
row=$((height / 2))

service_pid() { unit show tovrend.service -p MainPID --value; }
serving() { node_published && [ "$(service_pid)" -gt 0 ]; }

# Whatever the checks before left: the journal read below must be the
# unit's, serving the one vivid node at 1280x720, chosen as at boot.
node=$(vivid_node) || node=$(load_vivid) || fatal colour_vivid_node "modprobe vivid ${vivid_options[*]} failed: $(dmesg | tail -n 3)"
vivid_720p30 "$node" >/dev/null 2>&1 || fatal colour_vivid_node "vivid's $node does not take 1280x720 at 30 frames per second"
# Choosing again when the choice stands would make the path unit restart
# the service under the first case.
if ! selected "$node"; then
	systemctl restart tovren-select.service
	wait_for 30 selected "$node" || fatal colour_node_selected "/run/tovren/device holds '$(selected_device)', want $node"
fi
systemctl start "user@$uid.service" && wait_for 120 session_up || fatal colour_session "no PipeWire with WirePlumber for $user"
unit start tovrend.path tovrend.service
wait_for 60 serving || fatal colour_node_published "no rkisp-camera node in the graph; tovrend.service $(unit is-active tovrend.service)"
v4l2-ctl -d "$node" --list-ctrls-menus >"$results/colour-vivid-menus.txt" 2>&1
v4l2-ctl -d "$node" --list-formats >"$results/colour-vivid-formats.txt" 2>&1
# The node converts NV12 to the range asked for (ENUM_FMT's CSC flags).
converts=0
grep "'NV12'" "$results/colour-vivid-formats.txt" | grep -q csc-quantization && converts=1
echo "# NV12 on $node: $(grep "'NV12'" "$results/colour-vivid-formats.txt" | sed 's/^[[:space:]]*//')"

journal_lines() { journalctl -b --no-pager -o cat _SYSTEMD_USER_UNIT=tovrend.service | wc -l; }
journal_since() { journalctl -b --no-pager -o cat _SYSTEMD_USER_UNIT=tovrend.service | tail -n +$(($1 + 1)); }
journal_has_since() { journal_since "$1" | grep -q -- "$2"; }

# Sets a menu control to the entry NAME. vivid takes the colour asked for
# in S_FMT (SET_CSC) into its generator without moving its controls, and a
# control set to the value it already holds does nothing: the control goes
# through another entry first, so the generator makes what it says.
set_menu() {
	local index other
	index=$(vivid_menu "$node" "$1" "$2") || { echo "vivid's $1 has no entry '$2'"; return 1; }
	if [ -n "$3" ]; then
		other=$(vivid_menu "$node" "$1" "$3") || { echo "vivid's $1 has no entry '$3'"; return 1; }
		vivid_set "$node" "$1=$other" >/dev/null
	fi
	vivid_set "$node" "$1=$index"
}
set_pattern() { set_menu test_pattern "$1" ""; }

# The last whole frame of FILE (frames of SIZE bytes) into OUT.
last_frame() { tail -c "$2" "$1" >"$3" && [ "$(stat -c %s "$3")" -eq "$2" ]; }
# One row of a frame with 4 bytes a pixel, one pixel a line.
pixels() { dd if="$1" bs=$((width * 4)) skip="$2" count=1 status=none | od -An -v -tu1 -w4; }

# NV12 frames as videoconvert shows them: RGBx of the last frame into OUT.
#   via_videoconvert NV12_FILE OUT LOG
via_videoconvert() {
	local frames=$1.rgbx
	gst-launch-1.0 -v filesrc location="$1" \
		! rawvideoparse format=nv12 width=$width height=$height framerate=30/1 \
		! videoconvert ! video/x-raw,format=RGBx ! filesink location="$frames" >"$3" 2>&1 &&
		last_frame "$frames" "$rgb_size" "$2"
}

# The exact limited-range ramp of vivid's Gray Ramp: its grey k (0..255,
# five columns each at 1280 wide) as Y = 16 + 219 k / 255, chroma neutral.
ramp_ref=$work/ramp-limited.nv12
awk -v w=$width 'BEGIN { for (x = 0; x < w; x++) {
	k = int(x * 256 / w); printf "\\%03o", int(16 + k * 219 / 255 + 0.5) } }' >"$work/ramp-row.txt"
printf "$(cat "$work/ramp-row.txt")" >"$work/ramp-row.y"
for ((i = 0; i < height; i++)); do cat "$work/ramp-row.y"; done >"$ramp_ref"
head -c $((width * height / 2)) /dev/zero | tr '\0' '\200' >>"$ramp_ref"
[ "$(stat -c %s "$ramp_ref")" -eq "$nv12_size" ] || fatal colour_reference "the reference ramp has $(stat -c %s "$ramp_ref") bytes"
via_videoconvert "$ramp_ref" "$work/ref.rgbx" "$results/colour-gst-reference.log" ||
	fatal colour_reference "videoconvert of the reference ramp failed: $(tail -n 3 "$results/colour-gst-reference.log")"
pixels "$work/ref.rgbx" "$row" >"$work/ref.px"

# Compares the R, G and B of two rows of RGBx: prints the largest
# difference and where, and the grey the first shows at the ramp's greys 0,
# 32, .., 224 and 255.
#   compare_rows A_PX B_PX
compare_rows() {
	awk -v ref="$2" -v w=$width '
		BEGIN { max = -1; while ((getline line < ref) > 0) { n++; split(line, p, " "); rr[n] = p[1]; rg[n] = p[2]; rb[n] = p[3] } }
		{
			x = NR - 1
			r = $1; g = $2; b = $3
			er = rr[NR]; eg = rg[NR]; eb = rb[NR]
			d = r - er; if (d < 0) d = -d
			e = g - eg; if (e < 0) e = -e; if (e > d) d = e
			e = b - eb; if (e < 0) e = -e; if (e > d) d = e
			if (d > max) { max = d; at = x; shown = r "," g "," b; want = er "," eg "," eb }
			if (x % 160 == 2 || x == w - 3) levels = levels " " r
		}
		END { printf "%d (column %d: %s, want %s); greys:%s\n", max, at, shown, want, levels }' "$1"
}
max_of() { cut -d' ' -f1 <<<"$1"; }

idle() { device_fds_are "$(service_pid)" "$node" 0; }

# name|colorspace|transfer function|Y'CbCr encoding|quantization, as vivid's
# menus name them; the entries after each are the ones gone through first.
settings=(
	"bt601_full|SMPTE 170M|Rec. 709|ITU-R 601|Full Range"
	"bt601_limited|SMPTE 170M|Rec. 709|ITU-R 601|Limited Range"
	"bt709_limited|Rec. 709|Rec. 709|Rec. 709|Limited Range"
)
set_menu osd_text_mode None "" >/dev/null || fail colour_osd_off "vivid has no OSD Text Mode entry None"

for setting in "${settings[@]}"; do
	IFS='|' read -r name cs xfer enc q <<<"$setting"
	wait_for 30 idle || { fail "colour_${name}_device_idle" "the service still holds $node"; continue; }
	why=$(set_menu colorspace "$cs" sRGB && set_menu transfer_function "$xfer" None &&
		set_menu y_cbcr_encoding "$enc" Default && set_menu quantization "$q" Default &&
		set_pattern "Gray Ramp") || { fail "colour_${name}_set" "$why"; continue; }
	v4l2-ctl -d "$node" --get-fmt-video >"$results/colour-$name-camera-format.txt" 2>&1

	# The node read directly, with no colour asked for: a full-range camera
	# is far off the limited ramp (up to 20 codes), a limited one on it.
	if v4l2-ctl -d "$node" --set-fmt-video=width=$width,height=$height,pixelformat=NV12 \
		--stream-mmap --stream-count=3 --stream-to="$work/direct.nv12" >"$results/colour-$name-direct.log" 2>&1 &&
		last_frame "$work/direct.nv12" "$nv12_size" "$work/direct-last.nv12" &&
		via_videoconvert "$work/direct-last.nv12" "$work/direct.rgbx" "$results/colour-$name-gst-direct.log"; then
		pixels "$work/direct.rgbx" "$row" >"$work/direct.px"
		before=$(compare_rows "$work/direct.px" "$work/ref.px")
		if [ "$q" = "Full Range" ]; then as_set=$(($(max_of "$before") > 3)); else as_set=$(($(max_of "$before") <= 3)); fi
		if [ "$as_set" = 1 ]; then ok "colour_${name}_camera_as_set"; else
			fail "colour_${name}_camera_as_set" "$q asked of vivid, read directly it is off the limited ramp by $before"; fi
	else
		fail "colour_${name}_camera_as_set" "reading $node directly failed: $(tail -n 3 "$results/colour-$name-direct.log" "$results/colour-$name-gst-direct.log" 2>/dev/null | tr '\n' ';')"
	fi

	# After: what GStreamer gets from the service.
	mark=$(journal_lines)
	rm -f "$work/pw.rgbx"
	if as_user timeout 120 gst-launch-1.0 -v pipewiresrc target-object=rkisp-camera num-buffers=3 \
		! video/x-raw,format=NV12,width=$width,height=$height ! videoconvert \
		! video/x-raw,format=RGBx ! filesink location="$work/pw.rgbx" >"$results/colour-$name-gst.log" 2>&1 &&
		last_frame "$work/pw.rgbx" "$rgb_size" "$work/pw-last.rgbx"; then
		v4l2-ctl -d "$node" --get-fmt-video >"$results/colour-$name-format-after.txt" 2>&1
		pixels "$work/pw-last.rgbx" "$row" >"$work/pw.px"
		after=$(compare_rows "$work/pw.px" "$work/ref.px")
		echo "# $name, videoconvert, through the service: off the limited ramp by $after"
		wait_for 30 journal_has_since "$mark" "camera streaming"
		said=0
		journal_has_since "$mark" "delivers full-range YCbCr" && said=1
		if [ "$converts" = 1 ]; then
			if [ "$(max_of "$after")" -le 3 ] && [ "$said" = 0 ]; then ok "colour_${name}_videoconvert_greys"; else
				fail "colour_${name}_videoconvert_greys" "off the limited ramp by $after; full-range line in the journal: $said"; fi
		elif [ "$q" = "Full Range" ]; then
			if [ "$said" = 1 ]; then ok "colour_${name}_full_range_said"; else
				fail "colour_${name}_full_range_said" "the node cannot convert and the journal has no full-range line: $(journal_since "$mark" | tail -n 3 | tr '\n' ';')"; fi
		fi
	else
		fail "colour_${name}_videoconvert_greys" "gst-launch failed: $(tail -n 5 "$results/colour-$name-gst.log")"
	fi
done

# vivid as the other checks know it.
wait_for 30 idle
set_pattern "75% Colorbar" >/dev/null
set_menu osd_text_mode All "" >/dev/null
exit $((failures > 0))
