# shellcheck shell=bash
# Shared by the checks that run inside the guest (as root): reporting, the
# camera user's session, the vivid driver and the service's use of the
# device. Each check prints "ok NAME" or "FAIL NAME: why", one line each.

share=${TOVREND_VM_SHARE:-/mnt/host}
results=$share/results
work=/tmp/vmcheck
consumer=$share/bin/test-consumer
user=camera
uid=$(id -u "$user")
mkdir -p "$results" "$work"
chmod 1777 "$work"

failures=0
ok() { echo "ok $1"; }
fail() {
	echo "FAIL $1: $2"
	failures=$((failures + 1))
}
# A check whose premise failed: the rest of its file would only repeat it.
fatal() {
	fail "$1" "$2"
	exit 1
}

# Bounded wait for a condition; the bound only keeps a broken guest from
# running into the host's timeout.
wait_for() {
	local tries=$(($1 * 5)); shift
	while ((tries-- > 0)); do
		"$@" >/dev/null 2>&1 && return 0
		sleep 0.2
	done
	return 1
}

# A command as the camera user, in its systemd user session, the way a
# board's session runs it. setpriv executes the command in place (runuser
# would stay as its parent), so "${as_user[@]}" CMD & gives CMD's own PID.
as_user=(setpriv --reuid="$user" --regid="$user" --init-groups --
	env "HOME=/home/$user" "USER=$user" "XDG_RUNTIME_DIR=/run/user/$uid"
	"DBUS_SESSION_BUS_ADDRESS=unix:path=/run/user/$uid/bus")
as_user() { "${as_user[@]}" "$@"; }

session_up() {
	as_user pw-cli ls Client 2>/dev/null | grep -q '"WirePlumber"' &&
		as_user pw-cli ls Metadata 2>/dev/null | grep -q '"default"'
}

node_published() {
	as_user pw-cli ls Node 2>/dev/null | grep -q '"rkisp-camera"'
}

# The device path the camera node publishes (object.path).
camera_path() {
	as_user pw-cli ls Node 2>/dev/null | awk '
		function done() { if (name == "\"rkisp-camera\"") { print path; found = 1 } }
		/^[[:space:]]*id [0-9]+,/ { done(); if (found) exit; name = path = "" }
		/object\.path = / { path = $3 }
		/node\.name = / { name = $3 }
		END { if (!found) done() }' | tr -d '"'
}
camera_at() { [ "$(camera_path)" = "$1" ]; }

# The device the selection names: the first line of /run/tovren/device (the
# lines after it, key=value, say more about the camera for the service).
selected_device() { head -n 1 /run/tovren/device 2>/dev/null; }
selected() { [ "$(selected_device)" = "$1" ]; }
no_selection() { [ ! -e /run/tovren/device ]; }

# vivid with one multi-planar capture node fed by one HDMI input: the
# closest the driver gets to an ISP's main path. Module options:
#   node_types=0x1      a video capture node only
#   num_inputs=1, input_types=0x3 (two bits per input, 3 = HDMI)
#   multiplanar=2       the multi-planar API
vivid_options=(n_devs=1 node_types=0x1 num_inputs=1 input_types=0x3 multiplanar=2)

vivid_node() {
	local f
	for f in /sys/class/video4linux/video*/name; do
		[ -e "$f" ] && grep -q '^vivid-000-vid-cap' "$f" && { echo "/dev/$(basename "$(dirname "$f")")"; return 0; }
	done
	return 1
}

# The node whose sysfs name is NAME (vivid-000-vid-cap, ...).
node_named() {
	local f
	for f in /sys/class/video4linux/video*/name; do
		grep -qx "$1" "$f" 2>/dev/null && { echo "/dev/$(basename "$(dirname "$f")")"; return 0; }
	done
	return 1
}

