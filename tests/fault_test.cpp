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
long frames_in(const std::string &path) { return long(read_received(path).size()); }

// Frames a consumer checked against the camera's picture, by verdict.
long frames_judged(const std::string &path, const std::string &verdict)
{
	const auto frames = read_received(path);
	return std::count_if(frames.begin(), frames.end(),
			     [&](const received_frame &f) { return f.whole == verdict; });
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
};

void PrintTo(const fault_case &c, std::ostream *os) { *os << c.name; }

// How often text stands in the service's log.
long count_in(const std::string &log, const std::string &text)
{
	long n = 0;
	for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1))
		n++;
	return n;
}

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

	// One or two dequeues after each fault, never a loop of them. (A
	// consumer that relinks by itself meets the fault again each time the
	// node returns: each of those is one more logged failure.)
	const long faults = count_in(svc.p.err(), "capture on " + path + " failed");
	EXPECT_LE(svc.camera_value("dqbuf_after_fault"), 2 * faults);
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
		   std::string("capture on %s failed: ") + strerror(ENODEV), 3},
	fault_case{"streaming_error", {{"FAKECAM_EIO_AFTER", "5"}}, device, true, true,
		   std::string("capture on %s failed: ") + strerror(EIO), 3},
	fault_case{"every_ioctl_interrupted", {{"FAKECAM_EINTR", "1"}}, device, true, true,
		   "camera streaming 1280x720 NV12 from %s"},
	// The consumer relinks when the node returns, and is then served.
	fault_case{"setup_busy_once", {{"FAKECAM_FAIL", "REQBUFS:EBUSY:1"}}, device, true, true,
		   std::string("V4L2 setup on %s failed: ") + strerror(EBUSY)},
	fault_case{"format_altered", {{"FAKECAM_WIDTH", "1280"}, {"FAKECAM_HEIGHT", "736"}}, device,
		   false, false, "ISP gave 1280x736/1 planes for 1280x720"}),
	[](const auto &info) { return std::string(info.param.name); });

struct told_case {
	const char *name;
	env_map knobs;
	std::string logged;  // the one line that says what failed (%s: the path)
	bool cleared;        // the fault is gone for the next consumer
};

void PrintTo(const told_case &c, std::ostream *os) { *os << c.name; }

enum class linked { ours, gstreamer };

void PrintTo(linked l, std::ostream *os) { *os << (l == linked::ours ? "ours" : "gstreamer"); }

class told : public ::testing::TestWithParam<std::tuple<told_case, linked>> {};

// Whether a consumer's stream, by its own log, was streaming and then left
// that state (to paused, unconnected or error).
bool left_streaming(linked who, const std::string &log)
{
	const char *on = who == linked::ours ? "state paused -> streaming"
					     : "got stream state streaming";
	const size_t at = log.find(on);
	if (at == std::string::npos)
		return false;
	if (who == linked::ours)
		return log.find("state streaming -> ", at) != std::string::npos;
	for (const char *next : {"paused", "unconnected", "error"})
		if (log.find(std::string("got stream state ") + next, at) != std::string::npos)
			return true;
	return false;
}

// A linked consumer must not wait in silence for frames from a camera that
// failed: its stream leaves streaming (the node leaves the graph, which
// ends the links), the node comes back under the same name, and the next
// consumer is served once the camera works again. Each fault is met by our
// own consumer and by a GStreamer pipeline, one at a time: a second one
// linking late could miss a fault that happens at the first start.
TEST_P(told, linked_consumer_leaves_streaming_and_the_next_is_served)
{
	const auto &[c, who] = GetParam();
	camera_service svc(c.knobs);
	process linked_one;
	if (who == linked::ours)
		ASSERT_TRUE(linked_one.spawn({CONSUMER_BIN, "--frames", "100000", "--seconds", "60"}));
	else
		ASSERT_TRUE(linked_one.spawn({"gst-launch-1.0", "pipewiresrc",
					      "target-object=rkisp-camera", "!",
					      caps_nv12, "!",
					      "fakesink"},
					     {{"GST_DEBUG", "pipewiresrc:5"}, {"GST_DEBUG_NO_COLOR", "1"}}));

	std::string logged = c.logged;
	logged.replace(logged.find("%s"), 2, device);
	ASSERT_TRUE(wait_until([&] { return svc.p.err().find(logged) != std::string::npos; }))
		<< svc.p.err();
	EXPECT_TRUE(wait_until([&] { return left_streaming(who, linked_one.err()); }))
		<< linked_one.err();
	// Gone before the node is looked for: while a fault stays, our consumer
	// relinks each time the node returns and fails it again at once, so the
	// node is in the graph only moments at a time.
	linked_one.signal_and_wait(SIGKILL);
	// The node is back, as it was.
	EXPECT_FALSE(wait_for_node("rkisp-camera", &device).is_null());
	EXPECT_TRUE(wait_until([&] { return svc.camera_closed(); }));
	EXPECT_TRUE(idles(svc.p.pid));

	const long next = consume(svc.dir, "next", 10, c.cleared ? 20 : 2);
	if (c.cleared) {
		EXPECT_EQ(next, 10);
		EXPECT_EQ(frames_judged(svc.dir + "/next", "1"), 10) << "a torn frame";
	} else {
		EXPECT_EQ(next, 0);
	}
	EXPECT_TRUE(wait_until([&] { return svc.camera_closed(); }));
	EXPECT_TRUE(idles(svc.p.pid));
}

