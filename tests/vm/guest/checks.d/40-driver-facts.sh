#!/usr/bin/env bash
# What vivid answers at each step of the service's use of a device, and on a
# dead descriptor after its unplug. The host's test runs the same probe on
# the simulated camera and fails where the two disagree (vm_test.sh).
. "$(dirname "$0")/../lib.sh"

probe=$share/bin/v4l2-probe
# A fresh driver, as the simulated camera is fresh in every run: vivid keeps
# the colour the service last asked of it with SET_CSC.
unload_vivid 2>/dev/null || true
node=$(load_vivid) || fatal driver_facts "no vivid node"
if "$probe" "$node" >"$results/vivid-facts.txt" 2>&1; then ok driver_facts; else
	fail driver_facts "$(tail -n 3 "$results/vivid-facts.txt")"; fi
if "$probe" "$node" --unplug >"$results/vivid-facts-unplug.txt" 2>&1; then ok driver_facts_unplug; else
	fail driver_facts_unplug "$(tail -n 3 "$results/vivid-facts-unplug.txt")"; fi
exit $((failures > 0))
