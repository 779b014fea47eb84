// What boards and users do to the service: bad device paths, failing and
// vanishing devices, consumers that die or crowd in, a daemon that goes
// away. Whatever happens, the service stays up (or exits as documented),
// the camera ends closed with nothing mapped, and nothing spins.
#include "camera_service.h"
#include "harness.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <sstream>

using namespace harness;

namespace {

// Frames a consumer received, from its per-frame lines.
long frames_in(const std::string &path)
{
	std::istringstream in(read_file(path));
	return std::count(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>(), '\n');
}

// Runs one consumer session: until n frames arrived or the time ran out.
long consume(const std::string &dir, const std::string &tag, int n, int seconds)
{
	const std::string out = dir + "/" + tag;
	process c;
	EXPECT_TRUE(c.spawn({CONSUMER_BIN, "--frames", std::to_string(n), "--seconds",
			     std::to_string(seconds), "--check", "--out", out}));
	c.wait(std::chrono::seconds(seconds + 30));
	return frames_in(out);
}

// Nanoseconds the process has spent on a CPU so far.
long long cpu_ns(pid_t pid)
{
	std::istringstream in(read_file("/proc/" + std::to_string(pid) + "/schedstat"));
	long long ns = -1;
	in >> ns;
	return ns;
}

// A loop spinning on a dead or failed descriptor burns a whole core; an
// idle one next to nothing. Watched over half a second of idleness.
bool idles(pid_t pid)
{
	const long long before = cpu_ns(pid);
	usleep(500000);
	return cpu_ns(pid) - before < 150000000;
}

struct fault_case {
	const char *name;
	env_map knobs;
	std::string path;        // the service's argument; @dir and @file are made here
	bool first_gets_frames;
	bool next_gets_frames;
	std::string logged;      // a line the service must log (%s stands for the path)
	int first_seconds = 20;  // how long the first consumer waits for its 10 frames
	int faults = 0;          // sessions that end in a device fault
};

class fault_matrix : public ::testing::TestWithParam<fault_case> {};

TEST_P(fault_matrix, service_survives_and_releases_the_camera)
{
	const auto &c = GetParam();
	std::string scratch = make_temp_dir("fault");
	std::string path = c.path;
	if (path == "@dir")
		path = scratch;
	if (path == "@file") {
		path = scratch + "/not-a-camera";
		write_file(path, std::string(4096, 'x'));
	}

	camera_service svc(c.knobs, path);
	const long first = consume(svc.dir, "first", 10, c.first_gets_frames ? c.first_seconds : 1);
	if (c.first_gets_frames)
		EXPECT_GT(first, 0);
	else
		EXPECT_EQ(first, 0);
	ASSERT_TRUE(wait_until([&] { return svc.camera_closed(); }));
	EXPECT_TRUE(svc.p.running()) << svc.p.err();

	const long next = consume(svc.dir, "next", 10, c.next_gets_frames ? c.first_seconds : 1);
	if (c.next_gets_frames)
		EXPECT_GT(next, 0);
	else
		EXPECT_EQ(next, 0);
	ASSERT_TRUE(wait_until([&] { return svc.camera_closed(); }));
	EXPECT_TRUE(svc.p.running()) << svc.p.err();

	// One or two dequeues after each fault, never a loop of them.
	EXPECT_LE(svc.camera_value("dqbuf_after_fault"), 2 * c.faults);
	EXPECT_LE(svc.camera_value("ioctl.DQBUF"), 2 * svc.camera_value("frames") + 10);
	EXPECT_TRUE(idles(svc.p.pid));

	std::string logged = c.logged;
	if (auto at = logged.find("%s"); at != std::string::npos)
		logged.replace(at, 2, path);
	EXPECT_NE(svc.p.err().find(logged), std::string::npos) << "no '" << logged << "' in:\n"
							       << svc.p.err();
	run({"rm", "-rf", scratch});
}

const std::string nodev = strerror(ENOENT);

INSTANTIATE_TEST_SUITE_P(cases, fault_matrix, ::testing::Values(
	fault_case{"missing_path", {}, "/dev/video-missing", false, false,
		   "open %s: " + nodev},
	fault_case{"dev_null", {}, "/dev/null", false, false,
		   std::string("V4L2 setup on %s failed: ") + strerror(ENOTTY)},
	fault_case{"directory", {}, "@dir", false, false,
		   std::string("open %s: ") + strerror(EISDIR)},
	fault_case{"regular_file", {}, "@file", false, false,
		   std::string("V4L2 setup on %s failed: ") + strerror(ENOTTY)},
	fault_case{"trailing_carriage_return", {}, device + "\r", false, false,
		   "open %s: " + nodev},
	fault_case{"vanishes_mid_stream", {{"FAKECAM_VANISH_AFTER", "5"}}, device, true, false,
		   std::string("capture on %s failed: ") + strerror(ENODEV), 3, 1},
	fault_case{"streaming_error", {{"FAKECAM_EIO_AFTER", "5"}}, device, true, true,
		   std::string("capture on %s failed: ") + strerror(EIO), 3, 2},
	fault_case{"every_ioctl_interrupted", {{"FAKECAM_EINTR", "1"}}, device, true, true,
		   "camera streaming 1280x720 NV12 from %s"},
	fault_case{"setup_busy_once", {{"FAKECAM_FAIL", "REQBUFS:EBUSY:1"}}, device, false, true,
		   std::string("V4L2 setup on %s failed: ") + strerror(EBUSY)},
	fault_case{"format_altered", {{"FAKECAM_WIDTH", "1280"}, {"FAKECAM_HEIGHT", "736"}}, device,
		   false, false, "ISP gave 1280x736/1 planes for 1280x720"}),
	[](const auto &info) { return std::string(info.param.name); });

// A consumer that dies without a goodbye must not leave the camera held.
TEST(consumers, killed_consumer_releases_the_camera)
{
	camera_service svc;
	process c;
	ASSERT_TRUE(c.spawn({CONSUMER_BIN, "--frames", "100000", "--seconds", "60"}));
	ASSERT_TRUE(wait_until([&] { return svc.camera_streaming(); }));
	c.signal_and_wait(SIGKILL);
	EXPECT_TRUE(wait_until([&] { return svc.camera_closed(); }));
	EXPECT_EQ(consume(svc.dir, "after", 10, 20), 10);
}

// Two consumers share one capture: both get whole frames, the device is
// opened once.
TEST(consumers, two_at_once_share_one_capture)
{
	camera_service svc;
	process a, b;
	ASSERT_TRUE(a.spawn({CONSUMER_BIN, "--frames", "30", "--seconds", "30", "--check", "--out",
			     svc.dir + "/a"}));
	ASSERT_TRUE(b.spawn({CONSUMER_BIN, "--frames", "30", "--seconds", "30", "--check", "--out",
			     svc.dir + "/b"}));
	EXPECT_EQ(exit_code(a.wait(std::chrono::seconds(40))), 0);
	EXPECT_EQ(exit_code(b.wait(std::chrono::seconds(40))), 0);
	EXPECT_EQ(frames_in(svc.dir + "/a"), 30);
	EXPECT_EQ(frames_in(svc.dir + "/b"), 30);
	EXPECT_NE(read_file(svc.dir + "/a").find(" 1\n"), std::string::npos);
	EXPECT_EQ(read_file(svc.dir + "/a").find(" 0\n"), std::string::npos) << "a torn frame";
	EXPECT_EQ(read_file(svc.dir + "/b").find(" 0\n"), std::string::npos) << "a torn frame";
	EXPECT_TRUE(wait_until([&] { return svc.camera_closed(); }));
	EXPECT_EQ(svc.camera_value("opens"), svc.camera_value("closes"));
}

// Hundreds of sessions in one run: any per-session leak of descriptors,
// mappings or memory shows up as growth.
TEST(consumers, many_sessions_do_not_grow_the_service)
{
	camera_service svc;
	constexpr int rounds = 200, warmup = 5;
	int fds = 0, maps = 0;
	long rss = 0;
	for (int i = 0; i < rounds; i++) {
		process c;
		ASSERT_TRUE(c.spawn({CONSUMER_BIN, "--frames", "2", "--seconds", "20"}));
		ASSERT_EQ(exit_code(c.wait(std::chrono::seconds(30))), 0) << "round " << i;
		ASSERT_TRUE(wait_until([&] { return svc.camera_closed(); })) << "round " << i;
		if (i < warmup) {
			fds = std::max(fds, count_fds(svc.p.pid));
			maps = std::max(maps, count_maps(svc.p.pid));
			rss = std::max(rss, rss_kib(svc.p.pid));
		}
	}
	EXPECT_EQ(svc.camera_value("opens"), rounds);
	EXPECT_TRUE(wait_until([&] {
		return count_fds(svc.p.pid) <= fds && count_maps(svc.p.pid) <= maps;
	}, std::chrono::seconds(5))) << count_fds(svc.p.pid) << " descriptors (at most " << fds
				     << "), " << count_maps(svc.p.pid) << " mappings (at most " << maps << ")";
#ifndef __SANITIZE_ADDRESS__
	// Allocator noise stays well under one capture buffer (1.4 MB). (The
	// address sanitizer holds freed memory in quarantine, so its build
	// checks descriptors and mappings only.)
	EXPECT_LT(rss_kib(svc.p.pid), rss + 1024) << "resident memory grew from " << rss << " KiB";
#endif
}

// SIGTERM at any moment ends the service with status 0 and the camera
// closed: while streaming and while a consumer is still linking.
TEST(shutdown, sigterm_while_streaming_or_linking)
{
	{
		camera_service svc;
		process c;
		ASSERT_TRUE(c.spawn({CONSUMER_BIN, "--frames", "100000", "--seconds", "60"}));
		ASSERT_TRUE(wait_until([&] { return svc.camera_streaming(); }));
		EXPECT_EQ(exit_code(svc.p.signal_and_wait(SIGTERM)), 0) << svc.p.err();
		EXPECT_TRUE(svc.camera_closed());
	}
	{
		camera_service svc;
		process c;
		ASSERT_TRUE(c.spawn({CONSUMER_BIN, "--frames", "100000", "--seconds", "60"}));
		EXPECT_EQ(exit_code(svc.p.signal_and_wait(SIGTERM)), 0) << svc.p.err();
		EXPECT_TRUE(svc.camera_closed());
	}
}

// The daemon going away (crash, restart) must release the camera and leave
// an idle service behind, which the user unit then restarts with PipeWire.
// Runs last: it takes the private daemon down and brings a new one up.
TEST(zz_daemon, killed_daemon_releases_the_camera)
{
	camera_service svc;
	process c;
	ASSERT_TRUE(c.spawn({CONSUMER_BIN, "--frames", "100000", "--seconds", "60"}));
	ASSERT_TRUE(wait_until([&] { return svc.camera_streaming(); }));
	ASSERT_EQ(kill(private_daemon().pipewire_pid(), SIGKILL), 0);
	EXPECT_TRUE(wait_until([&] { return svc.camera_closed(); }));
	EXPECT_TRUE(svc.p.running());
	EXPECT_TRUE(idles(svc.p.pid));
	EXPECT_EQ(exit_code(svc.p.signal_and_wait(SIGTERM)), 0) << svc.p.err();
	c.signal_and_wait(SIGKILL);
	private_daemon().stop();
	ASSERT_TRUE(private_daemon().start());
}

} // namespace

int main(int argc, char **argv)
{
	::testing::InitGoogleTest(&argc, argv);
	::testing::AddGlobalTestEnvironment(new pipewire_environment);
	return RUN_ALL_TESTS();
}
