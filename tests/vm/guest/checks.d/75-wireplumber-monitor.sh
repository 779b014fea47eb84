#!/usr/bin/env bash
# WirePlumber's own V4L2 monitor, which the image switches off, switched on
# as a board has it, beside the service: two vivid instances, a multi-planar
# one (the ISP's stand-in) and a single-plane one (a USB webcam's). The
# monitor makes a device of each, but a camera node only of the single-plane
# one, so no node that tovren-select can choose (all multi-planar) becomes a
# second camera; an application on the webcam's node holds the webcam only,
# and the service keeps serving its own. Ends with the monitor off again and
# the one vivid node of the checks before loaded again.
. "$(dirname "$0")/../lib.sh"

# One line per node: "media.class object.path node.name".
objects() {
	as_user pw-cli ls Node 2>/dev/null | awk '
		function done() { if (class != "") print class, path, name }
		/^[[:space:]]*id [0-9]+,/ { done(); class = path = name = "" }
		/media\.class = / { class = $3 }
		/object\.path = / { path = $3 }
		/node\.name = / { name = $3 }
		END { done() }' | tr -d '"'
}
cameras() { objects | awk '$1 == "Video/Source"' | sort; }
# The monitor has made a device of NODE (pw-cli's short listing of a device
# leaves its path out).
has_device() { as_user pw-dump 2>/dev/null | grep -qF "\"api.v4l2.path\": \"$1\""; }
has_camera() { cameras | grep -q " v4l2:$1 "; }
monitor_conf=/etc/wireplumber/main.lua.d/51-tovrend-vm.lua

# The unit would follow the selection to the same node; the service runs by
# hand so that its log is a file of its own.
unit stop tovrend.path tovrend.service >/dev/null 2>&1
restore() {
	stop_service
	echo 'v4l2_monitor.enabled = false' >"$monitor_conf"
	unit restart wireplumber.service
	wait_for 60 session_up
	unload_vivid && load_vivid >/dev/null
	unit start tovrend.path >/dev/null 2>&1
}
trap restore EXIT

# shellcheck disable=SC2054
two=(n_devs=2 node_types=0x1,0x1 num_inputs=1,1 input_types=0x3,0x3 multiplanar=2,1)
if unload_vivid && modprobe vivid "${two[@]}" && wait_for 20 node_named vivid-001-vid-cap &&
	isp=$(node_named vivid-000-vid-cap) && webcam=$(node_named vivid-001-vid-cap) &&
	wait_for 20 test -c "$webcam" && vivid_720p30 "$isp" && vivid_720p30 "$webcam"; then
	ok monitor_vivid_two_instances
else
	fatal monitor_vivid_two_instances "modprobe vivid ${two[*]}: $(dmesg | grep -i vivid | tail -n 3)"
fi

log=$results/tovrend-monitor.log
start_service "$isp" "$log"
wait_for 30 node_published || fatal monitor_on "no rkisp-camera node: $(cat "$log")"
rm -f "$monitor_conf"
unit restart wireplumber.service
if wait_for 60 session_up && wait_for 30 has_device "$isp" && wait_for 30 has_device "$webcam" &&
	wait_for 30 has_camera "$webcam"; then
	ok monitor_on
else
	fatal monitor_on "devices of $(as_user pw-dump 2>/dev/null | grep -o '"api.v4l2.path": "[^"]*"' | tr '\n' ' ') cameras: $(cameras | tr '\n' ';')"
fi

# The cameras in the graph: the service's node and the webcam's, nothing of
# the multi-planar node but the service's.
want=$(printf '%s\n' "Video/Source $isp rkisp-camera" | sort)
got=$(cameras | grep -v "^Video/Source v4l2:$webcam v4l2_input\.")
if [ "$got" = "$want" ]; then ok monitor_no_camera_of_multiplanar; else
	fail monitor_no_camera_of_multiplanar "cameras: $(cameras | tr '\n' ';')"; fi

# An application on the webcam's node streams from the webcam alone; the
# service serves its own consumer meanwhile, with no error.
webcam_node=$(cameras | awk -v p="v4l2:$webcam" '$2 == p { print $3 }')
mark=$(lines_in "$log")
rm -f "$work/webcam.txt"
"${as_user[@]}" "$consumer" --target "$webcam_node" --out "$work/webcam.txt" --seconds 60 \
	>"$results/consumer-webcam.log" 2>&1 &
app=$!
holders() { fuser "$1" 2>/dev/null | tr -s ' ' '\n' | grep -c .; }
if wait_for 60 has_lines "$work/webcam.txt" 5 && [ "$(holders "$webcam")" -ge 1 ] &&
	device_fds_are "$service_pid" "$isp" 0 && [ "$(holders "$isp")" = 0 ]; then
	ok monitor_app_holds_webcam_only
else
	fail monitor_app_holds_webcam_only "$(lines_in "$work/webcam.txt") frames from $webcam_node; holders of $webcam: $(fuser "$webcam" 2>&1), of $isp: $(fuser "$isp" 2>&1); $(tail -n 2 "$results/consumer-webcam.log")"
fi
if consume "$work/beside.txt" --frames 10 --seconds 60 >"$results/consumer-beside-webcam.log" 2>&1 &&
	! has_since "$log" "$mark" '^\[E\]'; then
	ok monitor_service_serves_beside
else
	fail monitor_service_serves_beside "$(lines_in "$work/beside.txt") of 10 frames: $(since "$log" "$mark" | grep '^\[E\]' | head -n 2) $(tail -n 2 "$results/consumer-beside-webcam.log")"
fi
kill -TERM "$app" 2>/dev/null
wait "$app"
exit $((failures > 0))
