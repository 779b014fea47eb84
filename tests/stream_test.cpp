// End to end: the service on the simulated camera in a private PipeWire,
// with consumers nobody here wrote (GStreamer's pipewiresrc) and our own.
#include "fakecam/pattern.h"
#include "camera_service.h"
#include "harness.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <spa/buffer/buffer.h>
#include <spa/buffer/meta.h>

#include <algorithm>
#include <fstream>
#include <set>
#include <sstream>

using namespace harness;

namespace {

constexpr uint32_t width = offered_width, height = offered_height;
constexpr size_t frame_bytes = size_t(width) * height * 3 / 2;
std::vector<uint8_t> read_bytes(const std::string &path)
{
	std::ifstream f(path, std::ios::binary);
	return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
}

struct gst_case {
	const char *name;
	env_map knobs;
	uint32_t width = offered_width;
	uint32_t height = offered_height;
};

void PrintTo(const gst_case &c, std::ostream *os) { *os << c.name; }

class gstreamer : public ::testing::TestWithParam<gst_case> {};

// A consumer nobody here wrote must get packed frames, each one whole and
// in order, whatever pitch the driver uses.
TEST_P(gstreamer, pipewiresrc_receives_whole_frames_in_order)
{
	const auto &c = GetParam();
	const uint32_t width = c.width, height = c.height;
	const size_t frame_bytes = size_t(width) * height * 3 / 2;
	camera_service svc(c.knobs);
	std::string out = svc.dir + "/frames.nv12";
	int status = -1;
	run({"gst-launch-1.0", "-q", "pipewiresrc", "target-object=rkisp-camera", "num-buffers=12",
	     "!", "video/x-raw,format=NV12,width=" + std::to_string(width) + ",height=" + std::to_string(height),
	     "!", "filesink", "location=" + out},
	    &status);
	ASSERT_EQ(status, 0);
	// Made at that size by the camera, not scaled on the way.
	EXPECT_NE(svc.p.err().find("camera streaming " + std::to_string(width) + "x" + std::to_string(height) +
				   " NV12 from " + device),
		  std::string::npos)
		<< svc.p.err();
	auto bytes = read_bytes(out);
	ASSERT_EQ(bytes.size(), 12 * frame_bytes);
	int last = -1;
	for (size_t i = 0; i < 12; i++) {
		uint32_t seq_low = 0;
		ASSERT_TRUE(fakecam_check_packed(bytes.data() + i * frame_bytes, width, height, &seq_low))
			<< "frame " << i;
		// The picture carries its sequence modulo 256: each frame must
		// be a later one than the frame before (dropped ones may lie
		// between), never the same one again or an older one.
		if (last >= 0) {
			const int step = (int(seq_low & 0xff) - last + 256) % 256;
			EXPECT_TRUE(step >= 1 && step < 128)
				<< "frame " << i << ": sequence " << (seq_low & 0xff) << " after " << last;
		}
		last = int(seq_low & 0xff);
	}
	EXPECT_TRUE(wait_until([&] { return svc.camera_closed(); }));
}

INSTANTIATE_TEST_SUITE_P(pitch, gstreamer,
			 ::testing::Values(gst_case{"tight", {}},
					   gst_case{"padded_1344", {{"FAKECAM_STRIDE", "1344"}}},
					   // Each offered size a consumer may name.
					   gst_case{"size_640x480", {}, 640, 480},
					   gst_case{"size_1920x1080", {}, 1920, 1080}),
			 [](const auto &info) { return std::string(info.param.name); });

// What our consumer records of n frames from the service, each checked
// against the camera's picture.
std::vector<received_frame> receive(camera_service &svc, int n)
{
	const std::string out = svc.dir + "/received";
	process consumer;
	EXPECT_TRUE(consumer.spawn({CONSUMER_BIN, "--frames", std::to_string(n), "--check", "--out", out}));
	EXPECT_EQ(exit_code(consumer.wait()), 0) << consumer.err();
	return read_received(out);
}

// Timestamps and sequence numbers are what a consumer syncs and detects
// drops by: they must be the driver's own, frame by frame.
TEST(header, pts_and_seq_are_the_capture_values)
{
	camera_service svc;
	auto frames = receive(svc, 20);
	ASSERT_EQ(frames.size(), 20u);

	// The camera logs every frame it completed as seq:timestamp.
	ASSERT_TRUE(wait_until([&] { return svc.camera_closed(); }));
	std::map<uint64_t, int64_t> captured;
	std::istringstream log(svc.camera()["frame_log"]);
	std::string entry;
	while (std::getline(log, entry, ','))
		if (auto colon = entry.find(':'); colon != std::string::npos)
			captured[std::stoull(entry.substr(0, colon))] = std::stoll(entry.substr(colon + 1));
	for (const auto &f : frames) {
		EXPECT_EQ(f.whole, "1") << "seq " << f.seq;
		EXPECT_EQ(f.size, frame_bytes);
		EXPECT_EQ(f.stride, int32_t(width));
		ASSERT_TRUE(captured.count(f.seq)) << "seq " << f.seq << " never captured";
		EXPECT_EQ(f.pts, captured[f.seq]) << "seq " << f.seq;
		EXPECT_LE(f.pts, f.receipt);
	}
	for (size_t i = 1; i < frames.size(); i++)
		EXPECT_GT(frames[i].seq, frames[i - 1].seq);
}

// Frames the driver flags, or fills only in part, reach the consumer whole
// and in cadence but marked, in the header and the chunk; the frames
// around them are not.
TEST(header, flagged_and_short_frames_arrive_marked)
{
	camera_service svc(env_map{{"FAKECAM_ERROR_FRAMES", "3,7"}, {"FAKECAM_SHORT_FRAMES", "5"}});
	auto frames = receive(svc, 20);
	ASSERT_EQ(frames.size(), 20u);

	const std::set<uint64_t> bad = {3, 5, 7};
	size_t marked = 0;
	for (const auto &f : frames) {
		const bool want = bad.count(f.seq) != 0;
		marked += want;
		EXPECT_EQ(f.whole, "1") << "seq " << f.seq;
		EXPECT_EQ(f.size, frame_bytes) << "seq " << f.seq;
		EXPECT_EQ(f.header_flags, want ? SPA_META_HEADER_FLAG_CORRUPTED : 0u) << "seq " << f.seq;
		EXPECT_EQ(f.chunk_flags, want ? SPA_CHUNK_FLAG_CORRUPTED : SPA_CHUNK_FLAG_NONE)
			<< "seq " << f.seq;
	}
	// The marks must have been seen, not skipped over by dropped frames.
	EXPECT_GE(marked, 1u);
}

// The camera is held only while somebody consumes it, and a service that
// leaked a descriptor or a mapping per session would grow here.
TEST(lifecycle, device_open_only_while_consumed)
{
	camera_service svc;
	// Published but unused: the device was never opened.
	EXPECT_EQ(svc.camera_value("opens"), 0);

	// PipeWire's own buffers come and go with each link, so the counts move
	// a little between rounds; a leak per session grows past that.
	constexpr int rounds = 12, warmup = 3;
	int fds = 0, maps = 0;
	for (int i = 0; i < rounds; i++) {
		process consumer;
		ASSERT_TRUE(consumer.spawn({CONSUMER_BIN, "--frames", "1000", "--seconds", "60"}));
		ASSERT_TRUE(wait_until([&] { return svc.camera_streaming(); })) << "round " << i;
		consumer.signal_and_wait(SIGTERM);
		ASSERT_TRUE(wait_until([&] { return svc.camera_closed(); })) << "round " << i;
		if (i < warmup) {
			fds = std::max(fds, count_fds(svc.p.pid));
			maps = std::max(maps, count_maps(svc.p.pid));
		}

	}
	EXPECT_EQ(svc.camera_value("opens"), rounds);
	EXPECT_EQ(svc.camera_value("closes"), rounds);
	// PipeWire drops a stream's buffers shortly after the link goes: wait for
	// that to settle rather than catch it half-way.
	EXPECT_TRUE(wait_until([&] {
		return count_fds(svc.p.pid) <= fds && count_maps(svc.p.pid) <= maps;
	}, std::chrono::seconds(5))) << count_fds(svc.p.pid) << " descriptors (at most " << fds
				     << "), " << count_maps(svc.p.pid) << " mappings (at most " << maps << ")";
}

// WirePlumber suspends an idle node and clears its format; the next
// consumer renegotiates and must get whole frames again.
TEST(lifecycle, consumer_after_suspend_gets_frames)
{
	camera_service svc;
	{
		process first;
		ASSERT_TRUE(first.spawn({CONSUMER_BIN, "--frames", "5"}));
		ASSERT_EQ(exit_code(first.wait()), 0);
	}
	ASSERT_TRUE(wait_until(
		[&] {
			auto node = find_node(pw_dump(), "rkisp-camera", &device);
			return !node.is_null() && node["info"].value("state", "") == "suspended";
		},
		std::chrono::seconds(30)));
	std::string out = svc.dir + "/after";
	process second;
	ASSERT_TRUE(second.spawn({CONSUMER_BIN, "--frames", "10", "--check", "--out", out}));
	ASSERT_EQ(exit_code(second.wait()), 0) << second.err();
	auto frames = read_received(out);
	ASSERT_EQ(frames.size(), 10u);
	for (const auto &f : frames)
		EXPECT_EQ(f.whole, "1") << "seq " << f.seq;
}

} // namespace

int main(int argc, char **argv)
{
	::testing::InitGoogleTest(&argc, argv);
	::testing::AddGlobalTestEnvironment(new pipewire_environment);
	return RUN_ALL_TESTS();
}
