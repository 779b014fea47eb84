// The service under test on the simulated camera, as the end-to-end tests
// run it: a child process with the camera preloaded and the camera's state
// in a file the test reads.
#pragma once

#include "harness.h"
#include "tovrend.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <cstdlib>
#include <map>
#include <string>

namespace harness {

inline const std::string device = "/dev/video-sim0";
// The caps a GStreamer consumer must name to link to the node.
inline const std::string caps_nv12 = "video/x-raw,format=NV12,width=" +
				       std::to_string(offered_width) +
				       ",height=" + std::to_string(offered_height);

struct camera_service {
	std::string dir = make_temp_dir("svc");
	std::string state = dir + "/camera-state";
	process p;
	// Whether the destructor expects a clean exit on SIGTERM.
	bool expect_clean_exit = true;

	// knobs: FAKECAM_* settings; path: the service's argument.
	explicit camera_service(const env_map &knobs = {}, const std::string &path = device)
	{
		env_map env = {{"LD_PRELOAD", fakecam_library()},
			       {"FAKECAM_PATH", device},
			       {"FAKECAM_STATE", state},
			       {"PIPEWIRE_DEBUG", "2,default:3"}};
		for (const auto &[k, v] : knobs)
			env[k] = v;
		EXPECT_TRUE(p.spawn({service_binary(), path}, env));
		EXPECT_FALSE(wait_for_node("rkisp-camera", &path).is_null()) << p.err();
	}
	std::map<std::string, std::string> camera() const { return read_kv(state); }
	long long camera_value(const std::string &key) const
	{
		auto kv = camera();
		auto it = kv.find(key);
		return it == kv.end() ? 0 : atoll(it->second.c_str());
	}
	bool camera_closed() const
	{
		return camera_value("open_fds") == 0 && camera_value("live_mappings") == 0;
	}
	bool camera_streaming() const
	{
		return camera_value("open_fds") == 1 && camera_value("streaming") == 1;
	}
	~camera_service()
	{
		if (p.pid > 0) {
			int st = p.signal_and_wait(SIGTERM);
			if (expect_clean_exit) {
				EXPECT_EQ(exit_code(st), 0) << p.err();
			}
		}
		run({"rm", "-rf", dir});
	}
};

} // namespace harness
