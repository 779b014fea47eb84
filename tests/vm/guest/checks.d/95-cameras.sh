#!/usr/bin/env bash
# Every camera of a board at every size it offers, with the installed
# package and its units and no hand-work (as 85-board-isp runs them):
#   - sizes: GStreamer's pipewiresrc asking NV12 at each offered size gets
#     whole frames of that size, from vivid's webcam input (fixed webcam
#     sizes) and from the simulated ISP's mainline shape, whose pipeline the
#     service sets up again for each size at stream start;
#   - two cameras: two simisp instances, then two vivid instances, each
#     published as a node of its own with a name that stays the same across
#     a reload of the driver; one of two ISPs unbound takes only its own node
#     away while the other keeps streaming under its name, and comes back
#     under its own name when bound again;
#   - the default camera: beside a webcam that WirePlumber's own V4L2
#     monitor publishes, the board's camera is WirePlumber's default video
#     source, and the webcam is once tovrend.conf lowers the camera's
#     priority.
# Ends with simisp unloaded, the monitor off, no tovrend.conf, and the one
# vivid node of the checks before loaded and selected.
. "$(dirname "$0")/../lib.sh"

cameras_dir=/run/tovren/cameras
conf=/etc/tovren/tovrend.conf
monitor_conf=/etc/wireplumber/main.lua.d/51-tovrend-vm.lua

# One line per Video/Source node in the graph:
#   ID|node.name|node.description|object.path|priority.session
# Fails when the graph cannot be read, so that "not there" is never
# mistaken for "no answer".
video_sources() {
	local out
	out=$(as_user pw-cli ls Node 2>/dev/null) && [ -n "$out" ] || return 1
	awk '
		function value(line) { sub(/^[^=]*= /, "", line); gsub(/^"|"$/, "", line); return line }
		function done() { if (class == "Video/Source") print id "|" name "|" desc "|" path "|" prio }
		/^[[:space:]]*id [0-9]+,/ { done(); id = $2; sub(/,$/, "", id); class = name = desc = path = prio = "" }
		/^[[:space:]]*media\.class = / { class = value($0) }
		/^[[:space:]]*node\.name = / { name = value($0) }
		/^[[:space:]]*node\.description = / { desc = value($0) }
		/^[[:space:]]*object\.path = / { path = value($0) }
		/^[[:space:]]*priority\.session = / { prio = value($0) }
		END { done() }' <<<"$out"
}
# Field F (1 id, 2 name, 3 description, 4 path, 5 priority) of the node
# named NAME.
node_field() {
	video_sources | awk -F'|' -v n="$1" -v f="$2" '$2 == n { print $f; found = 1; exit } END { exit !found }'
}
node_at() { [ "$(node_field "$1" 4)" = "$2" ]; }
node_gone() {
	local all
	all=$(video_sources) || return 1
	! awk -F'|' -v n="$1" '$2 == n { found = 1 } END { exit !found }' <<<"$all"
}
# Our nodes (rkisp-camera and rkisp-camera-*), "name=path" sorted, for
# messages.
our_nodes() { video_sources | awk -F'|' '$2 ~ /^rkisp-camera/ { print $2 "=" $4 }' | sort | tr '\n' ' '; }

# A selection file's device (its first line) and one of its key=value lines.
file_device() { head -n 1 "$1" 2>/dev/null; }
file_value() { sed -n "s/^$2=//p" "$1" 2>/dev/null | head -n 1; }
# The other cameras' files, by name (the camera's key).
other_cameras() { find "$cameras_dir" -mindepth 1 -maxdepth 1 -printf '%f\n' 2>/dev/null | sort | tr '\n' ' ' | sed 's/ $//'; }
no_other_cameras() { [ -z "$(other_cameras)" ]; }

# The journal of user unit UNIT since SINCE (seconds since the epoch).
service_log() { journalctl "_SYSTEMD_USER_UNIT=$1" --since "@$2" --no-pager -o cat; }
logged() { service_log "$1" "$2" | grep -qF -- "$3"; }
main_pid() { unit show "$1" -p MainPID --value; }

# simisp instance I's main path.
simisp_main() { simisp_node "$1" rkisp1_mainpath; }
# The service may still hold a node a moment after its consumer left.
unload_simisp() {
	lsmod | grep -q '^simisp ' || return 0
	wait_for 30 modprobe -r simisp
}
unload_all() {
	unload_simisp && { ! lsmod | grep -q '^vivid ' || unload_vivid; } && wait_for 60 no_selection &&
		wait_for 60 no_other_cameras
}

