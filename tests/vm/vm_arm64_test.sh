#!/usr/bin/env bash
# The arm64 guest (scripts/vm with TOVREND_VM_ARCH=arm64) with the cross
# build's package and programs. One boot installs the arm64 package from the
# file alone and runs the guest checks that matter for a second
# architecture (00-session, 80-first-look); then the BGRx picture the
# guest's fill made of a vivid frame is compared with this machine's fill of
# the same frame: at most one code apart in any byte.
#   vm_arm64_test.sh ARM64_BUILD_DIR SOURCE_DIR OUT_DIR BGRX_CONVERT
# The guest's output, console and journal stay in OUT_DIR for a person to
# read, with the frames in OUT_DIR/share/results.
set -euo pipefail
build=$1 src=$2 out=$3 convert=$4

skip() {
	echo "SKIP: $*"
	exit 77
}
fail() {
	echo "FAIL: $*" >&2
	exit 1
}
[ "$(id -u)" -eq 0 ] || skip "the VM tests need root (debootstrap for the image, QEMU)"
[ -f "$build/CPackConfig.cmake" ] ||
	skip "no arm64 build in $build: scripts/package --arch arm64 makes one"
for program in tests/test-consumer tests/vm/bgrx-convert; do
	[ -x "$build/$program" ] || fail "$build/$program is not built: cmake --build $build"
done
command -v cpack >/dev/null || fail "cpack is missing: install 'cmake' (scripts/install-deps)"

share=$out/share
rm -rf "$out"
mkdir -p "$share/deb" "$share/bin"
cpack --config "$build/CPackConfig.cmake" -G DEB -B "$out/cpack" >"$out/cpack.log" 2>&1 ||
	fail "cpack failed: $(tail -n 20 "$out/cpack.log")"
cp "$out"/cpack/tovrend_*_arm64.deb "$share/deb/" || fail "the arm64 build made no arm64 package"
cp "$build/tests/test-consumer" "$build/tests/vm/bgrx-convert" "$share/bin/"
cp -r "$src/tests/vm/guest" "$share/guest"

checks=(00-session 80-first-look)
status=0
TOVREND_VM_ARCH=arm64 "$src/scripts/vm" run --share "$share" --timeout "${TOVREND_VM_TIMEOUT:-1800}" -- \
	bash guest/run-checks "${checks[@]}" >"$out/guest-output.txt" 2>&1 || status=$?
cp "$share/.vm/console.log" "$out/console.log" 2>/dev/null || true
cp "$share/.vm/journal.txt" "$out/journal.txt" 2>/dev/null || true
cat "$out/guest-output.txt"

grep -q '^FAIL' "$out/guest-output.txt" && fail "checks failed in the arm64 guest (see $out)"
[ "$status" -eq 0 ] || fail "the arm64 guest run ended with status $status (see $out/console.log)"
for name in "${checks[@]}"; do
	grep -q "^# $name took" "$out/guest-output.txt" || fail "the check file $name did not run"
done

# The same NV12 frame through this machine's fill; libyuv's plain and vector
# paths agree byte for byte on each machine (convert_test), so the two
# pictures may differ by at most the rounding of one code.
results=$share/results
[ -f "$results/look-frame.bgrx" ] || fail "the guest converted no frame (see $out/guest-output.txt)"
"$convert" "$results/look-frame.nv12" "$out/host-frame.bgrx" ||
	fail "this machine's conversion of the guest's frame failed"
"$convert" --diff "$results/look-frame.bgrx" "$out/host-frame.bgrx" >"$out/bgrx-diff.txt" 2>&1 ||
	fail "the arm64 guest's BGRx frame differs from this machine's: $(cat "$out/bgrx-diff.txt")"
echo "# arm64 guest against $(uname -m) here, BGRx of the same vivid frame: $(cat "$out/bgrx-diff.txt")"
echo "PASS: $(grep -c '^ok ' "$out/guest-output.txt") checks in the arm64 guest, and its BGRx frame"
