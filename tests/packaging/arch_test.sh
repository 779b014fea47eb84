#!/usr/bin/env bash
# The package of this build tree is for the machine its binaries run on,
# also when it was cross-built: its name and Architecture field, the
# machine code of the binaries in it, and Depends taken from the libraries
# of that architecture. Runs nothing of the package, so a cross build's
# tree is checked as well as a native one.
#   arch_test.sh BUILD_DIR SOURCE_DIR PROCESSOR
set -euo pipefail
build=$1 processor=$3
# shellcheck source=lib.sh
. "$(dirname "$0")/lib.sh"

need cpack cmake
need dpkg-deb dpkg
need dpkg-shlibdeps dpkg-dev
need file file

# CMake's processor name, the Debian architecture and what file(1) says.
case $processor in
aarch64) arch=arm64 machine="ARM aarch64" ;;
x86_64) arch=amd64 machine="x86-64" ;;
*) fail "no expectation for processor '$processor': add it to this table" ;;
esac

cpack --config "$build/CPackConfig.cmake" -G DEB -B "$scratch/out" >"$scratch/cpack.log" 2>&1 ||
	fail "cpack failed: $(tail -n 20 "$scratch/cpack.log")"
debs=("$scratch"/out/*.deb)
[ ${#debs[@]} -eq 1 ] && [ -f "${debs[0]}" ] || fail "cpack made no single .deb: $(ls "$scratch/out")"
deb=${debs[0]}

[ "$(basename "$deb")" = "tovrend_$(dpkg-deb -f "$deb" Version)_$arch.deb" ] ||
	fail "the package is named $(basename "$deb"), not for $arch"
[ "$(dpkg-deb -f "$deb" Architecture)" = "$arch" ] ||
	fail "Architecture is '$(dpkg-deb -f "$deb" Architecture)', the binaries are for $arch"

dpkg-deb -x "$deb" "$scratch/root"
for bin in tovrend tovren-select; do
	what=$(file -b "$scratch/root/usr/bin/$bin")
	grep -qF "$machine" <<<"$what" || fail "usr/bin/$bin is '$what', not $machine"
done

# dpkg-shlibdeps looked the libraries up among $arch's packages: each one
# named is installed for $arch at a version that meets its bound. Had it
# read this machine's own libraries, a cross build would have failed or
# named versions of the wrong architecture.
depends=$(dpkg-deb -f "$deb" Depends)
names=$(tr ',' '\n' <<<"$depends" | awk '{print $1}')
for lib in libc6 libstdc++6 libpipewire-0.3-0 libyuv0; do
	grep -qxF "$lib" <<<"$names" || fail "Depends lacks $lib: '$depends'"
done
while read -r name op version; do
	installed=$(dpkg-query -W -f='${Version}' "$name:$arch" 2>/dev/null) ||
		fail "Depends names $name, which is not installed for $arch"
	if [ -n "$op" ]; then
		dpkg --compare-versions "$installed" "$op" "$version" ||
			fail "Depends asks $name ($op $version); $arch has $installed"
	fi
done < <(tr ',' '\n' <<<"$depends" | sed -E 's/^ *//; s/[()]//g')
echo "PASS: $(basename "$deb"): Architecture $arch, binaries $machine; Depends: $depends"
