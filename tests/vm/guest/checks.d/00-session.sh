#!/usr/bin/env bash
# The guest as a board boots: the camera user's manager started without a
# login, with PipeWire and WirePlumber; and the project's package installs
# from the file alone, with no network, from the libraries the image has.
. "$(dirname "$0")/../lib.sh"

if wait_for 120 session_up; then
	ok user_session_pipewire
else
	fatal user_session_pipewire "no PipeWire with WirePlumber for $user: $(as_user systemctl --user --no-pager status pipewire wireplumber 2>&1 | tail -n 20)"
fi

debs=("$share"/deb/tovrend_*.deb)
[ -f "${debs[0]}" ] || fatal package_installs_offline "no package in $share/deb"
if apt-get install -y -q "${debs[0]}" >"$results/apt-install.log" 2>&1 &&
	[ -x /usr/bin/tovrend ] && [ -f /usr/lib/systemd/user/tovrend.service ]; then
	ok package_installs_offline
else
	fatal package_installs_offline "$(tail -n 5 "$results/apt-install.log")"
fi
exit $((failures > 0))
