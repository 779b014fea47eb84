#!/usr/bin/env bash
# The packaged user unit in the camera user's session, as on a board: the
# selection file names the vivid node, the unit runs the service beside
# PipeWire, follows PipeWire's restarts, comes back after a crash, and ends
# cleanly without a camera.
. "$(dirname "$0")/../lib.sh"

node=$(vivid_node) || node=$(load_vivid) || fatal unit_vivid "no vivid node"
mkdir -p /run/tovren
echo "$node" >/run/tovren/device

prop() { unit show tovrend.service -p "$1" --value; }
active_with_node() { [ "$(prop ActiveState)" = active ] && node_published; }
main_pid() { prop MainPID; }

if unit enable --now tovrend.service >"$results/unit-enable.log" 2>&1 && wait_for 30 active_with_node; then
	ok unit_enable_now
else
	fatal unit_enable_now "$(cat "$results/unit-enable.log"; unit status --no-pager tovrend.service 2>&1 | tail -n 10)"
fi

if consume "$work/u.txt" --frames 10 --seconds 60 >"$results/consumer-unit.log" 2>&1; then
	ok unit_frames
else
	fail unit_frames "$(lines_in "$work/u.txt") of 10 frames: $(tail -n 3 "$results/consumer-unit.log")"
fi

# The unit lifts the service's log topic to info: its start and stop of the
# camera reach the journal.
journal() { journalctl --no-pager -o cat _SYSTEMD_USER_UNIT=tovrend.service; }
journal_has() { journal | grep -qF "$1"; }
if wait_for 10 journal_has "camera streaming 1280x720 NV12 from $node" && wait_for 10 journal_has "camera stopped"; then
	ok unit_journal
else
	fail unit_journal "the journal lacks the camera lines: $(journal | tail -n 5)"
fi

# Restarting PipeWire takes the service down with it and brings it back.
before=$(main_pid)
if unit restart pipewire.service && wait_for 30 active_with_node && [ "$(main_pid)" != "$before" ] &&
	consume "$work/p.txt" --frames 5 --seconds 60 >/dev/null 2>&1; then
	ok unit_follows_pipewire_restart
else
	fail unit_follows_pipewire_restart "state $(prop ActiveState), pid $before -> $(main_pid), frames $(lines_in "$work/p.txt")"
fi

# A crashed service is started again.
before=$(main_pid)
restarts=$(prop NRestarts)
unit kill -s KILL tovrend.service
if wait_for 30 active_with_node && [ "$(main_pid)" != "$before" ] && [ "$(prop NRestarts)" -gt "$restarts" ]; then
	ok unit_restarts_killed_service
else
	fail unit_restarts_killed_service "state $(prop ActiveState), pid $before -> $(main_pid), restarts $restarts -> $(prop NRestarts)"
fi

# No camera named: the service says so and ends with status 0, and the unit
# stays down instead of restarting in a loop.
since=$(date +%s)
rm -f /run/tovren/device
unit restart tovrend.service
# Read by the program's name: journald cannot always tell which unit a
# process belonged to once it has ended, and this one ends at once.
no_camera_logged() {
	journalctl --no-pager -o cat --since "@$since" SYSLOG_IDENTIFIER=tovrend |
		grep -qF "tovrend: no camera (see tovren-select)"
}
inactive() { [ "$(prop ActiveState)" = inactive ]; }
if wait_for 30 inactive; then
	sleep 5
	state=$(prop ActiveState) result=$(prop Result) code=$(prop ExecMainStatus) now=$(prop NRestarts)
	# A manual restart starts the count again at 0; a restart loop would
	# have raised it by now.
	if [ "$state" = inactive ] && [ "$result" = success ] && [ "$code" = 0 ] && [ "$now" = 0 ]; then
		ok unit_no_camera_ends_cleanly
	else
		fail unit_no_camera_ends_cleanly "state $state, result $result, status $code, restarts since the restart $now"
	fi
	wait_for 10 no_camera_logged && ok unit_no_camera_logged ||
		fail unit_no_camera_logged "the journal lacks 'tovrend: no camera (see tovren-select)'"
else
	fail unit_no_camera_ends_cleanly "the unit stays $(prop ActiveState)"
fi
exit $((failures > 0))
