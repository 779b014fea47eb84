// The videobuf2 queue behind the simulated camera: formats, buffers, the
// ioctls that move them, and the thread that completes frames.
#include "fakecam_internal.h"

#include <fcntl.h>
#include <linux/version.h>
#include <pthread.h>
#include <sys/mman.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

namespace fakecam {
namespace {

timeval monotonic_now()
{
	timespec ts;
	clock_gettime(CLOCK_MONOTONIC, &ts);
	timeval tv;
	tv.tv_sec = ts.tv_sec;
	tv.tv_usec = ts.tv_nsec / 1000;
	return tv;
}

bool not_after(const timeval &a, const timeval &b)
{
	return a.tv_sec < b.tv_sec || (a.tv_sec == b.tv_sec && a.tv_usec <= b.tv_usec);
}

void fill_format(v4l2_format *f, const frame_format &x)
{
	memset(&f->fmt, 0, sizeof f->fmt);
	v4l2_pix_format_mplane &m = f->fmt.pix_mp;
	m.width = x.width;
	m.height = x.height;
	m.pixelformat = x.pixelformat;
	m.field = V4L2_FIELD_NONE;
	// The colour as the camera makes it (by default as vivid reports it:
	// REC709, the rest DEFAULT, implied by the colorspace), or as SET_CSC
	// asked where the camera converts.
	m.colorspace = x.colorspace;
	m.num_planes = static_cast<uint8_t>(x.planes);
	m.plane_fmt[0].bytesperline = x.bytesperline;
	m.plane_fmt[0].sizeimage = x.length[0];
	for (unsigned p = 1; p < x.planes; p++) {
		m.plane_fmt[p].bytesperline = 0;
		m.plane_fmt[p].sizeimage = x.length[p];
	}
	m.ycbcr_enc = x.ycbcr_enc;
	m.quantization = x.quantization;
	m.xfer_func = V4L2_XFER_FUNC_DEFAULT;
}

// The range the format says its YCbCr is in, DEFAULT read as V4L2 defines
// it for a YCbCr format.
bool limited_range(const frame_format &x)
{
	const uint32_t q = x.quantization != V4L2_QUANTIZATION_DEFAULT
				   ? x.quantization
				   : uint32_t(V4L2_MAP_QUANTIZATION_DEFAULT(false, x.colorspace, x.ycbcr_enc));
	return q == V4L2_QUANTIZATION_LIM_RANGE;
}

int alloc_queue(camera_device &d, unsigned n)
{
	size_t off = 0;
	for (unsigned i = 0; i < n; i++)
		for (unsigned p = 0; p < d.format.planes; p++) {
			d.buffers[i].offset[p] = off;
			off += page_align(d.format.length[p]);
		}
	int fd = memfd_create("fakecam-buffers", MFD_CLOEXEC);
	if (fd < 0)
		return -errno;
	if (ftruncate(fd, static_cast<off_t>(off)) != 0) {
		int e = errno;
		libc().close(fd);
		return -e;
	}
	void *v = libc().mmap(nullptr, off, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
	if (v == MAP_FAILED) {
		libc().close(fd);
		return -ENOMEM;
	}
	d.memfd = fd;
	d.view = static_cast<uint8_t *>(v);
	d.view_len = off;
	d.n_buffers = n;
	d.allocated_format = d.format;
	++d.generation;
	for (unsigned i = 0; i < n; i++) {
		buffer &b = d.buffers[i];
		b.state = buffer_state::dequeued;
		b.sequence = b.bytesused = 0;
		b.timestamp = b.queued_timestamp = timeval{};
		b.maps = 0;
	}
	d.queued.clear();
	d.done.clear();
	return 0;
}

uint32_t timestamp_flags(const camera_device &d)
{
	return d.config.ts_copy ? V4L2_BUF_FLAG_TIMESTAMP_COPY
				: V4L2_BUF_FLAG_TIMESTAMP_MONOTONIC | V4L2_BUF_FLAG_TSTAMP_SRC_EOF;
}

void fill_v4l2_buffer(const camera_device &d, v4l2_buffer *b, unsigned index)
{
	const buffer &x = d.buffers[index];
	v4l2_plane *planes = b->m.planes;
	b->index = index;
	b->type = capture_type;
	b->bytesused = 0;
	b->flags = timestamp_flags(d);
	if (x.state == buffer_state::queued || x.state == buffer_state::active)
		b->flags |= V4L2_BUF_FLAG_QUEUED;
	else if (x.state == buffer_state::done)
		b->flags |= V4L2_BUF_FLAG_DONE;
	if (x.maps)
		b->flags |= V4L2_BUF_FLAG_MAPPED;
	// vb2 keeps the mark only while the buffer waits in the done list;
	// once dequeued, QUERYBUF no longer shows it.
	if (x.state == buffer_state::done && x.error)
		b->flags |= V4L2_BUF_FLAG_ERROR;
	b->field = V4L2_FIELD_NONE;
	b->timestamp = x.timestamp;
	memset(&b->timecode, 0, sizeof b->timecode);
	b->sequence = x.sequence;
	b->memory = V4L2_MEMORY_MMAP;
	for (unsigned p = 0; p < d.allocated_format.planes; p++) {
		memset(&planes[p], 0, sizeof planes[p]);
		planes[p].bytesused = p == 0 ? x.bytesused : 0;
		planes[p].length = d.allocated_format.length[p];
		planes[p].m.mem_offset = static_cast<uint32_t>(x.offset[p]);
	}
	b->length = d.allocated_format.planes;
	b->reserved2 = 0;
	b->request_fd = 0;
}

void vanish(camera_device &d)
{
	d.vanished = true;
	update_poll(d);
	d.dqbuf_wake.notify_all();
}

void log_frame(camera_device &d, uint32_t sequence, const timeval &ts)
{
	d.frame_log[d.frame_log_next] = {sequence, static_cast<long long>(ts.tv_sec) * 1000000000 +
							   static_cast<long long>(ts.tv_usec) * 1000};
	d.frame_log_next = (d.frame_log_next + 1) % FAKECAM_FRAME_LOG;
	if (d.frame_log_len < FAKECAM_FRAME_LOG)
		++d.frame_log_len;
}

// Fills the oldest queued buffer. The pixels are written without the lock so
// the application's QBUF/DQBUF never wait for a frame copy; STREAMOFF and
// frees wait on `filling` like a driver waits for its DMA to stop. *life is
// set when the device changed in a way the state file must show at once.
bool complete_one(camera_device &d, device_lock &lk, bool *life)
{
	while (d.filling)
		d.fill_done.wait(lk);
	if (!d.streaming || d.error || d.vanished || !d.queued.n)
		return false;
	unsigned index = d.queued.pop();
	buffer &b = d.buffers[index];
	b.state = buffer_state::active;
	d.filling = true;
	uint32_t seq = d.sequence++;
	uint8_t *dst = d.view + b.offset[0];
	frame_format f = d.allocated_format;
	lk.unlock();
	if (d.config.ramp)
		fakecam_fill_ramp(dst, f.width, f.height, f.bytesperline, limited_range(f));
	else
		fakecam_fill(dst, f.width, f.height, f.bytesperline, seq);
	timeval now = monotonic_now();
	lk.lock();
	d.filling = false;
	d.fill_done.notify_all();
	b.state = buffer_state::done;
	b.sequence = seq;
	// A flagged frame is still whole here: what the flag means for the
	// picture is the driver's business, the consumer only sees the mark.
	b.error = seq < 64 && (d.config.error_frames >> seq & 1);
	const bool chosen_short = seq < 64 && (d.config.short_frames >> seq & 1);
	b.bytesused = chosen_short ? f.length[0] / 2 : f.length[0];
	if (d.config.ts_copy) {
		b.timestamp = b.queued_timestamp;
	} else {
		if (not_after(now, d.last_timestamp)) {
			now = d.last_timestamp;
			if (++now.tv_usec >= 1000000) {
				now.tv_usec = 0;
				++now.tv_sec;
			}
		}
		b.timestamp = d.last_timestamp = now;
	}
	log_frame(d, seq, b.timestamp);
	d.done.push(index);
	++d.frames;
	++d.frames_since_streamon;
	d.last_sequence = seq;
	d.dirty = true;
	if (d.done.n == 1)
		update_poll(d);
	d.dqbuf_wake.notify_all();
	if (d.config.vanish_after && d.frames_since_streamon == d.config.vanish_after) {
		vanish(d);
		*life = true;
	} else if ((d.config.eio_after && d.frames_since_streamon == d.config.eio_after) ||
		   (d.config.fail_file[0] && access(d.config.fail_file, F_OK) == 0)) {
		d.error = true;
		update_poll(d);
		d.dqbuf_wake.notify_all();
		*life = true;
	}
	return true;
}

void flush_unlocked(camera_device &d, device_lock &lk, bool only_if_dirty = false)
{
	lk.unlock();
	flush_state(d, only_if_dirty);
	lk.lock();
}

void producer_main(camera_device &d)
{
	device_lock lk(d.mutex);
	while (!d.stop) {
		steady_clock::time_point now = steady_clock::now();
		steady_clock::time_point wake = steady_clock::time_point::max();
		bool life = false;
		bool running = d.streaming && !d.error && !d.vanished && !d.config.manual;
		if (running && d.config.fps > 0) {
			auto period = std::chrono::nanoseconds(1000000000LL / d.config.fps);
			uint64_t k = static_cast<uint64_t>((now - d.streamon_time) / period);
			if (k > d.periods) {
				// A late wake-up loses the periods in between, as a sensor
				// whose frames nobody took would.
				uint64_t lost = k - d.periods - 1;
				d.sequence += static_cast<uint32_t>(lost);
				d.dropped += lost;
				d.periods = k;
				if (d.sequence < d.config.drop_first || !complete_one(d, lk, &life)) {
					++d.sequence;
					++d.dropped;
					d.dirty = true;
				}
				if (life)
					flush_unlocked(d, lk);
				continue;
			}
			wake = d.streamon_time + period * static_cast<int64_t>(d.periods + 1);
		} else if (running && d.queued.n) {
			complete_one(d, lk, &life);
			if (life)
				flush_unlocked(d, lk);
			continue;
		}
		if (d.config.state_file[0]) {
			if (d.dirty && now - d.last_write >= std::chrono::milliseconds(100)) {
				flush_unlocked(d, lk, true);
				continue;
			}
			// QBUF/DQBUF do not wake this thread, so look again later.
			wake = std::min(wake, now + std::chrono::milliseconds(100));
		}
		if (wake == steady_clock::time_point::max())
			d.producer_wake.wait(lk);
		else
			d.producer_wake.wait_until(lk, wake);
	}
}

int reqbufs(camera_device &d, open_file &f, v4l2_requestbuffers *r, device_lock &lk, bool *life)
{
	r->capabilities = V4L2_BUF_CAP_SUPPORTS_MMAP | V4L2_BUF_CAP_SUPPORTS_ORPHANED_BUFS;
	r->flags = 0;
	memset(r->reserved, 0, sizeof r->reserved);
	if (r->type != capture_type || r->memory != V4L2_MEMORY_MMAP)
		return -EINVAL;
	if (d.owner && d.owner != f.id)
		return -EBUSY;
	if (d.streaming)
		return -EBUSY;
	if (d.n_buffers) {
		// Mapped buffers are orphaned, not refused, as vb2 does since it
		// has reported ORPHANED_BUFS: the queue lets go of them and their
		// pages live on until the application unmaps them.
		cancel_streaming(d, lk);
		free_queue(d, lk);
		d.owner = 0;
	}
	*life = true;
	if (r->count == 0)
		return 0;
	unsigned n = d.config.buffers ? d.config.buffers : std::min<unsigned>(r->count, vb2_max_buffers);
	int e = alloc_queue(d, n);
	if (e)
		return e;
	d.owner = f.id;
	d.waiting_for_buffers = true;
	update_poll(d);
	r->count = n;
	return 0;
}

bool planes_fit(const camera_device &d, const v4l2_buffer *b)
{
	return b->m.planes && b->length >= d.allocated_format.planes;
}

int querybuf(camera_device &d, v4l2_buffer *b)
{
	if (b->type != capture_type || b->length > max_planes)
		return -EINVAL;
	if (b->index >= d.n_buffers || !planes_fit(d, b))
		return -EINVAL;
	fill_v4l2_buffer(d, b, b->index);
	return 0;
}

int qbuf(camera_device &d, open_file &f, v4l2_buffer *b)
{
	if (b->type != capture_type || b->length > max_planes)
		return -EINVAL;
	if (d.owner && d.owner != f.id)
		return -EBUSY;
	if (b->index >= d.n_buffers || b->memory != V4L2_MEMORY_MMAP || !planes_fit(d, b))
		return -EINVAL;
	if (d.error)
		return -EIO;
	buffer &x = d.buffers[b->index];
	if (x.state != buffer_state::dequeued)
		return -EINVAL;
	x.state = buffer_state::queued;
	x.queued_timestamp = b->timestamp;
	d.queued.push(b->index);
	if (d.waiting_for_buffers) {
		d.waiting_for_buffers = false;
		update_poll(d);
	}
	fill_v4l2_buffer(d, b, b->index);
	if (d.streaming && d.config.fps == 0 && !d.config.manual)
		d.producer_wake.notify_one();
	return 0;
}

int dqbuf(camera_device &d, open_file &f, v4l2_buffer *b, device_lock &lk)
{
	if (b->type != capture_type || b->length > max_planes)
		return -EINVAL;
	if (d.owner && d.owner != f.id)
		return -EBUSY;
	for (;;) {
		if (d.vanished)
			return -ENODEV;
		if (!d.streaming)
			return -EINVAL;
		if (d.error)
			return -EIO;
		if (d.done.n)
			break;
		// Asked now, not at open, because fcntl(F_SETFL) may have changed it.
		int fl = libc().fcntl(f.fd(), F_GETFL);
		if (fl >= 0 && (fl & O_NONBLOCK))
			return -EAGAIN;
		d.dqbuf_wake.wait(lk);
	}
	// vb2 checks the planes array only once a buffer is there, and leaves
	// the buffer done if it does not fit.
	if (!planes_fit(d, b))
		return -EINVAL;
	unsigned index = d.done.pop();
	fill_v4l2_buffer(d, b, index);
	// The V4L2 core clears DONE on what DQBUF returns: the buffer is the
	// application's now, not waiting in the done list. ERROR stays.
	b->flags &= ~V4L2_BUF_FLAG_DONE;
	d.buffers[index].state = buffer_state::dequeued;
	// A broken driver: the frame is gone from the queue all the same.
	if (d.config.stray_index >= 0)
		b->index = static_cast<uint32_t>(d.config.stray_index);
	if (!d.done.n)
		update_poll(d);
	return 0;
}

int streamon(camera_device &d, open_file &f, const int *type, bool *life)
{
	if (*type != static_cast<int>(capture_type))
		return -EINVAL;
	if (d.owner && d.owner != f.id)
		return -EBUSY;
	if (d.streaming)
		return 0;
	if (!d.n_buffers)
		return -EINVAL;
	d.streaming = true;
	d.error = false;
	d.sequence = 0;
	d.frames_since_streamon = 0;
	d.periods = 0;
	d.streamon_time = steady_clock::now();
	update_poll(d);
	d.producer_wake.notify_all();
	*life = true;
	return 0;
}

int streamoff(camera_device &d, open_file &f, const int *type, device_lock &lk, bool *life)
{
	if (*type != static_cast<int>(capture_type))
		return -EINVAL;
	if (d.owner && d.owner != f.id)
		return -EBUSY;
	cancel_streaming(d, lk);
	*life = true;
	return 0;
}

int querycap(const camera_device &d, v4l2_capability *c)
{
	memset(c, 0, sizeof *c);
	snprintf(reinterpret_cast<char *>(c->driver), sizeof c->driver, "fakecam");
	snprintf(reinterpret_cast<char *>(c->card), sizeof c->card, "fakecam simulated camera");
	snprintf(reinterpret_cast<char *>(c->bus_info), sizeof c->bus_info, "platform:fakecam");
	c->version = LINUX_VERSION_CODE;
	// The V4L2 core adds EXT_PIX_FORMAT to both and DEVICE_CAPS to the first.
	c->device_caps = V4L2_CAP_VIDEO_CAPTURE_MPLANE | V4L2_CAP_STREAMING | V4L2_CAP_EXT_PIX_FORMAT;
	if (d.config.io_mc)
		c->device_caps |= V4L2_CAP_IO_MC;
	c->capabilities = c->device_caps | V4L2_CAP_DEVICE_CAPS;
	return 0;
}

int enum_fmt(const camera_device &d, v4l2_fmtdesc *f)
{
	if (f->type != capture_type || f->index != 0)
		return -EINVAL;
	uint32_t mbus_code = f->mbus_code;
	memset(f, 0, sizeof *f);
	f->type = capture_type;
	f->mbus_code = mbus_code;
	f->pixelformat = V4L2_PIX_FMT_NV12;
	if (d.config.csc)
		f->flags = V4L2_FMT_FLAG_CSC_YCBCR_ENC | V4L2_FMT_FLAG_CSC_QUANTIZATION;
	snprintf(reinterpret_cast<char *>(f->description), sizeof f->description, "Y/UV 4:2:0");
	return 0;
}

int format_ioctl(camera_device &d, unsigned long request, v4l2_format *f)
{
	if (f->type != capture_type)
		return -EINVAL;
	if (request == VIDIOC_G_FMT) {
		fill_format(f, d.format);
		return 0;
	}
	if (request == VIDIOC_S_FMT && d.n_buffers)
		return -EBUSY;
	frame_format x = negotiate(d, f->fmt.pix_mp.width, f->fmt.pix_mp.height);
	// As the kernel's ioctl layer does before any driver sees the format: a
	// colorspace that is not a valid one (DEFAULT included) takes the
	// encoding, range and transfer function with it.
	auto &asked = f->fmt.pix_mp;
	if (asked.colorspace == V4L2_COLORSPACE_DEFAULT || asked.colorspace > V4L2_COLORSPACE_DCI_P3) {
		asked.colorspace = V4L2_COLORSPACE_DEFAULT;
		asked.ycbcr_enc = V4L2_YCBCR_ENC_DEFAULT;
		asked.quantization = V4L2_QUANTIZATION_DEFAULT;
		asked.xfer_func = V4L2_XFER_FUNC_DEFAULT;
	}
	// As vivid: with SET_CSC the encoding and range asked for are what the
	// picture is made in; without it, what the camera makes.
	if (d.config.csc && (asked.flags & V4L2_PIX_FMT_FLAG_SET_CSC)) {
		if (asked.ycbcr_enc != V4L2_YCBCR_ENC_DEFAULT)
			x.ycbcr_enc = asked.ycbcr_enc;
		if (asked.quantization != V4L2_QUANTIZATION_DEFAULT)
			x.quantization = asked.quantization;
	}
	if (request == VIDIOC_S_FMT)
		d.format = x;
	fill_format(f, x);
	return 0;
}

// Sizes as an ISP's output scaler offers them: any even size in range, a
// dimension the FAKECAM_WIDTH/HEIGHT knobs force excepted.
int enum_framesizes(const camera_device &d, v4l2_frmsizeenum *s)
{
	if (s->index != 0 || s->pixel_format != V4L2_PIX_FMT_NV12)
		return -EINVAL;
	memset(s->reserved, 0, sizeof s->reserved);
	const frame_format forced = negotiate(d, min_side, min_side);
	const uint32_t min_width = forced.width, min_height = forced.height;
	const uint32_t max_width = d.config.width ? forced.width : max_side;
	const uint32_t max_height = d.config.height ? forced.height : max_side;
	if (min_width == max_width && min_height == max_height) {
		s->type = V4L2_FRMSIZE_TYPE_DISCRETE;
		s->discrete = {min_width, min_height};
		return 0;
	}
	s->type = V4L2_FRMSIZE_TYPE_STEPWISE;
	s->stepwise = {min_width, max_width, 2, min_height, max_height, 2};
	return 0;
}

// The frame rate is the sensor's (FAKECAM_FPS), whatever is asked: S_PARM
// answers it like a driver that cannot change it. Unpaced frames have no
// rate to report.
int stream_parameters(const camera_device &d, v4l2_streamparm *p)
{
	if (p->type != capture_type)
		return -EINVAL;
	if (d.config.fps == 0 || d.config.manual)
		return -ENOTTY;
	memset(&p->parm, 0, sizeof p->parm);
	p->parm.capture.capability = V4L2_CAP_TIMEPERFRAME;
	p->parm.capture.timeperframe = {1, d.config.fps};
	p->parm.capture.readbuffers = 0;
	return 0;
}

void count_ioctl(camera_device &d, unsigned id)
{
	++d.ioctl_count[id];
	if (d.ioctl_seq_len < FAKECAM_SEQ_ENTRIES)
		d.ioctl_seq[d.ioctl_seq_len++] = static_cast<uint8_t>(id);
	d.dirty = true;
	if (id == FAKECAM_IOC_DQBUF && (d.vanished || d.error))
		++d.dqbuf_after_fault;
}

bool answered_here(unsigned long request)
{
	switch (request) {
	case VIDIOC_QUERYCAP:
	case VIDIOC_ENUM_FMT:
	case VIDIOC_G_FMT:
	case VIDIOC_S_FMT:
	case VIDIOC_TRY_FMT:
	case VIDIOC_ENUM_FRAMESIZES:
	case VIDIOC_G_PARM:
	case VIDIOC_S_PARM:
	case VIDIOC_REQBUFS:
	case VIDIOC_QUERYBUF:
	case VIDIOC_QBUF:
	case VIDIOC_DQBUF:
	case VIDIOC_STREAMON:
	case VIDIOC_STREAMOFF:
		return true;
	default:
		return false;
	}
}

// A FAKECAM_FAIL rule for this call, as -errno; 0 if none.
int injected_failure(camera_device &d, unsigned id)
{
	if (id == FAKECAM_IOC_OTHER)
		return 0;
	uint64_t nth = ++d.fail_calls[id];
	for (int i = 0; i < d.n_rules; i++)
		if (d.rules[i].ioc == static_cast<int>(id) && (d.rules[i].nth == 0 || d.rules[i].nth == nth))
			return -d.rules[i].err;
	return 0;
}

} // namespace

void reset_queue(camera_device &d)
{
	d.format = negotiate(d, initial_width, initial_height);
	d.owner = 0;
	d.streaming = d.error = d.vanished = d.filling = false;
	d.waiting_for_buffers = true;
	d.sequence = d.last_sequence = 0;
	d.frames = d.frames_since_streamon = d.dropped = 0;
	d.periods = 0;
}

frame_format negotiate(const camera_device &d, uint32_t width, uint32_t height)
{
	frame_format x;
	if (d.config.width)
		width = d.config.width;
	if (d.config.height)
		height = d.config.height;
	x.width = std::clamp(width, min_side, max_side) & ~1u;
	x.height = std::clamp(height, min_side, max_side) & ~1u;
	x.bytesperline = std::max<uint32_t>(d.config.stride, x.width);
	x.planes = d.config.planes;
	if (d.config.pixelformat)
		x.pixelformat = d.config.pixelformat;
	x.colorspace = d.config.colorspace;
	x.ycbcr_enc = d.config.ycbcr_enc;
	x.quantization = d.config.quantization;
	x.length[0] = x.bytesperline * x.height * 3 / 2;
	for (unsigned p = 1; p < x.planes; p++)
		x.length[p] = static_cast<uint32_t>(page_size());
	return x;
}

void free_queue(camera_device &d, device_lock &lk)
{
	while (d.filling)
		d.fill_done.wait(lk);
	d.queued.clear();
	d.done.clear();
	if (d.view)
		libc().munmap(d.view, d.view_len);
	if (d.memfd >= 0)
		libc().close(d.memfd);
	d.view = nullptr;
	d.view_len = 0;
	d.memfd = -1;
	d.n_buffers = 0;
	++d.generation; // mappings of the old allocation are orphans now
	recount_mappings(d);
}

// What vb2 does on STREAMOFF (and on release): wait for the "hardware",
// hand every buffer back, clear the error.
void cancel_streaming(camera_device &d, device_lock &lk)
{
	while (d.filling)
		d.fill_done.wait(lk);
	d.streaming = false;
	d.error = false;
	for (unsigned i = 0; i < d.n_buffers; i++)
		d.buffers[i].state = buffer_state::dequeued;
	d.queued.clear();
	d.done.clear();
	d.waiting_for_buffers = true;
	update_poll(d);
	d.dqbuf_wake.notify_all();
}

int queue_ioctl(camera_device &d, open_file &f, unsigned long request, void *arg, device_lock &lk, bool *life)
{
	unsigned id = ioctl_id(request);
	count_ioctl(d, id);
	if (f.eintr_streak < d.config.eintr) {
		++f.eintr_streak;
		return -EINTR;
	}
	f.eintr_streak = 0;
	if (d.vanished)
		return -ENODEV;
	if (int e = injected_failure(d, id))
		return e;
	if (!answered_here(request))
		return -ENOTTY;
	if (!arg)
		return -EFAULT;
	switch (request) {
	case VIDIOC_QUERYCAP:
		return querycap(d, static_cast<v4l2_capability *>(arg));
	case VIDIOC_ENUM_FMT:
		return enum_fmt(d, static_cast<v4l2_fmtdesc *>(arg));
	case VIDIOC_G_FMT:
	case VIDIOC_S_FMT:
	case VIDIOC_TRY_FMT:
		return format_ioctl(d, request, static_cast<v4l2_format *>(arg));
	case VIDIOC_ENUM_FRAMESIZES:
		return enum_framesizes(d, static_cast<v4l2_frmsizeenum *>(arg));
	case VIDIOC_G_PARM:
	case VIDIOC_S_PARM:
		return stream_parameters(d, static_cast<v4l2_streamparm *>(arg));
	case VIDIOC_REQBUFS:
		return reqbufs(d, f, static_cast<v4l2_requestbuffers *>(arg), lk, life);
	case VIDIOC_QUERYBUF:
		return querybuf(d, static_cast<v4l2_buffer *>(arg));
	case VIDIOC_QBUF:
		return qbuf(d, f, static_cast<v4l2_buffer *>(arg));
	case VIDIOC_DQBUF:
		return dqbuf(d, f, static_cast<v4l2_buffer *>(arg), lk);
	case VIDIOC_STREAMON:
		return streamon(d, f, static_cast<const int *>(arg), life);
	case VIDIOC_STREAMOFF:
		return streamoff(d, f, static_cast<const int *>(arg), lk, life);
	default:
		return -ENOTTY;
	}
}

void ensure_producer(camera_device &d)
{
	if (d.producer_started)
		return;
	d.producer_started = true;
	try {
		d.producer = std::thread([&d] {
			// Named so that a benchmark can tell the camera's work from the
			// service's.
			pthread_setname_np(pthread_self(), FAKECAM_THREAD_NAME);
			producer_main(d);
		});
	} catch (...) {
		fprintf(stderr, "fakecam: cannot start the frame thread; only fakecam_produce() makes frames\n");
	}
}

void stop_producer(camera_device &d)
{
	{
		device_lock lk(d.mutex);
		if (!d.producer_started || !d.producer.joinable())
			return;
		d.stop = true;
		d.producer_wake.notify_all();
	}
	if (d.producer.get_id() != std::this_thread::get_id())
		d.producer.join();
	else
		d.producer.detach();
}

unsigned produce(camera_device &d, unsigned n)
{
	unsigned k = 0;
	bool life = false;
	{
		device_lock lk(d.mutex);
		while (k < n && complete_one(d, lk, &life))
			++k;
	}
	if (life)
		flush_state(d);
	return k;
}

} // namespace fakecam

extern "C" unsigned fakecam_produce(unsigned n) { return fakecam::produce(fakecam::device(), n); }
