// The buffer protocol both programs follow: one way in, one way out.
#include "capture_contract.h"

#include <sys/mman.h>
#include <unistd.h>

const char *map_and_queue(int fd, uint32_t n, mapped_buffer *buffers, uint32_t *n_mapped)
{
	for (uint32_t i = 0; i < n; i++) {
		v4l2_plane plane{};
		v4l2_buffer buf{};
		buf.index = i;
		buf.type = V4L2_BUF_TYPE_VIDEO_CAPTURE_MPLANE;
		buf.memory = V4L2_MEMORY_MMAP;
		buf.m.planes = &plane;
		// For a multiplanar buffer, length counts the entries in m.planes, not bytes; QUERYBUF
		// writes the byte length and the map offset into plane.
		buf.length = 1;
		if (xioctl(fd, VIDIOC_QUERYBUF, &buf) < 0)
			return "VIDIOC_QUERYBUF";
		void *start = mmap(nullptr, plane.length, PROT_READ, MAP_SHARED, fd, plane.m.mem_offset);
		if (start == MAP_FAILED)
			return "mmap";
		buffers[i] = {start, plane.length};
		*n_mapped = i + 1;
		if (xioctl(fd, VIDIOC_QBUF, &buf) < 0)
			return "VIDIOC_QBUF";
	}
	return nullptr;
}

void release_capture(int fd, mapped_buffer *buffers, uint32_t *n_mapped)
{
	int type = V4L2_BUF_TYPE_VIDEO_CAPTURE_MPLANE;
	// STREAMOFF takes every buffer off the driver's queues, so none is being filled when its
	// mapping goes.
	xioctl(fd, VIDIOC_STREAMOFF, &type);
	for (uint32_t i = 0; i < *n_mapped; i++) {
		munmap(const_cast<void *>(buffers[i].start), buffers[i].length);
		buffers[i] = mapped_buffer{};
	}
	*n_mapped = 0;
	// count stays 0, which asks the driver to free its buffers. A driver may refuse that while
	// they are mapped, so it follows the munmap calls.
	v4l2_requestbuffers req{};
	req.type = V4L2_BUF_TYPE_VIDEO_CAPTURE_MPLANE;
	req.memory = V4L2_MEMORY_MMAP;
	xioctl(fd, VIDIOC_REQBUFS, &req);
	close(fd);
}
