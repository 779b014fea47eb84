#!/usr/bin/env bash
# The man page as it will be installed, rendered by man(1).
#   man_test.sh BUILD_DIR SOURCE_DIR
set -euo pipefail
build=$1
# shellcheck source=lib.sh
. "$(dirname "$0")/lib.sh"

need man man-db
page=$build/packaging/tovrend.1
[ -f "$page" ] || fail "no configured man page at packaging/tovrend.1 in the build folder"

MANWIDTH=80 man --warnings -l "$page" >"$scratch/page.txt" 2>"$scratch/warnings" ||
	fail "man could not render the page: $(cat "$scratch/warnings")"
[ -s "$scratch/warnings" ] && fail "man warned: $(cat "$scratch/warnings")"

# Filled lines vary their spacing; compare with single spaces.
tr -s ' \n' ' ' <"$scratch/page.txt" >"$scratch/flat.txt"
for text in NAME SYNOPSIS DESCRIPTION SIGNALS "EXIT STATUS" ENVIRONMENT FILES "SEE ALSO" \
	"tovrend [DEVICE]" /run/tovren/device "tovrend: no camera (see tovren-select)" \
	rkisp-camera Video/Source NV12 1280x720 PIPEWIRE_DEBUG SIGTERM "tovrend: connect failed:"; do
	grep -qF -- "$text" "$scratch/flat.txt" || fail "the rendered page lacks '$text'"
done

page=$build/packaging/tovren-select.1
[ -f "$page" ] || fail "no configured man page at packaging/tovren-select.1 in the build folder"
MANWIDTH=80 man --warnings -l "$page" >"$scratch/select.txt" 2>"$scratch/select.warnings" ||
	fail "man could not render tovren-select(1): $(cat "$scratch/select.warnings")"
[ -s "$scratch/select.warnings" ] && fail "man warned on tovren-select(1): $(cat "$scratch/select.warnings")"
tr -s ' \n' ' ' <"$scratch/select.txt" >"$scratch/select.flat"
for text in NAME SYNOPSIS DESCRIPTION COMMANDS PIN "BOOT AND HOT-PLUG" "EXIT STATUS" FILES "SEE ALSO" \
	"tovren-select list [--json] [PATH...]" "tovren-select write [-o FILE] [PATH...]" \
	"tovren-select check [PATH]" /run/tovren/device /etc/tovren/device /dev/v4l/by-path \
	rkisp_mainpath rkisp1_mainpath "size changed to WxH" "video group" EPIPE media-ctl \
	tovren-select.service 70-tovren-select.rules tovrend.path "256 bytes" \
	"tovren-select setup [--size WxH] [--format FOURCC] [PATH]" pipeline= not-set-up VIDIOC_SUBDEV_S_FMT; do
	grep -qF -- "$text" "$scratch/select.flat" || fail "tovren-select(1) lacks '$text'"
done
echo "PASS: man pages render without warnings"
