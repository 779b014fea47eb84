#!/usr/bin/env bash
# tovren-select's probe and ranking on the real driver: vivid's node names,
# capabilities and formats as the kernel gives them, and three vivid
# instances of which only one is usable; the other two (single-plane, and
# a source of another size without a scaler) must never be chosen. Also the
# selection the udev rule makes from that burst of nodes. Ends with the one
# vivid node of the checks before it loaded again.
. "$(dirname "$0")/../lib.sh"

select=/usr/bin/tovren-select
[ -x "$select" ] || fatal select_installed "no $select"

node=$(vivid_node) || node=$(load_vivid) || fatal select_lists_vivid "no vivid node"
list=$results/select-list.txt
"$select" list >"$list" 2>&1
line=$(grep "^$node " "$list")
want="$node by-path=/dev/v4l/by-path/platform-vivid.0-video-index0 name=vivid-000-vid-cap driver=vivid card=\"vivid\" bus=platform:vivid-000 camera=vivid-000 usable rank=1 kind=capture"
if [ "$line" = "$want" ]; then ok select_lists_vivid; else
	fail select_lists_vivid "got '$line', want '$want' (all: $(tr '\n' ';' <"$list"))"; fi

json=$results/select-list.json
"$select" list --json >"$json" 2>&1
entry=$(grep -F "\"path\": \"$node\"" "$json")
want_json="{\"path\": \"$node\", \"by_path\": \"/dev/v4l/by-path/platform-vivid.0-video-index0\", \"name\": \"vivid-000-vid-cap\", \"driver\": \"vivid\", \"card\": \"vivid\", \"bus\": \"platform:vivid-000\", \"camera\": \"vivid-000\", \"usable\": true, \"reason\": null, \"rank\": 1, \"kind\": \"capture\"}"
if [ "$(head -c1 "$json")" = "[" ] && [ "$(tail -n 1 "$json")" = "]" ] && [ "${entry# }" = "$want_json" ]; then
	ok select_json_vivid
else
	fail select_json_vivid "got '$entry' (all: $(tr '\n' ' ' <"$json"))"
fi

picked=$("$select" pick 2>"$results/select-pick.err")
if [ "$picked" = "$node" ]; then ok select_picks_vivid; else
	fail select_picks_vivid "picked '$picked': $(cat "$results/select-pick.err")"; fi

# Three instances, each with one capture node of one input:
#   0  single-plane API (multiplanar=1), HDMI               -> single-plane
#   1  multi-planar, S-Video (PAL, 720x576), no crop/compose/scaler
#      (ccs_cap_mode=0): TRY_FMT of 1280x720 gives the input's size
#   2  multi-planar, HDMI at 720p, like the one above        -> usable
# The usable one comes last by name, so a tie-break by name cannot hide a
# wrong choice.
three_nodes() { [ "$(cat /sys/class/video4linux/video*/name 2>/dev/null | grep -c '^vivid-00[0-2]-vid-cap$')" = 3 ]; }
# Module options take a comma-separated value per instance.
# shellcheck disable=SC2054
three=(n_devs=3 node_types=0x1,0x1,0x1 num_inputs=1,1,1 input_types=0x3,0x2,0x3
	multiplanar=1,2,2 ccs_cap_mode=-1,0,-1)
if unload_vivid && modprobe vivid "${three[@]}" && wait_for 20 three_nodes &&
	single=$(node_named vivid-000-vid-cap) && other=$(node_named vivid-001-vid-cap) &&
	good=$(node_named vivid-002-vid-cap) && wait_for 20 test -c "$good"; then
	ok vivid_three_instances
else
	fatal vivid_three_instances "modprobe vivid ${three[*]}: $(dmesg | grep -i vivid | tail -n 5)"
fi
# udev gives the nodes their group a moment after they appear.
wait_for 20 test -e /dev/v4l/by-path/platform-vivid.2-video-index0

list3=$results/select-list-three.txt
"$select" list >"$list3" 2>&1
if grep -q "^$single .* unusable: single-plane$" "$list3" &&
	grep -q "^$other .* unusable: size changed to [0-9]*x[0-9]*$" "$list3" &&
	! grep -q "^$other .* size changed to 1280x720$" "$list3" &&
	grep -q "^$good .* name=vivid-002-vid-cap .* usable rank=1 kind=capture$" "$list3" &&
	[ "$(grep -c ' usable rank=' "$list3")" = 1 ]; then
	ok select_reasons_three
else
	fail select_reasons_three "$(tr '\n' ';' <"$list3")"
fi
echo "# $(grep -v "^$good " "$list3" | sed 's/ by-path=.* bus=[^ ]*//' | tr '\n' ';')"

picked=$("$select" pick 2>"$results/select-pick-three.err")
if [ "$picked" = "$good" ]; then ok select_picks_good_of_three; else
	fail select_picks_good_of_three "picked '$picked' of $single (single-plane), $other (other size), $good: $(cat "$results/select-pick-three.err")"; fi

# Given only the bad ones, nothing is picked.
picked=$("$select" pick "$single" "$other" 2>"$results/select-pick-bad.err")
status=$?
if [ "$status" = 1 ] && [ -z "$picked" ]; then ok select_never_picks_bad; else
	fail select_never_picks_bad "status $status, picked '$picked': $(cat "$results/select-pick-bad.err")"; fi

# The udev rule ran the system unit for each of the three nodes; the last
# run saw them all and chose the good one.
if wait_for 30 selected "$good"; then ok udev_selects_good_of_three; else
	fail udev_selects_good_of_three "/run/tovren/device holds '$(selected_device)', want $good: $(journalctl -b --no-pager -o cat -u tovren-select.service | tail -n 5)"; fi

# A driver that comes and goes several times in a row (a module reloaded, a
# loose cable, a vendor ISP driver with a dozen nodes): the last event
# decides. The udev rule starts tovren-select.service once per event, and
# systemd refuses a unit started more than 5 times in 10 s unless the unit
# says otherwise. The burst ends with a node no earlier run could have
# seen: two instances, the first single-plane, so the choice is the second.
unload_vivid || fatal udev_follows_replug_burst "modprobe -r vivid: $(lsmod | grep vivid)"
for _ in 1 2 3 4; do
	modprobe vivid "${vivid_options[@]}" && wait_for 20 vivid_node && unload_vivid
done
# shellcheck disable=SC2054
two=(n_devs=2 node_types=0x1,0x1 num_inputs=1,1 input_types=0x3,0x3 multiplanar=1,2)
if modprobe vivid "${two[@]}" && wait_for 20 node_named vivid-001-vid-cap; then
	last=$(node_named vivid-001-vid-cap)
	if wait_for 30 selected "$last"; then ok udev_follows_replug_burst; else
		fail udev_follows_replug_burst "/run/tovren/device holds '$(selected_device)', want $last; tovren-select.service: $(systemctl show -p Result --value tovren-select.service), $(journalctl -b --no-pager -o cat -u tovren-select.service | grep -c 'repeated too quickly') refused starts"
	fi
else
	fail udev_follows_replug_burst "modprobe vivid ${two[*]}: $(dmesg | grep -i vivid | tail -n 3)"
fi
# Back to the one node of the checks before.
unload_vivid || fatal vivid_restored "modprobe -r vivid: $(lsmod | grep vivid)"
node=$(load_vivid) || fatal vivid_restored "modprobe vivid ${vivid_options[*]}"
if wait_for 30 selected "$node"; then ok vivid_restored; else
	fail vivid_restored "the selection is '$(selected_device)', not $node"; fi
exit $((failures > 0))
