// What the simulated camera's units share; its users include fakecam.h only.
//
//   config.cpp     the FAKECAM_* knobs, ioctl names, the state file's text
//   device.cpp     open files, their poll state, mappings, the state file
//   queue.cpp      the videobuf2 queue: formats, buffers, ioctls, frames
//   interpose.cpp  the libc functions answered for the device path
#ifndef FAKECAM_INTERNAL_H
#define FAKECAM_INTERNAL_H

#include "fakecam.h"
#include "pattern.h"

#include <linux/videodev2.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

// Nothing in here is part of the library's interface: only the interposed
// libc names and the fakecam_* C functions are exported.
namespace fakecam __attribute__((visibility("hidden"))) {

constexpr uint32_t capture_type = V4L2_BUF_TYPE_VIDEO_CAPTURE_MPLANE;
constexpr unsigned max_planes = VIDEO_MAX_PLANES;
// The most buffers a queue holds, as videobuf2 allows (VB2_MAX_FRAME).
constexpr unsigned vb2_max_buffers = FAKECAM_MAX_BUFFERS;
constexpr uint32_t min_side = 16;
constexpr uint32_t max_side = FAKECAM_MAX_WIDTH;
constexpr uint32_t initial_width = 640, initial_height = 480;

// ------------------------------------------------------------ interpose.cpp

// The next definitions of the functions this library interposes.
struct libc_functions {
	int (*open)(const char *, int, ...);
	int (*open64)(const char *, int, ...);
	int (*openat)(int, const char *, int, ...);
	int (*openat64)(int, const char *, int, ...);
	int (*open_2)(const char *, int);
	int (*open64_2)(const char *, int);
	int (*openat_2)(int, const char *, int);
	int (*openat64_2)(int, const char *, int);
	int (*close)(int);
	int (*ioctl)(int, unsigned long, ...);
	void *(*mmap)(void *, size_t, int, int, int, off_t);
	void *(*mmap64)(void *, size_t, int, int, int, off64_t);
	int (*munmap)(void *, size_t);
	int (*dup)(int);
	int (*dup2)(int, int);
	int (*dup3)(int, int, int);
	int (*fcntl)(int, int, ...);
	int (*fcntl64)(int, int, ...);
	int (*stat)(const char *, struct stat *);
	int (*stat64)(const char *, struct stat64 *);
	int (*lstat)(const char *, struct stat *);
	int (*lstat64)(const char *, struct stat64 *);
	int (*fstat)(int, struct stat *);
	int (*fstat64)(int, struct stat64 *);
	int (*fstatat)(int, const char *, struct stat *, int);
	int (*fstatat64)(int, const char *, struct stat64 *, int);
	int (*statx)(int, const char *, int, unsigned, struct statx *);
};

const libc_functions &libc();

// Lock-free "might this be the device's" checks: the host's other threads
// call close/ioctl/mmap/munmap all the time and must not wait for the
// device lock.
bool maybe_ours(int fd);
void mark_ours(int fd, bool on);
void publish_mapped_range(uintptr_t lo, uintptr_t hi, size_t count);

size_t page_size();
size_t page_align(size_t n);

// --------------------------------------------------------------- config.cpp

struct fail_rule {
	int ioc;        // enum fakecam_ioc
	int err;        // errno to fail with
	unsigned nth;   // 1-based call to fail; 0: every call
};

constexpr unsigned max_fail_rules = 16;

// "NAME:ERRNO[:NTH][,...]" into rules; the rule count, or -1 if invalid.
int parse_fail_rules(const char *text, fail_rule *rules);
fakecam_config default_config();
bool valid_config(const fakecam_config &c);
int config_from_env(fakecam_config *c);

// enum fakecam_ioc of an ioctl request number (FAKECAM_IOC_OTHER if none).
unsigned ioctl_id(unsigned long request);
const char *ioctl_name(unsigned id);

std::string format_state(const fakecam_state &st, uint64_t writes);
// Replaces path with text the way package tools do: a temporary file in
// the same folder, then rename.
void write_state_file(const std::string &path, const std::string &text);

// --------------------------------------------------------------- device.cpp

// What poll() on every descriptor of the device must report.
enum class readiness : uint8_t { nothing, readable, error, gone };

// One open of the device. The application holds fds (the descriptor open()
// returned and its dups, all one socket); peer and sink are ours. readable:
// one datagram waits in the socket. error: the peer disconnected while its
// own queue held the socket's byte, which sets a pending socket error
// (POLLERR) without shutting the socket down, so it can be cleared again.
// A capture node is never writable: the socket's send buffer stays charged
// with a datagram parked in sink, whose queue nothing empties, so it never
// reports POLLOUT, not even while the peer's queue is purged.
struct open_file {
	std::vector<int> fds;
	int peer = -1;
	int sink = -1;
	sockaddr_un addr{};
	socklen_t addr_len = 0;
	bool has_byte = false;
	bool err_set = false;
	bool gone = false;
	unsigned eintr_streak = 0;
	uint64_t id = 0;
	int fd() const { return fds.front(); }
};

enum class buffer_state : uint8_t { dequeued, queued, active, done };

struct buffer {
	buffer_state state = buffer_state::dequeued;
	uint32_t sequence = 0;
	uint32_t bytesused = 0;
	bool error = false; // completed with V4L2_BUF_FLAG_ERROR
	timeval timestamp{};
	timeval queued_timestamp{};
	unsigned maps = 0; // live mappings of its planes
	size_t offset[max_planes]{};
};

struct frame_format {
	uint32_t width = initial_width, height = initial_height, bytesperline = initial_width, planes = 1;
	uint32_t pixelformat = V4L2_PIX_FMT_NV12;
	uint32_t colorspace = V4L2_COLORSPACE_REC709, ycbcr_enc = 0, quantization = 0;
	uint32_t length[max_planes]{};
};

// Fixed-size FIFO of buffer indices: no allocation on the per-frame path.
struct index_fifo {
	uint8_t v[vb2_max_buffers]{};
	unsigned head = 0, n = 0;
	void clear() { head = n = 0; }
	void push(unsigned x)
	{
		v[(head + n) % vb2_max_buffers] = static_cast<uint8_t>(x);
		++n;
	}
	unsigned pop()
	{
		unsigned x = v[head];
		head = (head + 1) % vb2_max_buffers;
		--n;
		return x;
	}
};

struct mapping {
	uintptr_t start, end;
	uint64_t generation; // the allocation it came from
	unsigned buffer;
};

using steady_clock = std::chrono::steady_clock;
using device_lock = std::unique_lock<std::mutex>;

// The one simulated device. Everything below `mutex` is guarded by it.
struct camera_device {
	std::mutex mutex;
	std::condition_variable producer_wake, dqbuf_wake, fill_done;
	fakecam_config config{};
	fail_rule rules[max_fail_rules]{};
	int n_rules = 0;
	uint64_t fail_calls[FAKECAM_IOC_COUNT]{};
	std::vector<std::shared_ptr<open_file>> files;
	uint64_t next_file_id = 1;
	std::vector<std::unique_ptr<char[]>> paths; // every published path stays valid
	std::atomic<const char *> path{nullptr};    // the newest, read without the lock

