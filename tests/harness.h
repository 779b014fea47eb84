// Test harness: a private PipeWire + WirePlumber per test binary, the
// service as a child process, and what a user would look at (pw-dump,
// /proc, the simulated camera's state file).
#pragma once

#include <sys/types.h>

#include <cstdint>

#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace harness {

using env_map = std::map<std::string, std::string>;

// Paths baked in by the build.
std::string service_binary();
std::string fakecam_library();
std::string pw_private_script();

// A fresh private folder under the system's temporary folder.
std::string make_temp_dir(const std::string &tag);
void write_file(const std::string &path, const std::string &content);
std::string read_file(const std::string &path);

// Polls pred until it holds or the bound passes; the bound only keeps a
// broken run from hanging, it is never what a test asserts.
bool wait_until(const std::function<bool()> &pred,
		std::chrono::milliseconds bound = std::chrono::seconds(20));

// Starts the private daemons and points this process (and so every child)
// at them. Register once per binary with
// ::testing::AddGlobalTestEnvironment(new harness::pipewire_environment).
struct daemon {
	std::string dir;
	bool start();
	void stop();
	pid_t pipewire_pid() const;
};
daemon &private_daemon();

struct pipewire_environment : ::testing::Environment {
	void SetUp() override { ASSERT_TRUE(private_daemon().start()); }
	void TearDown() override { private_daemon().stop(); }
};

// A child process with its standard output and error in files. It owns
// the child (killed and reaped on destruction) and its files, so it can be
// moved but never copied: a copy would kill the child twice.
struct process {
	pid_t pid = -1;
	std::string out_path;
	std::string err_path;
	int status = -1;

	process() = default;
	process(const process &) = delete;
	process &operator=(const process &) = delete;
	process(process &&other) noexcept
		: pid(std::exchange(other.pid, -1)), out_path(std::move(other.out_path)),
		  err_path(std::move(other.err_path)), status(other.status)
	{
		other.out_path.clear();
		other.err_path.clear();
	}
	process &operator=(process &&other) noexcept
	{
		if (this != &other) {
			reset();
			pid = std::exchange(other.pid, -1);
			out_path = std::exchange(other.out_path, {});
			err_path = std::exchange(other.err_path, {});
			status = other.status;
		}
		return *this;
	}

	bool spawn(const std::vector<std::string> &argv, const env_map &env = {},
		   const std::vector<std::string> &unset = {});
	bool running();
	// Waits for the end (bounded); returns the wait status, or -1.
	int wait(std::chrono::milliseconds bound = std::chrono::seconds(20));
	int signal_and_wait(int sig);
	std::string out() const;
	std::string err() const;
	// Kills and reaps the child, removes its files.
	void reset();
	~process() { reset(); }
};

// Runs a command to its end and returns its standard output.
std::string run(const std::vector<std::string> &argv, int *status = nullptr);

// pw-dump, parsed.
nlohmann::json pw_dump();
// The first object of type Node whose node.name is name (and, when given,
// whose object.path is path), or null.
nlohmann::json find_node(const nlohmann::json &dump, const std::string &name,
			 const std::string *path = nullptr);
// Waits until such a node is in the registry; returns it or null.
nlohmann::json wait_for_node(const std::string &name, const std::string *path = nullptr);
// How many objects of type Node carry this node.name.
int count_nodes(const nlohmann::json &dump, const std::string &name);

// Descriptors and memory mappings of a process, from /proc. Only mappings
// of files count (buffers are memfds, libraries files): a new malloc arena
// of some thread is anonymous and no leak, and resident memory covers that.
int count_fds(pid_t pid);
int count_maps(pid_t pid);
long rss_kib(pid_t pid);

// key=value lines, as the simulated camera writes its state.
std::map<std::string, std::string> read_kv(const std::string &path);

// One line of the test consumer's --out file: what it saw of one frame.
struct received_frame {
	uint64_t seq;        // the header's sequence
	int64_t pts;         // the header's timestamp, -1 without a header
	int64_t receipt;     // when the consumer got it, monotonic
	uint32_t size;       // the chunk's
	int32_t stride;
	std::string whole;   // "1"/"0": matched the camera's picture, "-": not checked
	uint32_t header_flags;
	int32_t chunk_flags;
};
std::vector<received_frame> read_received(const std::string &path);

// A child's exit status, or -1 when it did not exit by itself.
int exit_code(int status);
// Whether this process may make a private mount namespace (root only).
bool can_unshare();

} // namespace harness
