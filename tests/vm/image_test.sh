#!/usr/bin/env bash
# The guest image the VM checks boot: built by scripts/vm, or found current.
#   image_test.sh SOURCE_DIR
# Building it needs root (debootstrap, chroot); without root the test says
# so and exits 77, which CTest reports as skipped, as it does the checks.
set -euo pipefail
if [ "$(id -u)" -ne 0 ]; then
	echo "SKIP: the VM image needs root (debootstrap, chroot and the image cache)"
	exit 77
fi
exec "$1/scripts/vm" build
