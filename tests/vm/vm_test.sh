#!/usr/bin/env bash
# The checks that need the kernel's own V4L2 driver, udev and systemd: one
# boot of the guest image (scripts/vm) runs every file of guest/checks.d.
#   vm_test.sh BUILD_DIR SOURCE_DIR OUT_DIR CONSUMER PROBE FAKECAM_LIB
# The package is built from BUILD_DIR; the guest gets it, the test consumer,
# the probe and the checks through the shared folder OUT_DIR/share. The
# guest's output, console and journal stay in OUT_DIR for a person to read,
# beside what the probe recorded on vivid and on the simulated camera.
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
"$src/scripts/vm" run --share "$share" --timeout "${TOVREND_VM_TIMEOUT:-1200}" -- \
	bash guest/run-checks >"$out/guest-output.txt" 2>&1 || status=$?
cp "$share/.vm/console.log" "$out/console.log" 2>/dev/null || true
cp "$share/.vm/journal.txt" "$out/journal.txt" 2>/dev/null || true
cat "$out/guest-output.txt"

# The same probe on the simulated camera, unplugged after a few frames as
# vivid is; the differences are for a person, not a verdict.
sim=(env LD_PRELOAD="$fakecam" FAKECAM_PATH=/dev/video-sim0 FAKECAM_FPS=30)
"${sim[@]}" "$probe" /dev/video-sim0 >"$out/fakecam-facts.txt" 2>&1 || true
"${sim[@]}" FAKECAM_VANISH_AFTER=4 "$probe" /dev/video-sim0 --unplug >"$out/fakecam-facts-unplug.txt" 2>&1 || true
for f in facts facts-unplug; do
	diff -u "$out/fakecam-$f.txt" "$share/results/vivid-$f.txt" >"$out/driver-$f.diff" 2>&1 || true
done

grep -q '^FAIL' "$out/guest-output.txt" && fail "checks failed in the guest (see $out)"
[ "$status" -eq 0 ] || fail "the guest run ended with status $status (see $out/console.log)"
# Every check file must have run to its end in this boot.
for check in "$src"/tests/vm/guest/checks.d/*.sh; do
	name=$(basename "$check" .sh)
	grep -q "^# $name took" "$out/guest-output.txt" || fail "the check file $name did not run"
done
echo "PASS: $(grep -c '^ok ' "$out/guest-output.txt") checks in the guest"
