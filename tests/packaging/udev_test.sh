#!/usr/bin/env bash
# The udev rule as udev itself reads it: `udevadm test` on simulated
# video4linux events. Debian 12's udev (252) has no `udevadm verify`; test
# parses every rules file and prints what the event would run, without
# running it.
#   udev_test.sh BUILD_DIR SOURCE_DIR
set -euo pipefail
src=$2
# shellcheck source=lib.sh
. "$(dirname "$0")/lib.sh"

need udevadm udev
need unshare util-linux
rule=$src/packaging/70-tovren-select.rules
[ -f "$rule" ] || fail "no rule at packaging/70-tovren-select.rules"
run_line="run: '/usr/bin/systemctl --no-block restart tovren-select.service'"

# Inside a private mount namespace: device folders of our own under
# /sys/devices/virtual (sd-device accepts a non-sysfs folder only with
# SYSTEMD_DEVICE_VERIFY_SYSFS=0), and the rule in a private /run/udev.
# Nothing of the host's sysfs, /run or udev database is touched.
simulate() { # ACTION KERNEL SUBSYSTEM
	unshare -m bash -c '
		set -e
		action=$1 kernel=$2 subsystem=$3 rule=$4
		mount -t tmpfs tovren-test /sys/devices/virtual
		dev=/sys/devices/virtual/$subsystem/$kernel
		mkdir -p "$dev"
		printf "MAJOR=81\nMINOR=0\nDEVNAME=%s\n" "$kernel" >"$dev/uevent"
		echo 81:0 >"$dev/dev"
		echo rkisp_mainpath >"$dev/name"
		ln -s "../../../../class/$subsystem" "$dev/subsystem"
		mount -t tmpfs tovren-test /run
		mkdir -p /run/udev/rules.d
		cp "$rule" /run/udev/rules.d/
		SYSTEMD_DEVICE_VERIFY_SYSFS=0 udevadm test --action="$action" "$dev" 2>&1
	' simulate "$@" "$rule"
}

# Root is needed for the namespace; the rule must be read by udev without
# a complaint, and run exactly on a video or subdevice node's add and
# remove.
need_root "a private mount namespace with simulated devices"
unshare -m true || fail "unshare -m failed as root"
name=$(basename "$rule")
check() { # ACTION KERNEL SUBSYSTEM EXPECT(run|none)
	local out=$scratch/$1-$2.out
	simulate "$1" "$2" "$3" >"$out" || fail "udevadm test $1 $2 failed: $(tail -n 20 "$out")"
	grep -q "Reading rules file: /run/udev/rules.d/$name" "$out" ||
		fail "udevadm did not read the rule: $(grep 'rules file' "$out" | head -n 5)"
	if grep -v "^$2: /run/udev/rules.d/$name:[0-9]* RUN " "$out" | grep -F "$name" | grep -v 'Reading rules file' >"$scratch/complaints"; then
		fail "udev complains about the rule: $(cat "$scratch/complaints")"
	fi
	if [ "$4" = run ]; then
		grep -qxF "$run_line" "$out" || fail "$1 of $3 $2 does not restart tovren-select.service: $(tail -n 12 "$out")"
	else
		grep -q "^run: .*tovren-select" "$out" && fail "$1 of $3 $2 runs tovren-select: $(grep '^run:' "$out")"
	fi
	return 0
}
check add video0 video4linux run
check remove video11 video4linux run
check change video0 video4linux none
check add v4l-subdev0 video4linux run
check remove v4l-subdev3 video4linux run
check change v4l-subdev0 video4linux none
check add media0 media none
echo "PASS: udev reads $name and restarts tovren-select.service on add and remove of video and subdevice nodes only"
