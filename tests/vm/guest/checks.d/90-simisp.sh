#!/usr/bin/env bash
# The simulated ISP (tests/vm/simisp, built into the image beside vimc)
# keeps rkisp1's rules of Linux 6.1. For the mainline shape, with the 16:9
# sensor and with the 4:3 one: rkisp1's entities and links, EPIPE at
# STREAMON while pads disagree, the bus codes of each pad, crops aligned and
# the ISP's source crop bounded by its sink crop (offset included), TRY
# formats apart from ACTIVE, NV12 needing YUYV8_1_5X8 on the resizer's
# source, and, set up by hand with media-ctl for NV12 1280x720, whole frames
# whose luma spans 16..235 in limited range and 0..255 in full range, the
# range reset by a crop. For the vendor shape: a node without
# V4L2_CAP_IO_MC that streams from its own S_FMT, full range at first, and
# an ISP whose TRY S_FMT fails and whose ACTIVE S_FMT keeps a range asked
# with SET_CSC; the same fed by a proxy with no sensor upstream; then two
# instances, the second's sensor binding late. Ends with the module
# unloaded.
. "$(dirname "$0")/../lib.sh"

width=1280 height=720
frame=$((width * height * 3 / 2))

# NODE's device capabilities as v4l2-ctl prints them (a number: the image's
# v4l2-ctl has no name for V4L2_CAP_IO_MC, 0x20000000).
device_caps() { v4l2-ctl -d "$1" --info 2>/dev/null | awk '/Device Caps/ { print $4; exit }'; }
io_mc=0x20000000 capture_mplane=0x1000
subdev_count() {
	local n=0 d
	for d in /sys/bus/platform/devices/simisp."$1"/video4linux/v4l-subdev*; do
		[ -e "$d" ] && n=$((n + 1))
	done
	echo "$n"
}

unload_simisp() {
	lsmod | grep -q '^simisp ' || return 0
	modprobe -r simisp
}

# Three frames at NV12 1280x720 after a real STREAMON into FILE (NODE FILE);
# their total size in $bytes, v4l2-ctl's words in $streamed.
capture() {
	rm -f "$2"
	streamed=$(timeout 120 v4l2-ctl -d "$1" --set-fmt-video=width=$width,height=$height,pixelformat=NV12 \
		--stream-mmap=4 --stream-count=3 --stream-to="$2" 2>&1)
	bytes=$(stat -c %s "$2" 2>/dev/null || echo 0)
}
# The lowest and highest luma of the first frame in FILE, "min max". The
# pattern's lines are all alike, so the distinct lines are few.
luma_range() {
	od -An -tu1 -v -w"$width" -N $((width * height)) "$1" | sort -u | tr -s ' ' '\n' |
		grep -v '^$' | sort -n -u | sed -n '1p;$p' | tr '\n' ' ' | sed 's/ $//'
}
# A capture whose three frames are whole and whose luma spans WANT
# ("16 235" or "0 255"): "ok", else what is wrong.
frames_verdict() {
	local node=$1 file=$2 want=$3 got
	capture "$node" "$file"
	if [ "$bytes" -ne $((3 * frame)) ]; then
		echo "$bytes bytes, want 3 frames of $frame: $(tail -n 3 <<<"$streamed" | tr '\n' ';')"
		return
	fi
	got=$(luma_range "$file")
	[ "$got" = "$want" ] && echo ok || echo "luma from $got, want $want"
}
# The bus codes PAD of SUBDEV offers, in order.
codes() {
	v4l2-ctl -d "$1" --list-subdev-mbus-codes "$2" 2>/dev/null | grep -o '0x[0-9a-f]*:' | tr -d ':' |
		tr '\n' ' ' | sed 's/ $//'
}
oneline() { tr -s '\n\t' '  ' <<<"$1"; }
says_epipe() { grep -q 'Broken pipe' <<<"$1"; }

