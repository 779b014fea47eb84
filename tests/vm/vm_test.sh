#!/usr/bin/env bash
# The checks that need the kernel's own V4L2 driver, udev and systemd: one
# boot of the guest image (scripts/vm) runs every file of guest/checks.d.
#   vm_test.sh BUILD_DIR SOURCE_DIR OUT_DIR CONSUMER PROBE FAKECAM_LIB
# The package is built from BUILD_DIR; the guest gets it, the test consumer,
# the probe and the checks through the shared folder OUT_DIR/share. The
# guest's output, console and journal stay in OUT_DIR for a person to read,
# beside what the probe recorded on vivid and on the simulated camera, which
# must agree.
set -euo pipefail
build=$1 src=$2 out=$3 consumer=$4 probe=$5 fakecam=$6

fail() {
	echo "FAIL: $*" >&2
	exit 1
}
# Without root there is no image and no boot: skipped (77), not failed.
if [ "$(id -u)" -ne 0 ]; then
	echo "SKIP: the VM tests need root (debootstrap for the image, QEMU)"
	exit 77
fi
command -v cpack >/dev/null || fail "cpack is missing: install 'cmake' (scripts/install-deps)"

share=$out/share
rm -rf "$share" "$out"/guest-output.txt "$out"/console.log "$out"/journal.txt
mkdir -p "$share/deb" "$share/bin"
cpack --config "$build/CPackConfig.cmake" -G DEB -B "$out/cpack" >"$out/cpack.log" 2>&1 ||
	fail "cpack failed: $(tail -n 20 "$out/cpack.log")"
cp "$out"/cpack/tovrend_*.deb "$share/deb/"
cp "$consumer" "$share/bin/test-consumer"
cp "$probe" "$share/bin/v4l2-probe"
cp -r "$src/tests/vm/guest" "$share/guest"

status=0
"$src/scripts/vm" run --share "$share" --timeout "${TOVREND_VM_TIMEOUT:-1800}" -- \
	bash guest/run-checks >"$out/guest-output.txt" 2>&1 || status=$?
cp "$share/.vm/console.log" "$out/console.log" 2>/dev/null || true
cp "$share/.vm/journal.txt" "$out/journal.txt" 2>/dev/null || true
cat "$out/guest-output.txt"

# The same probe on the simulated camera, unplugged after a few frames as
# vivid is. It must answer as vivid does, except where they differ by design:
#   querycap.capabilities, querycap.device_caps, poll.fresh_with_in and
#     s_fmt.after_poll_in: vivid also offers read(), whose emulation a
#     POLLIN poll on a fresh descriptor starts; the simulated camera has
#     streaming I/O only
#   reqbufs.4.capabilities: vivid also offers USERPTR, DMABUF and requests
#   unplug.control: vivid is unplugged by its control, the simulated camera
#     by FAKECAM_VANISH_AFTER
#   poll.after_open.without_in, and POLLIN|POLLRDHUP when unplugged: the
#     simulated camera's descriptor is a socket's (see tests/fakecam/fakecam.h)
#   poll.drained, stamp_minus_now_us: whether the next frame is done yet and
#     how late the probe ran, which are timing, not answers
#   a dqbuf's sequence: vivid counts frames by its clock and may repeat one
#     when its thread wakes early, as under emulation
# Any other difference is the simulated camera drifting from the kernel.
sim=(env LD_PRELOAD="$fakecam" FAKECAM_PATH=/dev/video-sim0 FAKECAM_FPS=30)
"${sim[@]}" "$probe" /dev/video-sim0 >"$out/fakecam-facts.txt" 2>&1 || true
"${sim[@]}" FAKECAM_VANISH_AFTER=4 "$probe" /dev/video-sim0 --unplug >"$out/fakecam-facts-unplug.txt" 2>&1 || true
comparable() {
	grep -Ev '^(querycap\.capabilities|querycap\.device_caps|poll\.fresh_with_in|s_fmt\.after_poll_in|reqbufs\.4\.capabilities|unplug\.control|poll\.after_open\.without_in|poll\.drained) ' "$1" |
		sed -E -e 's/ stamp_minus_now_us -?[0-9]+$//' -e 's/^(dqbuf\.[0-9]+ .*) sequence [0-9]+/\1/' |
		awk '$1 ~ /^poll\.unplugged/ {
			n = split($2, flag, "|"); v = ""
			for (i = 1; i <= n; i++) if (flag[i] != "IN" && flag[i] != "RDHUP") v = v (v == "" ? "" : "|") flag[i]
			$2 = v
		} { print }'
}
facts_differ=
for f in facts facts-unplug; do
	[ -s "$share/results/vivid-$f.txt" ] || { facts_differ="$facts_differ vivid-$f.txt is missing;"; continue; }
	diff -u --label "fakecam-$f.txt" --label "vivid-$f.txt" <(comparable "$out/fakecam-$f.txt") \
		<(comparable "$share/results/vivid-$f.txt") >"$out/driver-$f.diff" ||
		facts_differ="$facts_differ $(grep '^[-+][a-z]' "$out/driver-$f.diff" | tr '\n' ';')"
done

grep -q '^FAIL' "$out/guest-output.txt" && fail "checks failed in the guest (see $out)"
[ "$status" -eq 0 ] || fail "the guest run ended with status $status (see $out/console.log)"
[ -z "$facts_differ" ] || fail "the simulated camera answers unlike vivid:$facts_differ (see $out/driver-*.diff)"
# Every check file must have run to its end in this boot.
for check in "$src"/tests/vm/guest/checks.d/*.sh; do
	name=$(basename "$check" .sh)
	grep -q "^# $name took" "$out/guest-output.txt" || fail "the check file $name did not run"
done
echo "PASS: $(grep -c '^ok ' "$out/guest-output.txt") checks in the guest"
