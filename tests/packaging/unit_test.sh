#!/usr/bin/env bash
# The user unit as `cmake --install` puts it, checked by systemd itself.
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

# The user manager's runtime folder and the installed man page, so that
# verify runs without a logged-in session and checks Documentation= against
# what this install provides.
mkdir -m 0700 "$scratch/run"
if ! XDG_RUNTIME_DIR=$scratch/run MANPATH=$prefix/share/man \
	systemd-analyze --user verify "$unit" >"$scratch/verify.out" 2>&1; then
	fail "systemd-analyze verify failed: $(cat "$scratch/verify.out")"
fi
# verify exits 0 on unknown keys and unparsable values; it only warns.
[ -s "$scratch/verify.out" ] && fail "systemd-analyze verify warned: $(cat "$scratch/verify.out")"

# What makes the unit follow PipeWire; systemd accepts a unit without it.
has() { grep -Eq "^$1\$" "$unit" || fail "the unit lacks a line matching '$1'"; }
has 'After=(.* )?pipewire\.service( .*)?'
has '(BindsTo|Requires)=(.* )?pipewire\.service( .*)?'
has 'PartOf=(.* )?pipewire\.service( .*)?'
has 'WantedBy=(.* )?pipewire\.service( .*)?'
has 'Restart=on-failure'
echo "PASS: unit verified ($unit)"