# A background consumer of node NAME (the test consumer, NV12 1280x720),
# its frames in FILE; sets consumer_pid.
#   stream_from NAME FILE
stream_from() {
	rm -f "$2"
	"${as_user[@]}" "$consumer" --target "$1" --out "$2" --seconds 600 >"$2.log" 2>&1 &
	consumer_pid=$!
}
stop_consumer() {
	[ -n "${consumer_pid:-}" ] || return 0
	kill -TERM "$consumer_pid" 2>/dev/null
	wait "$consumer_pid" 2>/dev/null
	consumer_pid=
}
# FILE got at least N more frames than MARK within the bound.
keeps_streaming() { wait_for 60 has_lines "$1" $(($2 + $3)); }

restore() {
	stop_consumer
	rm -f "$conf"
	[ -f "$work/tovrend.conf.before" ] && cp "$work/tovrend.conf.before" "$conf"
	echo 'v4l2_monitor.enabled = false' >"$monitor_conf"
	unit restart wireplumber.service
	wait_for 60 session_up
	unload_all
	local node
	node=$(load_vivid) && wait_for 60 selected "$node"
	unit start tovrend.path tovrend-cameras.path >/dev/null 2>&1
}
trap restore EXIT

# The camera user's manager started as at boot, after the package came in:
# the package enables the unit that follows the other cameras for every
# user, so it runs with nobody starting it.
systemctl stop "user@$uid.service"
systemctl start "user@$uid.service" && wait_for 120 session_up || fatal cameras_session "no PipeWire with WirePlumber for $user"
if [ "$(unit is-active tovrend-cameras.path)" = active ]; then ok cameras_path_unit_active; else
	fail cameras_path_unit_active "tovrend-cameras.path is $(unit is-active tovrend-cameras.path), enabled: $(systemctl --global is-enabled tovrend-cameras.path 2>&1)"
fi
unit start tovrend.path tovrend-cameras.path >/dev/null 2>&1
[ -f "$conf" ] && cp "$conf" "$work/tovrend.conf.before"
rm -f "$conf"
unload_all || fatal cameras_start_empty "with vivid and simisp unloaded the selection still holds '$(selected_device)', other cameras: $(other_cameras)"

# ----------------------------------------------------------------- sizes

# The sizes the node offers, in its order: one EnumFormat each.
offered_sizes() {
	local id
	id=$(node_field "$1" 1) || return 1
	as_user pw-cli enum-params "$id" EnumFormat 2>/dev/null | grep -o 'Rectangle [0-9]*x[0-9]*' |
		awk '{ print $2 }' | tr '\n' ' ' | sed 's/ $//'
}
all_sizes="1280x720 640x480 1920x1080"

# vivid's webcam input offers fixed sizes (320x180 to 3840x2160, among them
# all three of the node's) at 5 frames per second or fewer for these.
sizes_vivid() {
	local node size verdict line since offered
	# shellcheck disable=SC2054
	local options=(n_devs=1 node_types=0x1 num_inputs=1 input_types=0x0 multiplanar=2)
	if modprobe vivid "${options[@]}" && wait_for 20 vivid_node && node=$(vivid_node) &&
		wait_for 20 test -c "$node" && chgrp video "$node" && chmod 0660 "$node" &&
		wait_for 60 selected "$node" && wait_for 60 select_settled && wait_for 60 node_at rkisp-camera "$node"; then
		ok sizes_vivid_webcam_published
	else
		fail sizes_vivid_webcam_published "modprobe vivid ${options[*]}: selection '$(selected_device)', nodes: $(our_nodes)"
		return
	fi
	offered=$(offered_sizes rkisp-camera)
	if [ "$offered" = "$all_sizes" ]; then ok sizes_vivid_offered; else
		fail sizes_vivid_offered "the node offers '$offered', want '$all_sizes' (selection: $(tr '\n' ' ' </run/tovren/device))"; fi

	for size in $all_sizes; do
		since=$(date +%s)
		verdict=$(grab_frames_of 4 "sizes-vivid-$size" rkisp-camera "${size%x*}" "${size#*x}")
		line="camera streaming $size NV12 from $node"
		if [ "${verdict%% *}" != ok ]; then
			fail "sizes_vivid_$size" "$verdict"
		elif ! wait_for 15 logged tovrend.service "$since" "$line"; then
			fail "sizes_vivid_$size" "the service did not say '$line': $(service_log tovrend.service "$since" | tail -n 4 | tr '\n' ';')"
		else
			ok "sizes_vivid_$size"
		fi
	done
}

