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

# Exactly the service, the selection tool, their units, rule, tmpfiles
# entry and man pages, each with its mode: anything else (a test library
# with an install rule, say) would ship to every board, and a unit writable
# by the group makes systemd warn.
dpkg-deb -c "$deb" | awk '$1 !~ /^d/ {print $1, $NF}' | sed 's| \./| |' | sort -k2 >"$scratch/files"
sort -k2 >"$scratch/expected" <<'LIST'
-rwxr-xr-x usr/bin/tovrend
-rwxr-xr-x usr/bin/tovren-select
-rw-r--r-- usr/lib/systemd/user/tovrend.service
-rw-r--r-- usr/lib/systemd/user/tovrend.path
-rw-r--r-- usr/lib/systemd/user/tovrend-follow.service
-rw-r--r-- usr/lib/systemd/user/tovrend@.service
-rw-r--r-- usr/lib/systemd/user/tovrend-cameras.path
-rw-r--r-- usr/lib/systemd/user/tovrend-cameras.service
-rwxr-xr-x usr/libexec/tovrend/follow-cameras
-rw-r--r-- usr/lib/systemd/system/tovren-select.service
-rw-r--r-- usr/lib/udev/rules.d/70-tovren-select.rules
-rw-r--r-- usr/lib/tmpfiles.d/tovrend.conf
-rw-r--r-- usr/share/man/man1/tovrend.1
-rw-r--r-- usr/share/man/man1/tovren-select.1
LIST
diff -u "$scratch/expected" "$scratch/files" >"$scratch/files.diff" ||
	fail "the package's files differ from what it should ship:
$(cat "$scratch/files.diff")"

# The maintainer scripts: present, executable, valid shell.
mkdir "$scratch/control"
dpkg-deb -e "$deb" "$scratch/control"
for script in postinst prerm postrm; do
	[ -x "$scratch/control/$script" ] || fail "the package has no executable $script"
	sh -n "$scratch/control/$script" || fail "$script is not valid shell"
done

# postinst configure, with the tools it calls replaced by recorders: it
# creates /run/tovren, reloads udev's rules, enables the system unit and
# both user units the Debian way, and chooses the camera now when systemd
# runs. postrm remove masks and reloads.
mkdir "$scratch/stubs"
for tool in systemd-tmpfiles udevadm deb-systemd-helper deb-systemd-invoke systemctl; do
	printf '#!/bin/sh\necho "%s $*" >>"%s"\n' "$tool" "$scratch/calls" >"$scratch/stubs/$tool"
	chmod +x "$scratch/stubs/$tool"
done
PATH=$scratch/stubs:$PATH sh "$scratch/control/postinst" configure ||
	fail "postinst configure failed"
for call in "systemd-tmpfiles --create tovrend.conf" "udevadm control --reload" \
	"deb-systemd-helper enable tovren-select.service" \
	"deb-systemd-helper --user enable tovrend.service" \
	"deb-systemd-helper --user enable tovrend.path" \
	"deb-systemd-helper --user enable tovrend-cameras.path" \
	"deb-systemd-helper --user enable tovrend-cameras.service"; do
	grep -qxF "$call" "$scratch/calls" || fail "postinst did not call '$call':
$(cat "$scratch/calls")"
done
if [ -d /run/systemd/system ]; then
	grep -qxF "deb-systemd-invoke restart tovren-select.service" "$scratch/calls" ||
		fail "postinst did not run tovren-select.service: $(cat "$scratch/calls")"
fi
: >"$scratch/calls"
PATH=$scratch/stubs:$PATH sh "$scratch/control/postrm" remove || fail "postrm remove failed"
for call in "udevadm control --reload" "deb-systemd-helper mask tovren-select.service" \
	"deb-systemd-helper --user mask tovrend.service tovrend.path tovrend-cameras.path tovrend-cameras.service"; do
	grep -qxF "$call" "$scratch/calls" || fail "postrm remove did not call '$call':
$(cat "$scratch/calls")"
done

root=$scratch/root
dpkg-deb -x "$deb" "$root"

# What the [Install] sections give when enabled, as systemctl itself
# links them in the unpacked tree: the selection at boot, the service with
# PipeWire, the path unit with every user session.
systemctl --root="$root" enable tovren-select.service >"$scratch/enable.log" 2>&1 ||
	fail "systemctl enable tovren-select.service failed: $(cat "$scratch/enable.log")"
systemctl --root="$root" --global enable tovrend.service tovrend.path tovrend-cameras.path \
	tovrend-cameras.service >>"$scratch/enable.log" 2>&1 ||
	fail "systemctl --global enable failed: $(cat "$scratch/enable.log")"
for link in etc/systemd/system/multi-user.target.wants/tovren-select.service \
	etc/systemd/user/pipewire.service.wants/tovrend.service \
	etc/systemd/user/default.target.wants/tovrend.path \
	etc/systemd/user/default.target.wants/tovrend-cameras.path \
	etc/systemd/user/pipewire.service.wants/tovrend-cameras.service; do
	[ -L "$root/$link" ] || fail "enabling made no $link: $(cat "$scratch/enable.log")"
done
exec_start=$(sed -n 's/^ExecStart=//p' "$root/usr/lib/systemd/user/tovrend.service")
[ "$exec_start" = /usr/bin/tovrend ] ||
	fail "the packaged unit starts '$exec_start', the package installs /usr/bin/tovrend"
[ -x "$root$exec_start" ] || fail "the packaged binary is not executable"

# A private mount namespace with an empty /run: the host's selection file
# is neither read nor touched. Everything above runs as any user.
need_root "running the installed binaries in a private mount namespace (the package's own checks passed)"
unshare -m bash -c 'mount -t tmpfs tmpfs /run && exec "$0"' "$root/usr/bin/tovrend" \
	>"$scratch/run.out" 2>"$scratch/run.err" && status=0 || status=$?
[ "$status" -eq 0 ] || fail "the installed binary exited with $status without a camera: $(cat "$scratch/run.err")"
grep -qxF "tovrend: no camera (see tovren-select)" "$scratch/run.err" ||
	fail "the installed binary did not say 'no camera': $(cat "$scratch/run.out" "$scratch/run.err")"

# The installed tool in the same kind of namespace: with no usable node it
# writes no selection, says so and still succeeds, as the boot unit needs.
unshare -m bash -c 'mount -t tmpfs tmpfs /run && mkdir /run/tovren && "$0" write /dev/null; s=$?; ls -A /run/tovren; exit $s' \
	"$root/usr/bin/tovren-select" >"$scratch/select.out" 2>"$scratch/select.err" && status=0 || status=$?
[ "$status" -eq 0 ] || fail "the installed tovren-select write exited with $status: $(cat "$scratch/select.err")"
[ -s "$scratch/select.out" ] && fail "tovren-select wrote a selection for /dev/null: $(cat "$scratch/select.out")"
grep -qxF "tovren-select: no usable camera; /run/tovren/device stays absent" "$scratch/select.err" ||
	fail "the installed tovren-select did not say 'no usable camera': $(cat "$scratch/select.err")"
echo "PASS: $(basename "$deb") installs, enables its units and runs; Depends: $depends"
