/*
 * fakecam: a simulated V4L2 multi-planar capture device, in user space.
 *
 * A test double for the service. It behaves like a kernel capture driver
 * built on videobuf2 (MMAP streaming, NV12) so that mistakes in the service's
 * V4L2 handling show up in tests instead of on a board. It works by symbol
 * interposition: open/open64/openat/openat64/__open_2/__open64_2/__openat_2/
 * __openat64_2 and stat/stat64/lstat/lstat64/fstatat/fstatat64/statx of
 * ONE path (exact string; for the *at forms a relative path counts only
 * with AT_FDCWD), and close/ioctl/mmap/mmap64/munmap/fstat/fstat64/dup/
 * dup2/dup3/fcntl(F_DUPFD, F_DUPFD_CLOEXEC) on what that open
 * returned, are answered here; everything else goes straight to libc.
 * access/fopen of the path are NOT intercepted, nor close_range/closefrom.
 *
 * The path and its descriptors stat as a character device like the node
 * udev makes: S_IFCHR|0660, owner the process's uid and gid, st_rdev
 * FAKECAM_RDEV_MAJOR:FAKECAM_RDEV_MINOR, the same inode for both.
 * A dup (dup/dup2/dup3/F_DUPFD) refers to the same open file as the
 * descriptor it copies, as in the kernel: it owns the same queue, and the
 * open file (with its queue, if it owns one) is released only when its last
 * descriptor is closed. dup2/dup3 onto a descriptor of the device closes
 * that one first.
 *
 * Two ways to use it:
 *   - LD_PRELOAD=libfakecam.so ./tovrend   configured by the FAKECAM_*
 *     environment variables below, read once when the library loads;
 *   - linked into a test binary (before libc, which the linker does by
 *     default), configured with fakecam_configure() below.
 *
 * The descriptor
 *   open() returns a real descriptor (one end of an AF_UNIX datagram socket
 *   pair) that poll/epoll can watch. Its poll state follows vb2 and the
 *   V4L2 core for a capture node without V4L2_CAP_READWRITE (no read()
 *   emulation that a POLLIN poll before REQBUFS would start):
 *     streaming, >= 1 frame done (awaiting DQBUF)  POLLIN
 *     streaming, nothing done                       nothing
 *     not streaming (also right after open), or     POLLERR
 *     streaming but no QBUF since REQBUFS/STREAMOFF,
 *     or the streaming error of FAKECAM_EIO_AFTER
 *     device unplugged (FAKECAM_VANISH_AFTER)       POLLERR|POLLHUP|POLLPRI,
 *                                                    plus POLLIN|POLLRDHUP
 *   and never POLLOUT. Where a socket cannot answer as the kernel does:
 *     - unplugged, it also reports POLLIN (and POLLRDHUP if asked): a
 *       datagram socket reports POLLHUP only when shut down both ways, and
 *       one shut for reading polls readable. Test ERR/HUP before IN.
 *     - POLLERR is reported to every poll, whatever events it asks; vb2
 *       reports it only to a poll that asks for POLLIN (one that asks for
 *       nothing or only POLLPRI gets 0 while not streaming). Unplugged, the
 *       kernel too reports POLLERR|POLLHUP to every poll.
 *   So, as on real hardware, an fd watched for POLLIN before STREAMON or
 *   after STREAMOFF reports POLLERR continuously (level-triggered loops
 *   spin). The library keeps two more sockets of its own per open file.
 *   Do not read/recv/getsockopt(SO_ERROR) on it: that disturbs the state.
 *   O_NONBLOCK (at open or later via fcntl) makes DQBUF return EAGAIN when
 *   nothing is done; without it DQBUF waits.
 *
 * Device behaviour (vb2 rules)
 *   Type VIDEO_CAPTURE_MPLANE and memory MMAP only (others EINVAL). Ioctls:
 *   QUERYCAP (driver "fakecam"; capabilities = VIDEO_CAPTURE_MPLANE|
 *   STREAMING|EXT_PIX_FORMAT|DEVICE_CAPS, device_caps without DEVICE_CAPS),
 *   ENUM_FMT (NV12 only), ENUM_FRAMESIZES (NV12, index 0: STEPWISE
 *   16..FAKECAM_MAX_WIDTH by 2 in both dimensions; a dimension forced by a
 *   knob has min = max; DISCRETE when both are forced), G_PARM/S_PARM
 *   (paced only: capability TIMEPERFRAME, timeperframe 1/FAKECAM_FPS
 *   whatever S_PARM asks; ENOTTY when unpaced or manual), G_FMT/S_FMT/
 *   TRY_FMT, REQBUFS, QUERYBUF, QBUF, DQBUF, STREAMON, STREAMOFF; anything
 *   else ENOTTY, as a driver without inputs, controls, selection, events,
 *   frame intervals, EXPBUF or CREATE_BUFS answers. A known ioctl with a
 *   NULL argument: EFAULT.
 *   S_FMT: NV12, size clamped to 16..FAKECAM_MAX_WIDTH (4096, pattern.h)
 *   and rounded down to even (a forced one too), bytesperline =
 *   max(stride knob, width), sizeimage = bytesperline*height*3/2 in plane
 *   0, field NONE, flags 0, colorspace REC709 with ycbcr_enc,
 *   quantization and xfer_func DEFAULT (0), as vivid answers, whatever the
 *   application asked (the same from G_FMT and TRY_FMT). With
 *   FAKECAM_PLANES=P>1 planes
 *   1..P-1 are one-page auxiliary planes (bytesused 0) and plane 0 still
 *   holds the whole NV12 image. Initial format 640x480.
 *   S_FMT while buffers exist: EBUSY. REQBUFS: EBUSY while streaming;
 *   otherwise it frees the buffers there are, mapped or not, and with
 *   count 0 stops there; else grants min(count, 32) (or FAKECAM_BUFFERS).
 *   Mapped buffers it frees are orphaned, as vb2 does: their mappings stay
 *   valid (and counted in live_mappings/mapped_bytes) until munmap, and
 *   S_FMT is allowed again at once. capabilities = SUPPORTS_MMAP|
 *   SUPPORTS_ORPHANED_BUFS. QUERYBUF/QBUF/DQBUF: m.planes non-NULL and
 *   num_planes <= length <= 8 (EINVAL), index < count (EINVAL); QBUF of a
 *   buffer not dequeued: EINVAL; QBUF while in the error state: EIO.
 *   DQBUF when not streaming: EINVAL. DQBUF flags: MAPPED if mapped
 *   + TIMESTAMP_MONOTONIC|TSTAMP_SRC_EOF (or TIMESTAMP_COPY) + ERROR for a
 *   frame of FAKECAM_ERROR_FRAMES; never DONE or QUEUED, as the V4L2 core
 *   clears DONE on DQBUF (a mapped buffer: 0x2001). QUERYBUF flags: QUEUED
 *   while queued or being filled, DONE (+ERROR) while done and waiting for
 *   DQBUF, neither (and no ERROR) once dequeued, + MAPPED and the timestamp
 *   flags. DQBUF: field NONE, sequence,
 *   planes[0].bytesused = sizeimage, CLOCK_MONOTONIC timestamp taken when
 *   the frame completes (strictly increasing), so never later than the
 *   DQBUF that returns it, as an ISP that stamps its end-of-frame interrupt.
 *   vivid differs: it stamps the nominal end of the frame's period, which
 *   can be later than the moment of DQBUF (by up to about 20 ms at 30 fps);
 *   this camera does not produce such stamps. STREAMON without buffers:
 *   EINVAL.
 *   STREAMOFF returns all buffers to the application, allowed when idle.
 *   Several opens are allowed; the one whose REQBUFS allocated owns the
 *   queue, others get EBUSY for REQBUFS/QBUF/DQBUF/STREAMON/STREAMOFF
 *   (QUERYBUF and mmap are allowed). Closing the owner stops streaming and
 *   frees the queue; mappings stay valid until munmap.
 *   mmap(NULL, len, PROT_READ[|PROT_WRITE], MAP_SHARED, fd, mem_offset):
 *   needs MAP_SHARED, PROT_READ, an offset equal to a plane's mem_offset and
 *   page_align(len) <= page_align(plane length), else EINVAL; the pages are
 *   a memfd ("memfd:fakecam-buffers" in /proc/self/maps).
 *   Frames (pattern.h): paced (FAKECAM_FPS > 0): each period the oldest
 *   queued buffer is filled; sequence grows by one per period, so a period
 *   with no queued buffer is a gap in sequence (counted as dropped).
 *   Unpaced (FAKECAM_FPS=0): a queued buffer is filled at once, sequence +1
 *   per frame. Manual (C API only): frames only from fakecam_produce().
 *   Sequence restarts at 0 on STREAMON.
 *   Frames are completed by the library's own thread, named
 *   FAKECAM_THREAD_NAME ("fakecam-frames"), started at the first open; with
 *   FAKECAM_STATE it also writes the state file.
 *
 * Environment knobs (read at load; invalid values are reported on stderr
 * and ignored):
 *   FAKECAM_PATH=/dev/video-sim0   device path
 *   FAKECAM_FPS=30                 frame rate; 0 = unpaced
 *   FAKECAM_BUFFERS=N              count REQBUFS grants, whatever is asked
 *   FAKECAM_WIDTH=W FAKECAM_HEIGHT=H   size S_FMT returns, whatever is asked
 *   FAKECAM_PLANES=P               num_planes reported (1..8, default 1)
 *   FAKECAM_COLOR=CS,ENC,Q         the colour the formats report (V4L2's
 *                                  colorspace, ycbcr_enc and quantization
 *                                  numbers; default 3,0,0: REC709 with the
 *                                  rest DEFAULT, as vivid)
 *   FAKECAM_CSC=1                  NV12 is listed with CSC_YCBCR_ENC and
 *                                  CSC_QUANTIZATION, and S_FMT/TRY_FMT with
 *                                  SET_CSC take the encoding and range asked
 *   FAKECAM_IO_MC=1                the node says V4L2_CAP_IO_MC, as a mainline
 *                                  ISP's does; no media device lists it
 *   FAKECAM_PATTERN=ramp           a still grey ramp (pattern.h) instead of
 *                                  the moving bands, its bytes in the range
 *                                  the format reports (after SET_CSC too)
 *   FAKECAM_PIXELFORMAT=ABCD       pixel format S_FMT, TRY_FMT and G_FMT
 *                                  report (four characters), as a node
 *                                  that cannot give NV12 answers; the
 *                                  picture stays NV12
 *   FAKECAM_STRIDE=S               bytesperline = max(S, width); padding
 *                                  bytes are 0xA5
 *   FAKECAM_TS_COPY=1              TIMESTAMP_COPY: timestamp = the one
 *                                  passed to QBUF
 *   FAKECAM_FAIL=NAME:ERRNO[:NTH][,NAME:ERRNO[:NTH]...]
 *                                  ioctl NAME (S_FMT, REQBUFS, QBUF, ... as
 *                                  in VIDIOC_NAME) fails with ERRNO (EIO,
 *                                  EBUSY, ... or a number) on its NTH call
 *                                  (1-based, counted since load/configure,
 *                                  not counting calls refused with EINTR),
 *                                  or on every call without NTH
 *   FAKECAM_EINTR=N                each ioctl on the device fails N times in
 *                                  a row with EINTR before it is carried out
 *   FAKECAM_MMAP_FAIL_AT=I         mmap of buffer index I fails with ENOMEM
 *   FAKECAM_STRAY_INDEX=I          DQBUF reports index I, whatever buffer
 *                                  it dequeued (a driver bug): that buffer
 *                                  is lost to the application
 *   FAKECAM_OPEN_ERRNO=ERRNO       every open of the path fails with ERRNO
 *                                  (EACCES, ... or a number), as a node the
 *                                  user may not open
 *   FAKECAM_VANISH_AFTER=N         after N frames since STREAMON the device
 *                                  is unplugged: POLLERR|POLLHUP|POLLPRI,
 *                                  every ioctl (also DQBUF) ENODEV, mmap
 *                                  ENODEV, open ENODEV as the kernel's for
 *                                  a node not yet removed (the path still
 *                                  stats as before; on a board udev removes
 *                                  it soon after, and then open gives
 *                                  ENOENT); close works, mappings stay
 *   FAKECAM_EIO_AFTER=N            after N frames since STREAMON a fatal
 *                                  streaming error: POLLERR, DQBUF and QBUF
 *                                  EIO; STREAMOFF clears it (vb2)
 *   FAKECAM_ERROR_FRAMES=S[,S...]  frames of these sequences (below 64)
 *                                  come back with V4L2_BUF_FLAG_ERROR; the
 *                                  picture is whole all the same
 *   FAKECAM_SHORT_FRAMES=S[,S...]  frames of these sequences report half
 *                                  the image in planes[0].bytesused
 *   FAKECAM_DROP_FIRST=N           paced only: the first N periods after
 *                                  STREAMON complete nothing (the sequence
 *                                  moves on and they count as dropped), as
 *                                  a driver that drops every buffer until
 *                                  its sensor runs
 *   FAKECAM_FAIL_FILE=FILE         once FILE exists, the next completed
 *                                  frame ends in the fatal streaming error
 *                                  of FAKECAM_EIO_AFTER (a test's way to
 *                                  break the camera at a moment it chooses)
 *   FAKECAM_STATE=FILE             write the state below to FILE
 *
 * State file (FAKECAM_STATE): "key=value" lines, replaced atomically
 * (FILE.<pid>.tmp + rename) on open, close, mmap, munmap, REQBUFS,
 * STREAMON, STREAMOFF, vanish and error onset, and by the library's own
 * thread at most every 100 ms while other counters change. Keys:
 *   pid writes open_fds live_mappings mapped_bytes buffers queued done
 *   streaming vanished error frames frames_since_streamon dropped
 *   last_sequence opens closes dqbuf_after_fault width height bytesperline
 *   num_planes ioctl_seq_len ioctl_seq ioctl.<NAME> (one per name of
 *   fakecam_ioctl_name(), e.g. ioctl.DQBUF=123) frame_log (the last 256
 *   completed frames as sequence:timestamp_ns, comma-separated)
 * with the meanings of the fakecam_state fields below (booleans 0/1,
 * ioctl_seq comma-separated).
 */