# The package's udev rule has tovren-select choose a camera and set its
# pipeline up whenever a node comes or goes: it would set simisp's pipeline
# up (and ask its ISP for limited range) behind these checks' backs. Its
# unit stays masked while simisp is loaded, and the selection as it was.
udevadm settle
systemctl mask --runtime --now tovren-select.service >/dev/null 2>&1
trap 'unload_simisp; udevadm settle; systemctl unmask --runtime tovren-select.service >/dev/null 2>&1' EXIT

# ----------------------------------------------------------- mainline

# mainline SENSOR ENTITY CODE SENSOR_SIZE SINK_CROP
# SINK_CROP is the ISP's sink crop for a 16:9 picture, "(left,top)/WxH".
mainline() {
	local s=$1 sensor=$2 code=$3 size=$4 crop=$5 media main isp topo out v
	local t="simisp_$s"
	unload_simisp
	if ! modprobe simisp shape=mainline sensor="$s" || ! wait_for 20 simisp_node 0 rkisp1_isp ||
		! media=$(simisp_media 0) || ! main=$(simisp_node 0 rkisp1_mainpath) ||
		! isp=$(simisp_node 0 rkisp1_isp); then
		fail "${t}_loads" "modprobe simisp sensor=$s: $(dmesg | grep -i simisp | tail -n 3 | tr '\n' ';')"
		return
	fi
	ok "${t}_loads"
	mc() { media-ctl -d "$media" "$@"; }

	# The graph: rkisp1 6.1's names, and its links with their flags.
	topo=$(mc -p)
	echo "$topo" >"$results/simisp-$s-topology.txt"
	local missing=
	for v in "$sensor" rkisp1_csi rkisp1_isp rkisp1_resizer_mainpath rkisp1_resizer_selfpath \
		rkisp1_mainpath rkisp1_selfpath rkisp1_stats rkisp1_params; do
		grep -qF -- ": $v (" <<<"$topo" || missing+=" entity $v;"
	done
	for v in '-> "rkisp1_csi":0 [ENABLED]' '-> "rkisp1_isp":0 [ENABLED]' \
		'-> "rkisp1_resizer_mainpath":0 [ENABLED]' '-> "rkisp1_resizer_selfpath":0 [ENABLED]' \
		'-> "rkisp1_mainpath":0 [ENABLED,IMMUTABLE]' '-> "rkisp1_selfpath":0 [ENABLED,IMMUTABLE]' \
		'-> "rkisp1_isp":1 [ENABLED,IMMUTABLE]' '-> "rkisp1_stats":0 [ENABLED,IMMUTABLE]' \
		"<- \"$sensor\":0 [ENABLED]"; do
		grep -qF -- "$v" <<<"$topo" || missing+=" link $v;"
	done
	v=$(device_caps "$main")
	if [ -z "$missing" ] && [ -n "$v" ] && ((v & io_mc)) && ((v & capture_mplane)); then
		ok "${t}_graph"
	else
		fail "${t}_graph" "missing:$missing (see simisp-$s-topology.txt); device caps '$v'"
	fi

	# At the defaults the sensor gives its own mode and the CSI receiver
	# takes 800x600: the pipeline does not validate.
	capture "$main" "$work/simisp-epipe.nv12"
	if says_epipe "$streamed" && [ "$bytes" -eq 0 ]; then ok "${t}_epipe_at_defaults"; else
		fail "${t}_epipe_at_defaults" "$bytes bytes: $(tail -n 2 <<<"$streamed" | tr '\n' ';')"; fi

	# Codes per pad: the resizers' sources offer their nodes' codes in the
	# nodes' order (YUV 4:2:2, 4:2:0, then Bayer on the main path), the
	# self path's sink YUYV8_2X8 alone, the ISP's sink no YUYV8_2X8.
	local rsz_mp rsz_sp codes_mp codes_sp codes_isp
	rsz_mp=$(simisp_node 0 rkisp1_resizer_mainpath) rsz_sp=$(simisp_node 0 rkisp1_resizer_selfpath)
	codes_mp=$(codes "$rsz_mp" 1) codes_sp=$(codes "$rsz_sp" 0) codes_isp=$(codes "$isp" 0)
	if [[ $codes_mp == "0x2008 0x2004 0x3014 "* ]] && [ "$codes_sp" = 0x2008 ] &&
		[[ " $codes_isp " != *" 0x2008 "* ]] && [[ " $codes_isp " == *" 0x2011 "* ]]; then
		ok "${t}_codes_per_pad"
	else
		fail "${t}_codes_per_pad" "main path resizer source: $codes_mp; self path resizer sink: $codes_sp; ISP sink: $codes_isp"
	fi

	# The sensor and the CSI receiver agree (media-ctl sets each source's
	# format on the sink it is linked to as well).
	mc -V "\"$sensor\":0 [fmt:$code/$size], \"rkisp1_csi\":1 [fmt:$code/$size]" >"$results/simisp-$s-setup.txt" 2>&1

	# Crops take an even left and width, rounded up.
	mc -V '"rkisp1_isp":0 [crop:(1,1)/601x401]' >>"$results/simisp-$s-setup.txt" 2>&1
	out=$(mc --get-v4l2 '"rkisp1_isp":0')
	if grep -qF ' crop:(2,1)/602x401' <<<"$out"; then ok "${t}_crop_alignment"; else
		fail "${t}_crop_alignment" "asked (1,1)/601x401, got: $(oneline "$out")"; fi

	# The source crop is bounded by the sink crop, offset included.
	mc -V "\"rkisp1_isp\":0 [crop:$crop]" >>"$results/simisp-$s-setup.txt" 2>&1
	mc -V "\"rkisp1_isp\":2 [crop:(0,0)/$size]" >>"$results/simisp-$s-setup.txt" 2>&1
	out=$(mc --get-v4l2 '"rkisp1_isp":2')
	if grep -qF " crop:$crop" <<<"$out" && grep -qF "crop.bounds:$crop" <<<"$out"; then
		ok "${t}_src_crop_bounded"
	else
		fail "${t}_src_crop_bounded" "asked (0,0)/$size inside sink crop $crop, got: $(oneline "$out")"
	fi
	echo "# $s: the ISP's source after (0,0)/$size was asked: $(oneline "$out")"

	# TRY lives in the file handle, made by init_cfg (800x600, limited
	# range): a TRY format there leaves ACTIVE as it was.
	out=$(v4l2-ctl -d "$isp" --try-subdev-fmt pad=2,quantization=full-range 2>&1)
	echo "$out" >"$results/simisp-$s-try.txt"
	if grep -q 'Width/Height *: 800/600' <<<"$out" && grep -q 'Quantization *: Full Range' <<<"$out" &&
		mc --get-v4l2 '"rkisp1_isp":2' | grep -q 'quantization:lim-range'; then
		ok "${t}_try_apart"
	else
		fail "${t}_try_apart" "$(oneline "$out")"
	fi

	# The rest of the way to 1280x720, the resizer's source left YUYV8_2X8:
	# NV12 on the main path needs YUYV8_1_5X8 there, so STREAMON fails.
	local c=${crop#*/}
	mc -V "\"rkisp1_isp\":2 [crop:$crop fmt:YUYV8_2X8/$c], \"rkisp1_resizer_mainpath\":0 [crop:(0,0)/$c], \"rkisp1_resizer_mainpath\":1 [fmt:YUYV8_2X8/${width}x$height]" \
		>>"$results/simisp-$s-setup.txt" 2>&1
	capture "$main" "$work/simisp-2x8.nv12"
	local epipe_2x8=$streamed
	mc -V "\"rkisp1_resizer_mainpath\":1 [fmt:YUYV8_1_5X8/${width}x$height]" >>"$results/simisp-$s-setup.txt" 2>&1
	mc -p >"$results/simisp-$s-configured.txt" 2>&1
	if says_epipe "$epipe_2x8"; then ok "${t}_nv12_needs_1_5x8"; else
		fail "${t}_nv12_needs_1_5x8" "$(tail -n 2 <<<"$epipe_2x8" | tr '\n' ';')"; fi

	# Limited range asked (SET_CSC): frames of 1280x720 with luma 16..235.
	v4l2-ctl -d "$isp" --set-subdev-fmt pad=2,quantization=lim-range >/dev/null 2>&1
	v=$(frames_verdict "$main" "$work/simisp-$s-lim.nv12" "16 235")
	if [ "$v" = ok ]; then ok "${t}_lim_range_frames"; else fail "${t}_lim_range_frames" "$v"; fi

	# Full range asked: the same frames with luma 0..255.
	v4l2-ctl -d "$isp" --set-subdev-fmt pad=2,quantization=full-range >/dev/null 2>&1
	out=$(mc --get-v4l2 '"rkisp1_isp":2')
	v=$(frames_verdict "$main" "$work/simisp-$s-full.nv12" "0 255")
	if [ "$v" = ok ] && grep -q 'quantization:full-range' <<<"$out"; then ok "${t}_full_range_frames"; else
		fail "${t}_full_range_frames" "$v; the ISP's source: $(oneline "$out")"; fi

	# A crop set again resets the range: Bayer in, YUV out is limited.
	mc -V "\"rkisp1_isp\":2 [crop:$crop]" >>"$results/simisp-$s-setup.txt" 2>&1
	out=$(mc --get-v4l2 '"rkisp1_isp":2')
	if grep -q 'quantization:lim-range' <<<"$out"; then ok "${t}_crop_resets_range"; else
		fail "${t}_crop_resets_range" "$(oneline "$out")"; fi

	if unload_simisp; then ok "${t}_unloads"; else fail "${t}_unloads" "$(lsmod | grep simisp)"; fi
}

mainline 1080p "sim-1080p 1-0010" SRGGB10_1X10 1920x1080 "(160,90)/1600x900"
mainline 5mp "sim-5mp 1-0036" SBGGR10_1X10 1296x972 "(0,122)/1296x728"

# ------------------------------------------------------------ vendor

unload_simisp
if modprobe simisp shape=vendor sensor=1080p && wait_for 20 simisp_node 0 rkisp-isp-subdev &&
	node=$(simisp_node 0 rkisp_mainpath) && isp=$(simisp_node 0 rkisp-isp-subdev); then
	ok simisp_vendor_loads
	media-ctl -d "$(simisp_media 0)" -p >"$results/simisp-vendor-topology.txt" 2>&1
	v=$(device_caps "$node")
	if [ -n "$v" ] && ! ((v & io_mc)) && ((v & capture_mplane)); then ok simisp_vendor_node_without_io_mc; else
		fail simisp_vendor_node_without_io_mc "device caps '$v'"; fi

	# The node's S_FMT alone sets the pipeline up; full range by default.
	v=$(frames_verdict "$node" "$work/simisp-vendor-full.nv12" "0 255")
	if [ "$v" = ok ]; then ok simisp_vendor_s_fmt_streams; else fail simisp_vendor_s_fmt_streams "$v"; fi

	out=$(v4l2-ctl -d "$isp" --try-subdev-fmt pad=2,width=$width,height=$height,code=0x2008 2>&1)
	echo "$out" >"$results/simisp-vendor-try.txt"
	if grep -q 'VIDIOC_SUBDEV_S_FMT: failed' <<<"$out"; then ok simisp_vendor_try_fails; else
		fail simisp_vendor_try_fails "$(oneline "$out")"; fi

	# Limited range asked with SET_CSC stays, through the node's own setup
	# at its next S_FMT, into the frames.
	v4l2-ctl -d "$isp" --set-subdev-fmt pad=2,quantization=lim-range >/dev/null 2>&1
	out=$(v4l2-ctl -d "$isp" --get-subdev-fmt 2 2>&1)
	v=$(frames_verdict "$node" "$work/simisp-vendor-lim.nv12" "16 235")
	if grep -q 'Quantization *: Limited Range' <<<"$out" && [ "$v" = ok ]; then ok simisp_vendor_set_csc_kept; else
		fail simisp_vendor_set_csc_kept "$v; $(oneline "$out")"; fi
else
	fail simisp_vendor_loads "modprobe simisp shape=vendor: $(dmesg | grep -i simisp | tail -n 3 | tr '\n' ';')"
fi

# ------------------------------------------------------------- proxy

unload_simisp
if modprobe simisp shape=vendor-proxy sensor=1080p && wait_for 20 simisp_node 0 rkcif-mipi-lvds-sditf &&
	node=$(simisp_node 0 rkisp_mainpath) && proxy=$(simisp_node 0 rkcif-mipi-lvds-sditf); then
	topo=$(media-ctl -d "$(simisp_media 0)" -p 2>&1)
	echo "$topo" >"$results/simisp-proxy-topology.txt"
	info=$(v4l2-ctl -d "$proxy" --info 2>&1)
	v=$(frames_verdict "$node" "$work/simisp-proxy.nv12" "0 255")
	if grep -qF -- '-> "rkisp-isp-subdev":0 [ENABLED]' <<<"$topo" && ! grep -q 'subtype Sensor' <<<"$topo" &&
		grep -q 'Function *: Video Composer' <<<"$info" && [ "$v" = ok ]; then
		ok simisp_proxy_without_sensor_streams
	else
		fail simisp_proxy_without_sensor_streams "frames: $v; $(grep -i function <<<"$info" | tr -s '\n\t' '  ') (see simisp-proxy-topology.txt)"
	fi
else
	fail simisp_proxy_without_sensor_streams "modprobe simisp shape=vendor-proxy: $(dmesg | grep -i simisp | tail -n 3 | tr '\n' ';')"
fi

# ---------------------------------------------- two instances, late binding

# The second instance's sensor binds 8 s after its video nodes: until then
# it has no subdevice node (rkisp1 makes them all when its sensor binds).
unload_simisp
if modprobe simisp shape=mainline,vendor sensor=1080p,5mp bind_delay_ms=0,8000 &&
	wait_for 20 simisp_node 1 rkisp_mainpath; then
	early=$(subdev_count 1) first=$(subdev_count 0)
	wait_for 60 simisp_node 1 rkisp-isp-subdev
	late=$(subdev_count 1)
	topo0=$(media-ctl -d "$(simisp_media 0)" -p 2>&1) topo1=$(media-ctl -d "$(simisp_media 1)" -p 2>&1)
	if [ "$early" -eq 0 ] && [ "$first" -ge 5 ] && [ "$late" -ge 2 ] &&
		grep -qF 'sim-1080p 1-0010' <<<"$topo0" && grep -qF 'rkisp1_isp' <<<"$topo0" &&
		grep -qF 'sim-5mp 2-0036' <<<"$topo1" && grep -qF 'rkisp-isp-subdev' <<<"$topo1"; then
		ok simisp_two_instances_late_bind
	else
		fail simisp_two_instances_late_bind "subdevice nodes: first instance $first, second $early before binding and $late after"
	fi
	echo "# simisp: subdevice nodes of the second instance before its sensor bound: $early, after: $late"
else
	fail simisp_two_instances_late_bind "modprobe simisp with two instances: $(dmesg | grep -i simisp | tail -n 3 | tr '\n' ';')"
fi

rm -f "$work"/simisp-*.nv12
if unload_simisp && ! lsmod | grep -q '^simisp '; then ok simisp_unloads; else
	fail simisp_unloads "$(lsmod | grep simisp)"; fi
exit $((failures > 0))
