#!/usr/bin/env bash
# The Debian package built from this build tree, unpacked into a scratch root.
#   deb_test.sh BUILD_DIR SOURCE_DIR
set -euo pipefail
build=$1
# shellcheck source=lib.sh
. "$(dirname "$0")/lib.sh"

need cpack cmake
need dpkg-deb dpkg
need dpkg-shlibdeps dpkg-dev
need file file
need unshare util-linux

# The package goes to the scratch folder, so the build tree stays as it was.
cpack --config "$build/CPackConfig.cmake" -G DEB -B "$scratch/out" >"$scratch/cpack.log" 2>&1 ||
	fail "cpack failed: $(tail -n 20 "$scratch/cpack.log")"
debs=("$scratch"/out/*.deb)
if [ ${#debs[@]} -ne 1 ] || [ ! -f "${debs[0]}" ]; then
	fail "cpack made no single .deb: $(ls "$scratch/out")"
fi
deb=${debs[0]}

[ "$(dpkg-deb -f "$deb" Package)" = tovrend ] || fail "package name is not tovrend"
depends=$(dpkg-deb -f "$deb" Depends)
for lib in libpipewire-0.3-0 libyuv0; do
	grep -Eq "(^|, )$lib( |,|$)" <<<"$depends" || fail "Depends lacks $lib: '$depends'"
done
recommends=$(dpkg-deb -f "$deb" Recommends)
for pkg in pipewire wireplumber; do
	grep -Eq "(^|, )$pkg( |,|$)" <<<"$recommends" || fail "Recommends lacks $pkg: '$recommends'"
done

# Exactly the service, its unit and its man page: anything else (a test
# library with an install rule, say) would ship to every board.
dpkg-deb -c "$deb" | awk '$1 !~ /^d/ {print $NF}' | sed 's|^\./||' | sort >"$scratch/files"
printf '%s\n' usr/bin/tovrend usr/lib/systemd/user/tovrend.service \
	usr/share/man/man1/tovrend.1 | sort >"$scratch/expected"
diff -u "$scratch/expected" "$scratch/files" >"$scratch/files.diff" ||
	fail "the package's files differ from what it should ship:
$(cat "$scratch/files.diff")"

root=$scratch/root
dpkg-deb -x "$deb" "$root"
exec_start=$(sed -n 's/^ExecStart=//p' "$root/usr/lib/systemd/user/tovrend.service")
[ "$exec_start" = /usr/bin/tovrend ] ||
	fail "the packaged unit starts '$exec_start', the package installs /usr/bin/tovrend"
[ -x "$root$exec_start" ] || fail "the packaged binary is not executable"

# A private mount namespace with an empty /run: the host's selection file
# is neither read nor touched.
unshare -m bash -c 'mount -t tmpfs tmpfs /run && exec "$0"' "$root/usr/bin/tovrend" \
	>"$scratch/run.out" 2>"$scratch/run.err" && status=0 || status=$?
[ "$status" -eq 0 ] || fail "the installed binary exited with $status without a camera: $(cat "$scratch/run.err")"
grep -qxF "tovrend: no camera (see tovren-select)" "$scratch/run.err" ||
	fail "the installed binary did not say 'no camera': $(cat "$scratch/run.out" "$scratch/run.err")"
echo "PASS: $(basename "$deb") installs and runs; Depends: $depends"