#ifndef FAKECAM_H
#define FAKECAM_H

#include <stdint.h>
#ifndef __cplusplus
#include <stdbool.h>
#endif

#ifdef __cplusplus
extern "C" {
#endif

#define FAKECAM_DEFAULT_PATH "/dev/video-sim0"
#define FAKECAM_THREAD_NAME "fakecam-frames"
#define FAKECAM_RDEV_MAJOR 81  /* video4linux */
#define FAKECAM_RDEV_MINOR 250 /* high, so unlikely to be a real /dev/videoN */
#define FAKECAM_MAX_BUFFERS 32
#define FAKECAM_SEQ_ENTRIES 256
#define FAKECAM_SEQ_CHARS (FAKECAM_SEQ_ENTRIES * 20 + 1)

/* Ioctls told apart in the counters and the sequence log. */
enum fakecam_ioc {
	FAKECAM_IOC_QUERYCAP,
	FAKECAM_IOC_ENUM_FMT,
	FAKECAM_IOC_G_FMT,
	FAKECAM_IOC_S_FMT,
	FAKECAM_IOC_TRY_FMT,
	FAKECAM_IOC_REQBUFS,
	FAKECAM_IOC_QUERYBUF,
	FAKECAM_IOC_QBUF,
	FAKECAM_IOC_DQBUF,
	FAKECAM_IOC_STREAMON,
	FAKECAM_IOC_STREAMOFF,
	FAKECAM_IOC_EXPBUF,
	FAKECAM_IOC_CREATE_BUFS,
	FAKECAM_IOC_PREPARE_BUF,
	FAKECAM_IOC_G_PARM,
	FAKECAM_IOC_S_PARM,
	FAKECAM_IOC_ENUM_FRAMESIZES,
	FAKECAM_IOC_ENUM_FRAMEINTERVALS,
	FAKECAM_IOC_G_SELECTION,
	FAKECAM_IOC_S_SELECTION,
	FAKECAM_IOC_ENUMINPUT,
	FAKECAM_IOC_G_INPUT,
	FAKECAM_IOC_S_INPUT,
	FAKECAM_IOC_QUERYCTRL,
	FAKECAM_IOC_QUERY_EXT_CTRL,
	FAKECAM_IOC_G_CTRL,
	FAKECAM_IOC_S_CTRL,
	FAKECAM_IOC_G_EXT_CTRLS,
	FAKECAM_IOC_S_EXT_CTRLS,
	FAKECAM_IOC_SUBSCRIBE_EVENT,
	FAKECAM_IOC_UNSUBSCRIBE_EVENT,
	FAKECAM_IOC_DQEVENT,
	FAKECAM_IOC_OTHER, /* any other request number */
	FAKECAM_IOC_COUNT
};

/* One completed frame as DQBUF reports it: what a consumer downstream of
 * the service should see in its buffer header. */
#define FAKECAM_FRAME_LOG 256
typedef struct fakecam_frame {
	unsigned sequence;
	long long timestamp_ns; /* the DQBUF timestamp, in nanoseconds */
} fakecam_frame;

typedef struct fakecam_config {
	char path[256];        /* device path */
	unsigned fps;          /* frames per second; 0 = unpaced */
	bool manual;           /* frames only from fakecam_produce() */
	unsigned buffers;      /* 1..32 granted by REQBUFS; 0 = what is asked */
	unsigned width;        /* forced S_FMT width; 0 = what is asked */
	unsigned height;       /* forced S_FMT height; 0 = what is asked */
	unsigned planes;       /* num_planes, 1..8 */
	uint32_t pixelformat;  /* reported pixel format; 0 = NV12 */
	uint32_t colorspace, ycbcr_enc, quantization; /* the camera's colour (V4L2_* values) */
	bool csc;              /* NV12 flags CSC_YCBCR_ENC|CSC_QUANTIZATION and S_FMT takes SET_CSC */
	bool io_mc;            /* V4L2_CAP_IO_MC: set up through a media device */
	bool ramp;             /* frames are the grey ramp, not the moving bands */
	unsigned stride;       /* minimum bytesperline; 0 = width */
	bool ts_copy;          /* V4L2_BUF_FLAG_TIMESTAMP_COPY */
	char fail[256];        /* FAKECAM_FAIL syntax; "" = none */
	unsigned eintr;        /* EINTRs before each ioctl */
	int mmap_fail_at;      /* buffer index whose mmap fails; -1 = none */
	int stray_index;       /* DQBUF reports this index instead of the real one; -1 = none */
	int open_errno;        /* errno every open fails with; 0 = none */
	unsigned vanish_after; /* frames after STREAMON; 0 = never */
	unsigned eio_after;    /* frames after STREAMON; 0 = never */
	unsigned long long error_frames; /* bit S: the frame of sequence S (< 64) has V4L2_BUF_FLAG_ERROR */
	unsigned long long short_frames; /* bit S: its plane's bytesused is half the image */
	unsigned drop_first;   /* paced: the first N periods after STREAMON fill nothing */
	char state_file[256];  /* "" = none */
	char fail_file[256];   /* once this file exists, a fatal streaming error; "" = none */
} fakecam_config;

typedef struct fakecam_state {
	unsigned open_fds;            /* descriptors of the device open now, dups included */
	unsigned live_mappings;       /* buffer mmaps not yet munmapped (also of freed queues) */
	unsigned long long mapped_bytes; /* their total length (page-rounded) */
	unsigned buffers;             /* buffers allocated in the driver */
	unsigned queued;              /* queued, waiting to be filled */
	unsigned done;                /* filled, waiting for DQBUF */
	bool streaming;
	bool vanished;                /* unplugged (FAKECAM_VANISH_AFTER) */
	bool error;                   /* streaming error (FAKECAM_EIO_AFTER) */
	unsigned long long frames;    /* frames completed since load/configure */
	unsigned long long frames_since_streamon;
	unsigned long long dropped;   /* paced periods without a queued buffer */
	unsigned last_sequence;       /* sequence of the last completed frame */
	unsigned long long opens;     /* successful opens since load/configure */
	unsigned long long closes;    /* open files released (their last descriptor closed) */
	unsigned long long dqbuf_after_fault; /* DQBUF calls while vanished or in error */
	unsigned width, height, bytesperline, num_planes; /* current format */
	unsigned colorspace, ycbcr_enc, quantization;     /* its colour */
	unsigned ioctl_seq_len;       /* entries in ioctl_seq (<= 256) */
	char ioctl_seq[FAKECAM_SEQ_CHARS]; /* names of the first 256 ioctls since the last open, comma-separated */
	unsigned long long ioctl_count[FAKECAM_IOC_COUNT]; /* calls per name since load/configure, EINTR-refused ones included */
	unsigned frame_log_len;       /* entries in frame_log */
	fakecam_frame frame_log[FAKECAM_FRAME_LOG]; /* the last completed frames, oldest first */
} fakecam_state;

/* Defaults: FAKECAM_DEFAULT_PATH, 30 fps, 1 plane, nothing injected. */
fakecam_config fakecam_default_config(void);

/* Defaults overridden by the FAKECAM_* environment variables as they are
 * now. Returns 0, or -EINVAL if some variable was invalid (it is ignored,
 * the others still apply). */
int fakecam_config_from_env(fakecam_config *cfg);

/* Replaces the configuration and resets every counter, the format, the
 * vanished/error states and the mapping bookkeeping. Returns 0, -EBUSY while
 * a descriptor of the device is open, -EINVAL for an invalid config. */
int fakecam_configure(const fakecam_config *cfg);

/* Completes up to n frames now, in the caller's thread, into queued buffers
 * (only while streaming and not failed). Returns how many completed. */
unsigned fakecam_produce(unsigned n);

void fakecam_get_state(fakecam_state *st);

/* "QUERYCAP", "DQBUF", ... for an enum fakecam_ioc value; NULL if out of range. */
const char *fakecam_ioctl_name(unsigned id);

#ifdef __cplusplus
}

#include <fstream>
#include <map>
#include <string>

/* The state file (FAKECAM_STATE) as key -> value; empty if it cannot be
 * read. The writer replaces it atomically, so one read sees one state. */
inline std::map<std::string, std::string> fakecam_read_state_file(const std::string &path)
{
	std::map<std::string, std::string> state;
	std::ifstream in(path);
	std::string line;
	while (std::getline(in, line)) {
		auto eq = line.find('=');
		if (eq != std::string::npos)
			state[line.substr(0, eq)] = line.substr(eq + 1);
	}
	return state;
}
#endif

#endif