	frame_format format;           // what S_FMT set
	uint64_t owner = 0;            // id of the open file whose REQBUFS allocated
	unsigned n_buffers = 0;
	buffer buffers[vb2_max_buffers];
	frame_format allocated_format; // the format the buffers were sized for
	uint64_t generation = 0;
	int memfd = -1;
	uint8_t *view = nullptr;       // the whole memfd, for filling
	size_t view_len = 0;
	index_fifo queued, done;
	bool streaming = false, error = false, vanished = false;
	bool waiting_for_buffers = true, filling = false;
	uint32_t sequence = 0, last_sequence = 0;
	uint64_t frames = 0, frames_since_streamon = 0, dropped = 0;
	steady_clock::time_point streamon_time{};
	uint64_t periods = 0;
	timeval last_timestamp{};

	std::vector<mapping> mappings;

	fakecam_frame frame_log[FAKECAM_FRAME_LOG]{};
	unsigned frame_log_next = 0, frame_log_len = 0;

	uint64_t opens = 0, closes = 0, dqbuf_after_fault = 0;
	uint64_t ioctl_count[FAKECAM_IOC_COUNT]{};
	uint8_t ioctl_seq[FAKECAM_SEQ_ENTRIES]{};
	unsigned ioctl_seq_len = 0;
	bool dirty = false; // counters changed since the last state file write

	std::mutex state_file_mutex; // taken before mutex, never after
	uint64_t writes = 0;
	steady_clock::time_point last_write{};

	std::thread producer;
	bool producer_started = false;
	bool stop = false;
};

camera_device &device();
const char *device_path();
// The device's inode as stat() reports it for the path and fstat() for a
// descriptor.
void device_stat(struct stat *st);

// Each returns -errno (or MAP_FAILED with *err) and sets *handled to false
// when fd is not a descriptor of the device.
int device_open(int flags);
int device_close(int fd, bool *handled);
int device_ioctl(int fd, unsigned long request, void *arg, bool *handled);
bool device_owns_descriptor(int fd);
void *device_mmap(int fd, void *addr, size_t len, int prot, int flags, off64_t off, int *err, bool *handled);
int device_munmap(void *addr, size_t len);
// Runs make() (a dup, dup2, dup3 or fcntl(F_DUPFD)) under the device lock and
// makes its result a descriptor of whatever open file from refers to;
// to, if it was a descriptor of the device, stops being one.
int device_dup(int from, int to, int (*make)(int from, int to, int flags), int flags);
int device_configure(const fakecam_config &c);
void device_snapshot(fakecam_state *st);

readiness device_readiness(const camera_device &d);
void update_poll(camera_device &d);
void apply_readiness(open_file &f, readiness r);
void recount_mappings(camera_device &d);
void flush_state(camera_device &d, bool only_if_dirty = false);

// ---------------------------------------------------------------- queue.cpp

void reset_queue(camera_device &d);
frame_format negotiate(const camera_device &d, uint32_t width, uint32_t height);
int queue_ioctl(camera_device &d, open_file &f, unsigned long request, void *arg, device_lock &lk, bool *life);
// STREAMOFF's work, also done when the owner goes away.
void cancel_streaming(camera_device &d, device_lock &lk);
void free_queue(camera_device &d, device_lock &lk);
void ensure_producer(camera_device &d);
void stop_producer(camera_device &d);
unsigned produce(camera_device &d, unsigned n);

} // namespace fakecam

#endif
