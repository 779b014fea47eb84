# shellcheck shell=bash
# Shared by the packaging tests: failing with a reason, the tools they need,
# and a fresh scratch folder removed on exit.

fail() {
	echo "FAIL: $*" >&2
	exit 1
}

# A test that cannot run here says why and exits 77, which CTest reports as
# skipped (SKIP_RETURN_CODE): a normal user's run of the suite passes, and
# a root run (CI) still runs everything.
skip() {
	echo "SKIP: $*"
	exit 77
}
need_root() {
	[ "$(id -u)" -eq 0 ] || skip "needs root for $*"
}

# A test never installs anything: a missing tool is a failure naming the
# Debian package that scripts/install-deps must list.
need() {
	local tool=$1 package=$2
	command -v "$tool" >/dev/null 2>&1 ||
		fail "'$tool' is missing: install the Debian package '$package' (scripts/install-deps)"
}

# Bounded wait for a condition; the bound only keeps a broken run from
# hanging, it is never what a test asserts.
wait_for() {
	local tries=$1; shift
	while ((tries-- > 0)); do
		"$@" && return 0
		sleep 0.1
	done
	return 1
}

scratch=$(mktemp -d "${TMPDIR:-/tmp}/tovrend-pkg.XXXXXX") || fail "no scratch folder"

# What a test started, ended on exit by the recorded PIDs, latest first, then
# the private PipeWire it may have brought up.
started_pids=()
private_pipewire=
cleanup() {
	local i
	for ((i = ${#started_pids[@]} - 1; i >= 0; i--)); do
		kill -TERM "${started_pids[i]}" 2>/dev/null || true
		wait "${started_pids[i]}" 2>/dev/null || true
	done
	if [ -n "$private_pipewire" ]; then
		"$private_pipewire" stop "$scratch/pw" || true
	fi
	rm -rf "$scratch"
}
trap cleanup EXIT

# Starts scripts/pw-private in the scratch folder and points this shell's
# clients at it.
start_private_pipewire() {
	local script=$1
	"$script" start "$scratch/pw" || fail "the private PipeWire did not start"
	private_pipewire=$script
	eval "$("$script" env "$scratch/pw")"
}