const std::string setup_failed = "V4L2 setup on %s failed: ";

INSTANTIATE_TEST_SUITE_P(cases, told, ::testing::Combine(::testing::Values(
	told_case{"reqbufs_fails", {{"FAKECAM_FAIL", "REQBUFS:ENOMEM:1"}},
		  setup_failed + strerror(ENOMEM), true},
	told_case{"qbuf_fails", {{"FAKECAM_FAIL", "QBUF:EIO:1"}}, setup_failed + strerror(EIO), true},
	told_case{"streamon_fails", {{"FAKECAM_FAIL", "STREAMON:EPIPE:1"}},
		  setup_failed + strerror(EPIPE), true},
	told_case{"device_busy", {{"FAKECAM_FAIL", "REQBUFS:EBUSY:1"}},
		  setup_failed + strerror(EBUSY), true},
	told_case{"device_busy_at_open", {{"FAKECAM_OPEN_ERRNO", "EBUSY"}},
		  std::string("open %s: ") + strerror(EBUSY), false},
	told_case{"fatal_streaming_error", {{"FAKECAM_EIO_AFTER", "5"}},
		  std::string("capture on %s failed: ") + strerror(EIO), true},
	told_case{"device_vanishes", {{"FAKECAM_VANISH_AFTER", "5"}},
		  std::string("capture on %s failed: ") + strerror(ENODEV), false}),
	::testing::Values(linked::ours, linked::gstreamer)),
	[](const auto &info) {
		return std::string(std::get<0>(info.param).name) +
		       (std::get<1>(info.param) == linked::ours ? "_ours" : "_gstreamer");
	});

// A camera that streams but delivers nothing (its sensor or 3A daemon not
// running) is reported once, not once a second, and the return of frames
// is reported too.
TEST(silence, warned_once_and_resumption_told)
{
	// Twice the silence the service tolerates, then frames.
	camera_service svc(
		env_map{{"FAKECAM_DROP_FIRST", std::to_string(2 * silence_seconds * offered_fps)}});
	process c;
	// Three seconds of frames after the silence, so the consumer is still
	// there at the watchdog's next look.
	ASSERT_TRUE(c.spawn({CONSUMER_BIN, "--frames", "90", "--seconds", "60"}));
	const std::string silent = "camera on " + device + " has delivered no frame for " +
				   std::to_string(silence_seconds) + " s";
	const std::string again = "camera on " + device + " delivers frames again";
	ASSERT_TRUE(wait_until([&] { return svc.p.err().find(again) != std::string::npos; },
			       std::chrono::seconds(40)))
		<< svc.p.err();
	EXPECT_EQ(exit_code(c.wait(std::chrono::seconds(40))), 0);
	const std::string log = svc.p.err();
	EXPECT_EQ(count_in(log, silent), 1) << log;
	EXPECT_EQ(count_in(log, again), 1) << log;
	EXPECT_LT(log.find(silent), log.find(again));
	// At warning level: the journal shows it with the unit's log levels.
	const size_t line = log.rfind('\n', log.find(silent));
	EXPECT_EQ(log.compare(line == std::string::npos ? 0 : line + 1, 3, "[W]"), 0);
	EXPECT_TRUE(idles(svc.p.pid));
}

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
	EXPECT_EQ(frames_judged(svc.dir + "/a", "1"), 30) << "a torn frame";
	EXPECT_EQ(frames_judged(svc.dir + "/b", "1"), 30) << "a torn frame";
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

// Whether a link from the node named name to any consumer is in the graph.
bool linked_from(const std::string &name)
{
	const nlohmann::json dump = pw_dump();
	const nlohmann::json node = find_node(dump, name);
	if (node.is_null())
		return false;
	for (const auto &o : dump)
		if (o.value("type", "") == "PipeWire:Interface:Link" && o.contains("info") &&
		    o["info"].value("output-node-id", -1) == node["id"].get<int>())
			return true;
	return false;
}

// SIGTERM at any moment ends the service with status 0 and the camera
// closed: while streaming, and while a consumer is linked but has not
// started, so the node is linked and the camera was never opened.
TEST(shutdown, sigterm_while_streaming_or_linked_idle)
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
		ASSERT_TRUE(c.spawn({CONSUMER_BIN, "--inactive", "--seconds", "60"}));
		ASSERT_TRUE(wait_until([&] { return linked_from("rkisp-camera"); }));
		EXPECT_EQ(svc.camera_value("opens"), 0);
		EXPECT_EQ(exit_code(svc.p.signal_and_wait(SIGTERM)), 0) << svc.p.err();
		EXPECT_TRUE(svc.camera_closed());
	}
}

// The daemon going away (crash, restart) must release the camera and leave
// an idle service behind, which the user unit then restarts with PipeWire.
// Defined last, so it runs last: it takes the private daemon down and
// brings a new one up.
TEST(daemon, killed_daemon_releases_the_camera)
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