# The ISP: tovren-select sets its pipeline up for 1280x720 when it appears;
# each stream at another size finds it set up for the size before, gets
# EPIPE at STREAMON, and the service sets it up for its own size. 1280x720
# comes last, after 1920x1080, so that it too is set up again.
sizes_simisp() {
	local main media size verdict line since offered
	since=$(date +%s)
	if modprobe simisp shape=mainline sensor=1080p && wait_for 30 simisp_main 0 && main=$(simisp_main 0) &&
		media=$(simisp_media 0) && wait_for 60 selected "$main" &&
		wait_for 120 said "$since" "pipeline set up for NV12 1280x720" && wait_for 120 select_settled &&
		wait_for 60 node_at rkisp-camera "$main"; then
		ok sizes_simisp_published
	else
		fail sizes_simisp_published "selection '$(selected_device)', nodes: $(our_nodes): $(select_log "$since" | tail -n 5 | tr '\n' ';')"
		return
	fi
	offered=$(offered_sizes rkisp-camera)
	if [ "$offered" = "$all_sizes" ]; then ok sizes_simisp_offered; else
		fail sizes_simisp_offered "the node offers '$offered', want '$all_sizes' (selection: $(tr '\n' ' ' </run/tovren/device))"; fi

	for size in 640x480 1920x1080 1280x720; do
		since=$(date +%s)
		verdict=$(grab_frames_of 5 "sizes-simisp-$size" rkisp-camera "${size%x*}" "${size#*x}")
		line="camera streaming $size NV12 from $main"
		wait_for 15 logged tovrend.service "$since" "$line"
		service_log tovrend.service "$since" >"$results/sizes-simisp-$size-service.txt"
		if [ "${verdict%% *}" != ok ]; then
			fail "sizes_simisp_$size" "$verdict: $(tail -n 4 "$results/sizes-simisp-$size-service.txt" | tr '\n' ';')"
		elif ! grep -qF -- "$line" "$results/sizes-simisp-$size-service.txt"; then
			fail "sizes_simisp_$size" "the service did not say '$line': $(tail -n 4 "$results/sizes-simisp-$size-service.txt" | tr '\n' ';')"
		elif ! grep -F "setting up $main: media-ctl -d $media" "$results/sizes-simisp-$size-service.txt" |
			grep -q "rkisp1_resizer_mainpath.*YUYV8_1_5X8/$size"; then
			fail "sizes_simisp_$size" "the service did not set the main path's resizer to $size: $(grep -F 'setting up' "$results/sizes-simisp-$size-service.txt" | tr '\n' ';')"
		else
			ok "sizes_simisp_$size"
		fi
	done
}

# ------------------------------------------------------ two simulated ISPs

# Both instances published, each from its own main path: simisp.0 (its
# main path ranks as simisp.1's does, and its stable name sorts first) as
# rkisp-camera by tovrend.service, simisp.1 as rkisp-camera-simisp.1 by
# tovrend@simisp.1.service.
main0='' main1=''
simisp_pair() { main0=$(simisp_main 0) && main1=$(simisp_main 1); }
two_simisp_published() {
	selected "$main0" && [ "$(file_device "$cameras_dir/simisp.1")" = "$main1" ] &&
		[ "$(other_cameras)" = simisp.1 ] &&
		node_at rkisp-camera "$main0" && node_at rkisp-camera-simisp.1 "$main1"
}
two_simisp_state() {
	echo "selection '$(selected_device)', other cameras '$(other_cameras)', want $main0 and simisp.1 at $main1; nodes: $(our_nodes)"
}