# Loads vivid and sets the HDMI input to 1280x720 at 30 frames per second;
# prints the node.
load_vivid() {
	modprobe vivid "${vivid_options[@]}" || return 1
	wait_for 20 vivid_node || return 1
	local node
	node=$(vivid_node)
	wait_for 20 test -c "$node" || return 1
	vivid_720p30 "$node" || return 1
	echo "$node"
}

# Sets the HDMI input of vivid's NODE to 1280x720 at 30 frames per second.
# The format follows the DV timings on an HDMI input.
vivid_720p30() {
	local node=$1 index
	# vivid starts at 720p60; its list has CTA-861's 720p30 among others.
	index=$(v4l2-ctl -d "$node" --list-dv-timings 2>/dev/null | awk '
		/Index:/ { i = $2; w = h = p = "" }
		/Active width:/ { w = $3 }
		/Active height:/ { h = $3 }
		/Frame format: progressive/ { p = 1 }
		/Pixelclock:/ && p && w == 1280 && h == 720 && /\(30\.00 frames/ { print i; exit }')
	[ -n "$index" ] || { echo "vivid lists no 1280x720p30 timings" >&2; return 1; }
	v4l2-ctl -d "$node" --set-dv-bt-timings index="$index" >/dev/null || return 1
	chgrp video "$node" && chmod 0660 "$node"
}

unload_vivid() {
	modprobe -r vivid
}

# How many of PID's descriptors are open on NODE, also after the node was
# removed (an unplugged device's descriptor reads "NODE (deleted)").
device_fds() {
	local pid=$1 node=$2 n=0 fd target
	for fd in /proc/"$pid"/fd/*; do
		target=$(readlink "$fd" 2>/dev/null)
		[ "$target" = "$node" ] || [ "$target" = "$node (deleted)" ] && n=$((n + 1))
	done
	echo "$n"
}

device_fds_are() { [ "$(device_fds "$1" "$2")" = "$3" ]; }

fd_count() { ls /proc/"$1"/fd | wc -l; }
map_count() { wc -l <"/proc/$1/maps"; }
# User plus system CPU time of PID, in clock ticks.
cpu_ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }

# Runs the test consumer as the camera user; its per-frame lines go to FILE.
#   consume FILE ARGS...
consume() {
	local out=$1; shift
	rm -f "$out"
	"${as_user[@]}" "$consumer" --out "$out" "$@"
}
# In the background the consumer itself must be the job, so that $! is its
# PID: rm -f FILE; "${as_user[@]}" "$consumer" --out FILE ARGS... &

# N buffers through GStreamer's pipewiresrc into $work/NAME.nv12, cut into
# frames $work/NAME-00 on, with identity's log (each buffer's size and
# offset) in $results/NAME.log. Prints "ok DISTINCT" when they are N whole
# NV12 1280x720 frames and the picture moves (vivid draws its frame counter
# into each), else what is wrong.
#   verdict=$(grab_frames N NAME)
grab_frames() { grab_frames_of "$1" "$2" rkisp-camera 1280 720; }

# The same from the node named TARGET, asking for NV12 WIDTHxHEIGHT.
#   verdict=$(grab_frames_of N NAME TARGET WIDTH HEIGHT)
grab_frames_of() {
	local n=$1 name=$2 target=$3 width=$4 height=$5 frame_size sizes distinct total
	frame_size=$((width * height * 3 / 2))
	rm -f "$work/$name"-* "$work/$name.nv12"
	if ! as_user timeout $((120 + 6 * n)) gst-launch-1.0 -v pipewiresrc target-object="$target" \
		num-buffers="$n" ! video/x-raw,format=NV12,width="$width",height="$height" ! identity silent=false \
		! filesink location="$work/$name.nv12" >"$results/$name.log" 2>&1; then
		echo "gst-launch failed: $(tail -n 5 "$results/$name.log" | tr '\n' ' ')"
		return
	fi
	sizes=$(grep -o 'chain .*(\([0-9]*\) bytes' "$results/$name.log" | grep -o '([0-9]* bytes' |
		tr -d '(' | sort | uniq -c | tr -s ' ' | tr '\n' ';')
	(cd "$work" && split -b "$frame_size" -d "$name.nv12" "$name-")
	distinct=$(md5sum "$work/$name"-* | cut -d' ' -f1 | sort -u | wc -l)
	total=$(stat -c %s "$work/$name.nv12")
	if [ "$total" -ne $((n * frame_size)) ] || [ "$sizes" != " $n $frame_size bytes;" ]; then
		echo "$total bytes in buffers of ($sizes), want $n of $frame_size (NV12 ${width}x$height)"
	elif [ "$distinct" -lt 2 ]; then
		echo "all $n frames are the same picture"
	else
		echo "ok $distinct"
	fi
}

# The lines of a consumer's output: seq pts receipt size stride whole.
lines_in() { [ -f "$1" ] && wc -l <"$1" || echo 0; }
has_lines() { [ "$(lines_in "$1")" -ge "$2" ]; }

# The service run by hand as the camera user beside the session's PipeWire,
# its log (PipeWire's format: error lines start with "[E]") in LOG. Sets
# service_pid; stop_service ends it.
#   start_service NODE LOG
start_service() {
	"${as_user[@]}" PIPEWIRE_DEBUG=2,default:3 /usr/bin/tovrend "$1" >"$2" 2>&1 &
	service_pid=$!
}
stop_service() {
	[ -n "${service_pid:-}" ] || return 0
	kill -TERM "$service_pid" 2>/dev/null
	wait "$service_pid"
	local status=$?
	service_pid=
	return "$status"
}

# A file's lines from a mark on: mark=$(lines_in FILE) before the event,
# then since FILE "$mark" after it.
since() { tail -n +$(($2 + 1)) "$1" 2>/dev/null; }
count_since() { since "$1" "$2" | grep -c -- "$3"; }
has_since() { since "$1" "$2" | grep -q -- "$3"; }

# Sets one of vivid's controls (their names as v4l2-ctl spells them; the
# whole list with --list-ctrls-menus).
vivid_set() { v4l2-ctl -d "$1" -c "$2" 2>&1; }

# The index of the entry NAME in vivid's menu control CTRL, looked up by its
# name in the driver's own list (the order of a menu may change between
# kernels).
#   vivid_menu NODE CTRL NAME
vivid_menu() {
	v4l2-ctl -d "$1" --list-ctrls-menus 2>/dev/null | awk -v ctrl="$2" -v want="$3" '
		$2 ~ /^0x/ { in_ctrl = ($1 == ctrl); next }
		in_ctrl && /^[ \t]+[0-9]+: / {
			i = $1; sub(/:$/, "", i)
			name = $0; sub(/^[ \t]+[0-9]+: /, "", name)
			if (name == want) { print i; found = 1; exit }
		}
		END { exit !found }'
}

# The camera user's own units.
unit() { as_user systemctl --user "$@"; }
# tovren-select.service has run for every event so far and runs no more.
select_settled() {
	[ "$(systemctl show -p ActiveState --value tovren-select.service)" != activating ] &&
		! systemctl list-jobs --no-legend 2>/dev/null | grep -q tovren-select
}
select_log() { journalctl -u tovren-select.service --since "@$1" --no-pager -o cat; }
said() { select_log "$1" | grep -qF "$2"; }

# The simulated ISP (tests/vm/simisp):
# Instance I's node named NAME (a video node or, once the sensor has bound,
# a subdevice node), or its media device.
simisp_node() {
	local f
	for f in /sys/bus/platform/devices/simisp."$1"/video4linux/*/name; do
		[ "$(cat "$f" 2>/dev/null)" = "$2" ] && { echo "/dev/$(basename "$(dirname "$f")")"; return 0; }
	done
	return 1
}
simisp_media() {
	local d
	for d in /sys/bus/platform/devices/simisp."$1"/media*; do
		[ -e "$d" ] && { echo "/dev/$(basename "$d")"; return 0; }
	done
	return 1
}
