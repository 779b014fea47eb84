#!/usr/bin/env bash
# The units as `cmake --install` puts them, checked by systemd itself.
#   unit_test.sh BUILD_DIR SOURCE_DIR
set -euo pipefail
build=$1
# shellcheck source=lib.sh
. "$(dirname "$0")/lib.sh"

need systemd-analyze systemd
need man man-db

prefix=$scratch/usr
cmake --install "$build" --prefix "$prefix" >"$scratch/install.log" ||
	fail "cmake --install failed: $(cat "$scratch/install.log")"
unit=$prefix/lib/systemd/user/tovrend.service
[ -f "$unit" ] || fail "no unit at lib/systemd/user/tovrend.service under the prefix"

exec_start=$(sed -n 's/^ExecStart=//p' "$unit")
[ "$exec_start" = "$prefix/bin/tovrend" ] ||
	fail "ExecStart is '$exec_start', the binary was installed as $prefix/bin/tovrend"

# The user manager's runtime folder and the installed man pages, so that
# verify runs without a logged-in session and checks Documentation= against
# what this install provides. The units of one manager go together, so a
# path unit finds the unit it triggers.
mkdir -m 0700 "$scratch/run"
user_units=("$prefix"/lib/systemd/user/*)
system_units=("$prefix"/lib/systemd/system/*)
[ ${#user_units[@]} -eq 6 ] || fail "expected 6 user units, got: ${user_units[*]}"
[ ${#system_units[@]} -eq 1 ] || fail "expected 1 system unit, got: ${system_units[*]}"
verify() {
	if ! XDG_RUNTIME_DIR=$scratch/run MANPATH=$prefix/share/man \
		systemd-analyze "$@" >"$scratch/verify.out" 2>&1; then
		fail "systemd-analyze $* failed: $(cat "$scratch/verify.out")"
	fi
	# verify exits 0 on unknown keys and unparsable values; it only warns.
	[ -s "$scratch/verify.out" ] && fail "systemd-analyze $* warned: $(cat "$scratch/verify.out")"
	return 0
}
verify --user verify "${user_units[@]}"
verify --system verify "${system_units[@]}"

# systemd warns at run time (not in verify) about units others may write.
for u in "${user_units[@]}" "${system_units[@]}"; do
	mode=$(stat -c %a "$u")
	[ "$mode" = 644 ] || fail "$u is installed with mode $mode, not 644"
done
select_exec=$(sed -n 's/^ExecStart=//p' "$prefix/lib/systemd/system/tovren-select.service")
[ "$select_exec" = "$prefix/bin/tovren-select write" ] ||
	fail "tovren-select.service runs '$select_exec', not $prefix/bin/tovren-select write"

# What makes the unit follow PipeWire; systemd accepts a unit without it.
has() { grep -Eq "^$1\$" "$unit" || fail "the unit lacks a line matching '$1'"; }
has 'After=(.* )?pipewire\.service( .*)?'
has '(BindsTo|Requires)=(.* )?pipewire\.service( .*)?'
has 'WantedBy=(.* )?pipewire\.service( .*)?'
has 'Restart=on-failure'
# A service that fails at once must give up within a minute instead of
# being restarted every RestartSec for ever.
has 'StartLimitIntervalSec=60'
has 'StartLimitBurst=5'

# The path unit restarts the service through its helper for every change
# of the selection file, and is enabled with the user's session.
unit=$prefix/lib/systemd/user/tovrend.path
has 'PathChanged=/run/tovren/device'
has 'Unit=tovrend-follow.service'
has 'WantedBy=default.target'
unit=$prefix/lib/systemd/user/tovrend-follow.service
has 'ExecStart=/usr/bin/systemctl --user --no-block restart tovrend.service'
# A board's other cameras: one instance each, told its camera by key, and
# the follower that starts and stops them, also whenever PipeWire starts.
unit=$prefix/lib/systemd/user/tovrend@.service
has 'Environment=TOVREND_CAMERA=%i'
has '(BindsTo|Requires)=(.* )?pipewire\.service( .*)?'
has 'Restart=on-failure'
unit=$prefix/lib/systemd/user/tovrend-cameras.path
has 'PathChanged=/run/tovren/cameras'
has 'WantedBy=default.target'
unit=$prefix/lib/systemd/user/tovrend-cameras.service
has "ExecStart=$prefix/libexec/tovrend/follow-cameras"
has 'WantedBy=(.* )?pipewire\.service( .*)?'
[ -x "$prefix/libexec/tovrend/follow-cameras" ] || fail "no executable follow-cameras in $prefix/libexec/tovrend"
unit=$prefix/lib/systemd/system/tovren-select.service
has 'Type=oneshot'
has 'WantedBy=multi-user.target'
# The pipeline is set up after the selection, and its failure never fails
# the unit.
has "ExecStartPost=-$prefix/bin/tovren-select setup"
# The tmpfiles.d entry as systemd-tmpfiles applies it at boot, into a
# scratch root; giving the folder to root needs root.
need_root "systemd-tmpfiles to create /run/tovren owned by root (the units' checks passed)"
mkdir "$scratch/root"
systemd-tmpfiles --root="$scratch/root" --create "$prefix/lib/tmpfiles.d/tovrend.conf" \
	>"$scratch/tmpfiles.out" 2>&1 || fail "systemd-tmpfiles refused tovrend.conf: $(cat "$scratch/tmpfiles.out")"
[ -s "$scratch/tmpfiles.out" ] && fail "systemd-tmpfiles warned: $(cat "$scratch/tmpfiles.out")"
[ "$(stat -c %a "$scratch/root/run/tovren" 2>/dev/null)" = 755 ] ||
	fail "tmpfiles.d/tovrend.conf does not create /run/tovren with mode 0755"
[ -d "$scratch/root/run/tovren/cameras" ] || fail "tmpfiles.d/tovrend.conf does not create /run/tovren/cameras"
echo "PASS: units verified (${user_units[*]##*/} ${system_units[*]##*/})"