# One ISP unbound from its driver while the other streams: only its node
# leaves; the other keeps its node (the same object, from the same
# process) and its consumer keeps getting frames. Bound again, it returns
# under its own name.
#   unbind_one GONE_INSTANCE GONE_NAME GONE_FILE KEPT_NAME KEPT_UNIT
# GONE_FILE is the selection file the instance's camera is written to.
unbind_one() {
	local gone=$1 gone_name=$2 gone_file=$3 kept=$4 kept_unit=$5 t="cameras_simisp_unbind_$1"
	local id pid mark='' file=$work/kept-$gone.txt dev verdict=''
	stream_from "$kept" "$file"
	if ! wait_for 60 has_lines "$file" 5; then
		fail "${t}_other_streams" "no frames from $kept before the unbind: $(tail -n 3 "$file.log" | tr '\n' ';')"
		stop_consumer
		return
	fi
	id=$(node_field "$kept" 1) pid=$(main_pid "$kept_unit")
	echo "simisp.$gone" >/sys/bus/platform/drivers/simisp/unbind
	if wait_for 60 node_gone "$gone_name" && wait_for 60 test ! -e "$gone_file" && wait_for 60 select_settled &&
		mark=$(lines_in "$file") && keeps_streaming "$file" "$mark" 10 &&
		[ "$(node_field "$kept" 1)" = "$id" ] && [ "$(main_pid "$kept_unit")" = "$pid" ] &&
		node_gone "$gone_name"; then
		ok "${t}_other_streams"
	else
		fail "${t}_other_streams" "node $kept id $id -> $(node_field "$kept" 1), $kept_unit pid $pid -> $(main_pid "$kept_unit"), frames $(lines_in "$file") (${mark:-?} after the unbind), $gone_file $(test -e "$gone_file" && echo stays || echo gone); nodes: $(our_nodes)"
	fi
	echo "simisp.$gone" >/sys/bus/platform/drivers/simisp/bind
	mark=$(lines_in "$file")
	if wait_for 30 simisp_main "$gone" && dev=$(simisp_main "$gone") && wait_for 120 node_at "$gone_name" "$dev" &&
		wait_for 120 select_settled && keeps_streaming "$file" "$mark" 10 &&
		[ "$(node_field "$kept" 1)" = "$id" ] &&
		verdict=$(grab_frames_of 5 "cameras-rebound-$gone" "$gone_name" 1280 720) && [ "${verdict%% *}" = ok ]; then
		ok "${t}_returns_same_name"
	else
		fail "${t}_returns_same_name" "${verdict:-no frames asked}; node $kept id $id -> $(node_field "$kept" 1), frames $(lines_in "$file"); nodes: $(our_nodes)"
	fi
	stop_consumer
}

