#!/usr/bin/env bash
# From power-on to a camera with the installed package and no hand-work:
# the system unit tovren-select.service (run by the udev rule) writes the
# selection when the driver appears and removes it when it goes, and the
# camera user's manager, started as at boot, runs the service for it, which
# follows every later change. Nothing here writes /run/tovren/device.
#
# A boot is played by stopping the user manager, taking the driver away and
# bringing it back (udev's events as at boot, before any user session), then
# starting the user manager as the linger does at boot.
. "$(dirname "$0")/../lib.sh"

prop() { unit show tovrend.service -p "$1" --value; }
# The graph is reachable and has no camera node.
node_gone() {
	local nodes
	nodes=$(as_user pw-cli ls Node 2>/dev/null) && [ -n "$nodes" ] && ! grep -q '"rkisp-camera"' <<<"$nodes"
}
journal() { journalctl -b --no-pager -o cat "$@" | tail -n 5 | tr '\n' ';'; }

# 30-unit enabled the user unit by hand; the package's own enablement (the
# global links that deb-systemd-helper made) is what a board has.
unit disable tovrend.service >/dev/null 2>&1
enabled="$(systemctl is-enabled tovren-select.service) $(systemctl --global is-enabled tovrend.service tovrend.path | tr '\n' ' ')"
if [ "$enabled" = "enabled enabled enabled " ]; then ok package_enables_units; else
	fail package_enables_units "tovren-select.service, tovrend.service (global), tovrend.path (global): $enabled"; fi

systemctl stop "user@$uid.service" || fatal boot_user_manager_stopped "systemctl stop user@$uid.service failed"

if unload_vivid && wait_for 30 no_selection; then ok selection_removed_on_unload; else
	fail selection_removed_on_unload "/run/tovren/device still holds '$(selected_device)': $(journal -u tovren-select.service)"; fi

node=$(load_vivid) || fatal selection_written_on_load "modprobe vivid ${vivid_options[*]} failed"
if wait_for 30 selected "$node"; then ok selection_written_on_load; else
	fail selection_written_on_load "/run/tovren/device holds '$(selected_device)', want $node: $(journal -u tovren-select.service)"; fi

started=$SECONDS
systemctl start "user@$uid.service" || fatal boot_path_node_in_graph "systemctl start user@$uid.service failed"
if wait_for 120 camera_at "$node" && [ "$(prop ActiveState)" = active ] &&
	[ "$(unit is-active tovrend.path)" = active ]; then
	ok boot_path_node_in_graph
	echo "# the node was in the graph $((SECONDS - started)) s after the user manager started"
else
	fail boot_path_node_in_graph "node at '$(camera_path)', tovrend.service $(prop ActiveState), tovrend.path $(unit is-active tovrend.path): $(journal _SYSTEMD_USER_UNIT=tovrend.service)"
fi
if consume "$work/boot.txt" --frames 5 --seconds 60 >"$results/consumer-boot.log" 2>&1; then ok boot_path_frames; else
	fail boot_path_frames "$(lines_in "$work/boot.txt") of 5 frames: $(tail -n 3 "$results/consumer-boot.log")"; fi
wait_for 15 device_fds_are "$(prop MainPID)" "$node" 0

# Hot-plug with the session running: the driver goes, the selection goes and
# the service follows it out of the graph; the driver returns, and so does
# the node.
if unload_vivid && wait_for 30 no_selection && wait_for 30 node_gone; then ok unplug_node_goes; else
	fail unplug_node_goes "selection '$(selected_device)', node at '$(camera_path)', tovrend.service $(prop ActiveState): $(journal _SYSTEMD_USER_UNIT=tovrend.service)"
fi

node=$(load_vivid) || fatal replug_node_returns "modprobe vivid ${vivid_options[*]} failed"
if wait_for 30 selected "$node" && wait_for 60 camera_at "$node" &&
	consume "$work/replug.txt" --frames 5 --seconds 60 >"$results/consumer-replug.log" 2>&1; then
	ok replug_node_returns
else
	fail replug_node_returns "selection '$(selected_device)', node at '$(camera_path)', frames $(lines_in "$work/replug.txt"): $(journal _SYSTEMD_USER_UNIT=tovrend.service)"
fi
exit $((failures > 0))
