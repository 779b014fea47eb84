#!/usr/bin/env bash
# scripts/package on input it cannot build: an architecture it does not
# know, and a cross build whose Debian packages are missing. Each says so in
# one line on stderr, names the command that installs what is missing, and
# builds nothing.
#   package_input_test.sh BUILD_DIR SOURCE_DIR
set -euo pipefail
src=$2
# shellcheck source=lib.sh
. "$(dirname "$0")/lib.sh"

package=$src/scripts/package
# dpkg-query that knows of no installed package: every cross package is
# missing, whatever this machine has.
mkdir "$scratch/stubs"
printf '#!/bin/sh\nexit 1\n' >"$scratch/stubs/dpkg-query"
chmod +x "$scratch/stubs/dpkg-query"

# name | arguments | PATH prefix | status | stderr lines, as grep -x patterns
while IFS='|' read -r name args stubs want_status want; do
	status=0
	PATH=${stubs:+$scratch/$stubs:}$PATH TOVREND_BUILD_DIR=$scratch/build \
		"$package" $args >"$scratch/out" 2>"$scratch/err" || status=$?
	[ "$status" = "$want_status" ] || fail "$name: status $status, want $want_status: $(cat "$scratch/err")"
	[ -s "$scratch/out" ] && fail "$name: printed a package: $(cat "$scratch/out")"
	n=0
	while IFS= read -r pattern; do
		n=$((n + 1))
		[ "$(sed -n "${n}p" "$scratch/err")" ] && sed -n "${n}p" "$scratch/err" | grep -Eqx -- "$pattern" ||
			fail "$name: stderr line $n is '$(sed -n "${n}p" "$scratch/err")', want /$pattern/"
	done < <(tr '~' '\n' <<<"$want")
	[ "$(wc -l <"$scratch/err")" = "$n" ] || fail "$name: $(wc -l <"$scratch/err") lines, want $n: $(cat "$scratch/err")"
	[ -e "$scratch/build" ] && fail "$name: a build folder was made"
done <<'TABLE'
unknown_architecture|--arch sparc||2|package: unknown architecture 'sparc' \(this machine builds [a-z0-9]+ and arm64\)
missing_cross_packages|--arch arm64|stubs|1|package: cannot build for arm64: not installed: crossbuild-essential-arm64 .*libyuv-dev:arm64.*~  install them with: .*/scripts/install-deps cross packaging
no_value|--arch||2|usage: scripts/package \[--arch [a-z0-9]+\|arm64\]
TABLE
echo "PASS: scripts/package refuses what it cannot build, saying how to fix it"