two_simisp() {
	local since desc0 desc1 cam which name rest service dev verdict
	since=$(date +%s)
	if modprobe simisp instances=2 && wait_for 30 simisp_pair && wait_for 120 two_simisp_published &&
		wait_for 120 select_settled; then
		ok cameras_simisp_two_nodes
	else
		fail cameras_simisp_two_nodes "$(two_simisp_state): $(select_log "$since" | tail -n 5 | tr '\n' ';')"
		return
	fi
	desc0=$(node_field rkisp-camera 3) desc1=$(node_field rkisp-camera-simisp.1 3)
	if [ -n "$desc0" ] && [ -n "$desc1" ] && [ "$desc0" != "$desc1" ]; then ok cameras_simisp_descriptions_differ; else
		fail cameras_simisp_descriptions_differ "'$desc0' and '$desc1'"; fi
	echo "# descriptions: rkisp-camera '$desc0', rkisp-camera-simisp.1 '$desc1'"

	for cam in first:rkisp-camera:tovrend.service:"$main0" second:rkisp-camera-simisp.1:tovrend@simisp.1.service:"$main1"; do
		which=${cam%%:*} rest=${cam#*:}
		name=${rest%%:*} rest=${rest#*:}
		service=${rest%%:*} dev=${rest#*:}
		since=$(date +%s)
		verdict=$(grab_frames_of 5 "cameras-$name" "$name" 1280 720)
		if [ "${verdict%% *}" != ok ]; then
			fail "cameras_simisp_frames_$which" "$name: $verdict"
		elif ! wait_for 15 logged "$service" "$since" "camera streaming 1280x720 NV12 from $dev"; then
			fail "cameras_simisp_frames_$which" "$service did not say it streams from $dev: $(service_log "$service" "$since" | tail -n 4 | tr '\n' ';')"
		else
			ok "cameras_simisp_frames_$which"
		fi
	done

	# The module unloaded takes both away; loaded again, each instance
	# comes back under its name, whatever numbers its nodes got this time.
	if unload_all && wait_for 60 node_gone rkisp-camera && wait_for 60 node_gone rkisp-camera-simisp.1; then
		ok cameras_simisp_unload_both_leave
	else
		fail cameras_simisp_unload_both_leave "$(two_simisp_state)"
	fi
	if modprobe simisp instances=2 && wait_for 30 simisp_pair && wait_for 120 two_simisp_published &&
		wait_for 120 select_settled; then
		ok cameras_simisp_same_names_after_reload
	else
		fail cameras_simisp_same_names_after_reload "$(two_simisp_state)"
		return
	fi

	unbind_one 1 rkisp-camera-simisp.1 "$cameras_dir/simisp.1" rkisp-camera tovrend.service
	# The first camera leaving renames no other: rkisp-camera-simisp.1
	# stays as it is, and no node takes the name rkisp-camera until
	# simisp.0 is back.
	unbind_one 0 rkisp-camera /run/tovren/device rkisp-camera-simisp.1 tovrend@simisp.1.service
	if simisp_pair && two_simisp_published; then ok cameras_simisp_both_back; else
		fail cameras_simisp_both_back "$(two_simisp_state)"; fi
}

# ------------------------------------------------------ two vivid instances

# Two multi-planar instances at 720p. vivid hangs every instance on its one
# platform device (vivid.0), so it can be neither unbound nor bound one
# instance at a time; each instance has its own media device and bus
# (platform:vivid-000, -001). Each must still be a camera of its own: one
# published as rkisp-camera, the other as rkisp-camera-KEY with the key its
# selection file is named by. Which comes first is the ranking's business;
# that each keeps its name across a reload is checked by the instance
# (vivid-00N-vid-cap) behind each name.
# shellcheck disable=SC2054
two=(n_devs=2 node_types=0x1,0x1 num_inputs=1,1 input_types=0x3,0x3 multiplanar=2,2)
v0='' v1='' vkey='' vfirst=''
load_two_vivid() {
	modprobe vivid "${two[@]}" && wait_for 20 node_named vivid-001-vid-cap &&
		v0=$(node_named vivid-000-vid-cap) && v1=$(node_named vivid-001-vid-cap) &&
		wait_for 20 test -c "$v1" && vivid_720p30 "$v0" && vivid_720p30 "$v1"
}
# The driver's name of the node at PATH (vivid-00N-vid-cap).
instance_of() { cat "/sys/class/video4linux/${1#/dev/}/name" 2>/dev/null; }
two_vivid_published() {
	local files first other
	files=$(other_cameras)
	[ -n "$files" ] && [ "${files#* }" = "$files" ] || return 1
	vkey=$files first=$(selected_device) other=$(file_device "$cameras_dir/$files")
	{ [ "$first" = "$v0" ] && [ "$other" = "$v1" ]; } || { [ "$first" = "$v1" ] && [ "$other" = "$v0" ]; } || return 1
	node_at rkisp-camera "$first" && node_at "rkisp-camera-$vkey" "$other" || return 1
	vfirst=$(instance_of "$first")
}
two_vivid_state() {
	echo "selection '$(selected_device)', other cameras '$(other_cameras)', want $v0 and $v1 each in a file of its own; nodes: $(our_nodes); the nodes' devices: $(readlink -f "/sys/class/video4linux/${v0#/dev/}/device" "/sys/class/video4linux/${v1#/dev/}/device" | tr '\n' ' ')"
}
two_vivid() {
	local since vdesc0 vdesc1 which name verdict first_key first_instance
	since=$(date +%s)
	if load_two_vivid && wait_for 120 two_vivid_published && wait_for 60 select_settled; then
		ok cameras_vivid_two_nodes
	else
		fail cameras_vivid_two_nodes "$(two_vivid_state): $(select_log "$since" | tail -n 3 | tr '\n' ';')"
		return
	fi
	echo "# vivid: rkisp-camera is $vfirst, the other the camera '$vkey' (its file says camera=$(file_value "$cameras_dir/$vkey" camera))"
	vdesc0=$(node_field rkisp-camera 3) vdesc1=$(node_field "rkisp-camera-$vkey" 3)
	if [ -n "$vdesc0" ] && [ -n "$vdesc1" ] && [ "$vdesc0" != "$vdesc1" ]; then ok cameras_vivid_descriptions_differ; else
		fail cameras_vivid_descriptions_differ "'$vdesc0' and '$vdesc1'"; fi
	for which in first:rkisp-camera "second:rkisp-camera-$vkey"; do
		name=${which#*:} which=${which%%:*}
		verdict=$(grab_frames_of 5 "cameras-vivid-$which" "$name" 1280 720)
		if [ "${verdict%% *}" = ok ]; then ok "cameras_vivid_frames_$which"; else
			fail "cameras_vivid_frames_$which" "$name: $verdict"; fi
	done
	first_key=$vkey first_instance=$vfirst vfirst=""
	if unload_all && wait_for 60 node_gone rkisp-camera && wait_for 60 node_gone "rkisp-camera-$first_key" &&
		load_two_vivid && wait_for 120 two_vivid_published && [ "$vkey" = "$first_key" ] &&
		[ "$vfirst" = "$first_instance" ]; then
		ok cameras_vivid_same_names_after_reload
	else
		fail cameras_vivid_same_names_after_reload "before the reload rkisp-camera was $first_instance and the other rkisp-camera-$first_key; now rkisp-camera is ${vfirst:-none}: $(two_vivid_state)"
	fi
}

# ------------------------------------------------------- default camera

# A multi-planar instance (the board's camera) and a single-plane one (a USB
# webcam's, which WirePlumber's monitor publishes and tovren-select never
# chooses), with the monitor switched on as a board has it.
default_name() {
	as_user wpctl inspect @DEFAULT_VIDEO_SOURCE@ 2>/dev/null |
		sed -n 's/^[[:space:]*]*node\.name = "\(.*\)"$/\1/p' | head -n 1
}
default_is() { [ "$(default_name)" = "$1" ]; }
webcam_dev='' webcam=''
webcam_name() { video_sources | awk -F'|' -v p="v4l2:$webcam_dev" '$4 == p { print $2; found = 1; exit } END { exit !found }'; }
priorities() { echo "rkisp-camera $(node_field rkisp-camera 5), $webcam $(node_field "$webcam" 5)"; }
node_priority_is() { [ "$(node_field rkisp-camera 5)" = "$1" ]; }
default_camera() {
	local isp
	# shellcheck disable=SC2054
	local mixed=(n_devs=2 node_types=0x1,0x1 num_inputs=1,1 input_types=0x3,0x3 multiplanar=2,1)
	if modprobe vivid "${mixed[@]}" && wait_for 20 node_named vivid-001-vid-cap &&
		isp=$(node_named vivid-000-vid-cap) && webcam_dev=$(node_named vivid-001-vid-cap) &&
		wait_for 20 test -c "$webcam_dev" && vivid_720p30 "$isp" && vivid_720p30 "$webcam_dev" &&
		wait_for 60 selected "$isp" && wait_for 60 node_at rkisp-camera "$isp"; then
		rm -f "$monitor_conf"
		unit restart wireplumber.service
		if wait_for 60 session_up && wait_for 60 webcam_name && webcam=$(webcam_name); then
			ok default_monitor_publishes_webcam
		else
			fail default_monitor_publishes_webcam "no node of WirePlumber's at v4l2:$webcam_dev: $(video_sources | tr '\n' ';')"
			return
		fi
	else
		fail default_monitor_publishes_webcam "modprobe vivid ${mixed[*]}: selection '$(selected_device)', nodes: $(our_nodes)"
		return
	fi

	if wait_for 60 default_is rkisp-camera; then ok default_camera_is_ours; else
		fail default_camera_is_ours "the default video source is '$(default_name)' (priorities: $(priorities))"; fi
	echo "# session priorities: $(priorities)"

	# A board's owner lowers the camera below the webcam; the services
	# read the file when they start.
	mkdir -p "$(dirname "$conf")"
	printf '# the webcam first\npriority = 500\n' >"$conf"
	unit restart tovrend.service
	unit restart 'tovrend@*.service' >/dev/null 2>&1
	if wait_for 60 node_priority_is 500 && wait_for 60 default_is "$webcam"; then ok default_camera_priority_500_is_webcam; else
		fail default_camera_priority_500_is_webcam "the default video source is '$(default_name)', want $webcam (priorities: $(priorities))"
	fi
}

# Each group of checks starts and ends with no camera loaded.
for group in sizes_vivid sizes_simisp two_simisp two_vivid default_camera; do
	"$group"
	stop_consumer
	unload_all || fail "${group}_ends_empty" "selection '$(selected_device)', other cameras: $(other_cameras)"
done
exit $((failures > 0))
