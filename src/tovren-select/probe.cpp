// The probe of one node, the ranking of what it found, the enumeration of
// the nodes and the selection file. The ranking is a pure function of the
// records, so boards' nodes can be fed to it without the boards.
#include "select.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <dirent.h>
#include <fcntl.h>
#include <linux/videodev2.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

// ------------------------------------------------------------ the ranking

static bool natural_less(const std::string &a, const std::string &b);

static bool is_m2m(uint32_t caps)
{
	if (caps & (V4L2_CAP_VIDEO_M2M | V4L2_CAP_VIDEO_M2M_MPLANE))
		return true;
	// Some codecs announce both directions instead of the M2M flag.
	return (caps & V4L2_CAP_VIDEO_CAPTURE_MPLANE) && (caps & V4L2_CAP_VIDEO_OUTPUT_MPLANE);
}

std::string unusable_reason(const node_record &n)
{
	if (n.not_device)
		return "not a device node";
	if (n.open_error == EACCES || n.open_error == EPERM)
		return "cannot open: permission denied (the node belongs to the video group: "
		       "sudo adduser $USER video, then log in again)";
	if (n.open_error != 0)
		return std::string("cannot open: ") + strerror(n.open_error);
	if (n.failed_call != nullptr && n.call_error == ENOTTY &&
	    strcmp(n.failed_call, "VIDIOC_QUERYCAP") == 0)
		return "not a V4L2 device";
	if (n.failed_call != nullptr)
		return std::string(n.failed_call) + " failed: " + strerror(n.call_error);
	if (is_m2m(n.caps))
		return "memory-to-memory";
	if (!(n.caps & V4L2_CAP_VIDEO_CAPTURE_MPLANE))
		return (n.caps & V4L2_CAP_VIDEO_CAPTURE) ? "single-plane" : "not capture";
	if (!(n.caps & V4L2_CAP_STREAMING))
		return "no streaming";
	if (!n.nv12)
		return "no NV12";
	if (!n.tried)
		return "not probed";
	if (n.try_fourcc != V4L2_PIX_FMT_NV12)
		return std::string("no NV12 (gives ") + fourcc_text(n.try_fourcc).s + ")";
	if (n.try_width != offered_width || n.try_height != offered_height)
		return "size changed to " + std::to_string(n.try_width) + "x" +
		       std::to_string(n.try_height);
	if (n.try_planes != 1)
		return std::to_string(n.try_planes) + " planes";
	return "";
}

const std::string &node_label(const node_record &n)
{
	return n.name.empty() ? n.card : n.name;
}

const std::string &stable_name(const node_record &n)
{
	return n.by_path.empty() ? n.path : n.by_path;
}

// Nodes of the vendor kernels' raw CSI receiver and the ISP's side outputs:
// multi-planar capture too, some even NV12, but never the picture wanted.
struct known_name {
	const char *text;
	bool prefix;
};
static const known_name raw_or_aux_names[] = {
	{"stream_cif", true},
	{"rkcif", true},
	{"rkisp_rawwr", true},
	{"rkisp_rawrd", true},
	{"rkisp_mainpath_4x4sampling", false},
	{"rkisp_bypasspath", false},
	{"rkisp_fbcpath", false},
	{"rkisp_lumapath", false},
	{"rkisp_iqtool", false},
	{"rkisp-statistics", false},
	{"rkisp-input-params", false},
	{"rkisp1_stats", false},
	{"rkisp1_params", false},
};

node_class classify(const node_record &n)
{
	const std::string &label = node_label(n);
	if (label == "rkisp_mainpath" || label == "rkisp1_mainpath")
		return node_class::main_path;
	if (label == "rkisp_selfpath" || label == "rkisp1_selfpath")
		return node_class::self_path;
	if (n.driver == "rkcif")
		return node_class::raw_or_aux;
	for (const auto &k : raw_or_aux_names) {
		bool match = k.prefix ? label.rfind(k.text, 0) == 0 : label == k.text;
		if (match)
			return node_class::raw_or_aux;
	}
	return node_class::other;
}

std::vector<size_t> rank_nodes(const std::vector<node_record> &nodes)
{
	std::vector<size_t> order;
	for (size_t i = 0; i < nodes.size(); i++)
		if (unusable_reason(nodes[i]).empty())
			order.push_back(i);
	std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) {
		node_class ca = classify(nodes[a]), cb = classify(nodes[b]);
		if (ca != cb)
			return ca < cb;
		return natural_less(stable_name(nodes[a]), stable_name(nodes[b]));
	});
	return order;
}

selection choose_node(const std::vector<node_record> &nodes, const std::string &pin)
{
	selection s;
	const std::vector<size_t> order = rank_nodes(nodes);
	if (!pin.empty()) {
		for (size_t i : order) {
			if (nodes[i].path == pin || nodes[i].by_path == pin) {
				s.index = static_cast<int>(i);
				s.pinned = true;
				return s;
			}
		}
	}
	if (order.empty())
		return s;
	s.index = static_cast<int>(order[0]);
	s.only_raw = classify(nodes[order[0]]) == node_class::raw_or_aux;
	return s;
}

camera_choice choose_cameras(const std::vector<node_record> &nodes, const std::vector<std::string> &pins,
			     const std::string &first_holder, const std::vector<std::string> &others_held)
{
	const std::vector<size_t> order = rank_nodes(nodes);
	// Each camera's best node, in the order of those nodes.
	std::vector<camera_pick> cams;
	auto camera_at = [&](const std::string &key) -> camera_pick * {
		for (auto &c : cams)
			if (c.key == key)
				return &c;
		return nullptr;
	};
	for (size_t i : order) {
		const std::string key = nodes[i].camera.empty() ? nodes[i].path : nodes[i].camera;
		if (camera_at(key) == nullptr)
			cams.push_back({key, i, false, classify(nodes[i]) == node_class::raw_or_aux});
	}
	// Cameras of a kind go by key, the bus info or device that tells
	// instances apart, not by their nodes' names: two instances of one
	// driver name their nodes alike, and udev may give one by-path link to
	// either.
	std::stable_sort(cams.begin(), cams.end(), [&](const camera_pick &a, const camera_pick &b) {
		const node_class ca = classify(nodes[a.index]), cb = classify(nodes[b.index]);
		if (ca != cb)
			return ca < cb;
		return natural_less(a.key, b.key);
	});
	std::vector<camera_pick> pinned;
	for (const auto &pin : pins)
		for (size_t i : order) {
			if (nodes[i].path != pin && nodes[i].by_path != pin)
				continue;
			const std::string key = nodes[i].camera.empty() ? nodes[i].path : nodes[i].camera;
			camera_pick *c = camera_at(key);
			if (c != nullptr && !c->pinned) {
				*c = {key, i, true, false};
				pinned.push_back(*c);
			}
			break;
		}

	camera_choice choice;
	choice.cameras = pinned;
	for (const auto &c : cams)
		if (!c.pinned && !c.only_raw)
			choice.cameras.push_back(c);
	// A raw or auxiliary node is never a camera of its own, but one is
	// better than none when nothing else can stream.
	if (choice.cameras.empty() && !cams.empty())
		choice.cameras.push_back(cams.front());
	if (choice.cameras.empty())
		return choice;

	auto has_place = [&](const std::string &key) {
		return std::find(others_held.begin(), others_held.end(), key) != others_held.end();
	};
	auto first = std::find_if(choice.cameras.begin(), choice.cameras.end(),
				  [&](const camera_pick &c) { return c.key == first_holder; });
	if (first_holder.empty() || first == choice.cameras.end())
		first = std::find_if(choice.cameras.begin(), choice.cameras.end(),
				     [&](const camera_pick &c) { return !has_place(c.key); });
	if (first != choice.cameras.end()) {
		std::rotate(choice.cameras.begin(), first, first + 1);
		choice.has_first = true;
	}
	return choice;
}

// --------------------------------------------------------------- the probe

static std::string field(const uint8_t *text, size_t size)
{
	const char *s = reinterpret_cast<const char *>(text);
	return std::string(s, strnlen(s, size));
}

static void probe_failed(node_record *n, const char *call)
{
	n->failed_call = call;
	n->call_error = errno;
}

// Asks only what leaves the device as it was: no S_FMT, no buffers, so a
// camera streaming to another program is neither disturbed nor reset.
static void probe_open_node(int fd, node_record *n)
{
	v4l2_capability cap{};
	if (xioctl(fd, VIDIOC_QUERYCAP, &cap) < 0)
		return probe_failed(n, "VIDIOC_QUERYCAP");
	n->driver = field(cap.driver, sizeof(cap.driver));
	n->card = field(cap.card, sizeof(cap.card));
	n->bus = field(cap.bus_info, sizeof(cap.bus_info));
	// capabilities covers every node of the driver; device_caps is this one's.
	n->caps = (cap.capabilities & V4L2_CAP_DEVICE_CAPS) ? cap.device_caps : cap.capabilities;
	if (!(n->caps & V4L2_CAP_VIDEO_CAPTURE_MPLANE) || is_m2m(n->caps))
		return;

	for (uint32_t index = 0; index < 256 && !n->nv12; index++) {
		v4l2_fmtdesc desc{};
		desc.index = index;
		desc.type = V4L2_BUF_TYPE_VIDEO_CAPTURE_MPLANE;
		if (xioctl(fd, VIDIOC_ENUM_FMT, &desc) < 0) {
			if (errno == EINVAL)
				break; // the end of the list
			return probe_failed(n, "VIDIOC_ENUM_FMT");
		}
		n->nv12 = desc.pixelformat == V4L2_PIX_FMT_NV12;
		if (n->nv12)
			n->csc_flags = desc.flags;
	}
	if (!n->nv12)
		return;

	v4l2_format fmt = nv12_request(offered_width, offered_height);
	ask_limited_range(&fmt, n->csc_flags);
	if (xioctl(fd, VIDIOC_TRY_FMT, &fmt) < 0)
		return probe_failed(n, "VIDIOC_TRY_FMT");
	n->tried = true;
	n->try_fourcc = fmt.fmt.pix_mp.pixelformat;
	n->try_width = fmt.fmt.pix_mp.width;
	n->try_height = fmt.fmt.pix_mp.height;
	n->try_planes = fmt.fmt.pix_mp.num_planes;
	n->colour = colour_of(fmt.fmt.pix_mp);
}

node_record probe_node(const std::string &path)
{
	node_record n;
	n.path = path;
	// Never open a regular file or a folder for writing; a path that does
	// not exist is left to open() to report.
	struct stat st;
	if (stat(path.c_str(), &st) == 0 && !S_ISCHR(st.st_mode)) {
		n.not_device = true;
		return n;
	}
	int fd = open(path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
	if (fd < 0) {
		n.open_error = errno;
		return n;
	}
	probe_open_node(fd, &n);
	close(fd);
	return n;
}

std::vector<video_size> probe_sizes(const std::string &path, uint32_t caps, const std::vector<video_size> &wanted,
				    uint32_t sensor_width, uint32_t sensor_height)
{
	std::vector<video_size> sizes;
	const int fd = open(path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
	if (fd < 0)
		return sizes;
	// Where the node sets its pipeline up through the media device, any
	// size passes TRY_FMT and the resizer would scale up what the sensor
	// cannot give; a node that sets itself up scales as it says.
	const bool by_media = (caps & V4L2_CAP_IO_MC) && sensor_width != 0 && sensor_height != 0;
	for (size_t i = 0; i < wanted.size(); i++) {
		const video_size s = wanted[i];
		v4l2_format fmt = nv12_request(s.width, s.height);
		if (xioctl(fd, VIDIOC_TRY_FMT, &fmt) < 0 || judge_format(fmt, s.width, s.height) != format_answer::taken)
			continue;
		if (i > 0 && by_media && (s.width > sensor_width || s.height > sensor_height))
			continue;
		sizes.push_back(s);
	}
	close(fd);
	return sizes;
}

// ---------------------------------------------------------- enumeration

// videoN before video1N: digit runs compare by value.
static bool natural_less(const std::string &a, const std::string &b)
{
	size_t i = 0, j = 0;
	while (i < a.size() && j < b.size()) {
		if (isdigit(static_cast<unsigned char>(a[i])) && isdigit(static_cast<unsigned char>(b[j]))) {
			size_t ie = i, je = j;
			while (ie < a.size() && isdigit(static_cast<unsigned char>(a[ie])))
				ie++;
			while (je < b.size() && isdigit(static_cast<unsigned char>(b[je])))
				je++;
			unsigned long va = strtoul(a.substr(i, ie - i).c_str(), nullptr, 10);
			unsigned long vb = strtoul(b.substr(j, je - j).c_str(), nullptr, 10);
			if (va != vb)
				return va < vb;
			i = ie;
			j = je;
			continue;
		}
		if (a[i] != b[j])
			return a[i] < b[j];
		i++;
		j++;
	}
	return a.size() - i < b.size() - j;
}

std::string read_first_line(const std::string &file)
{
	char line[512];
	FILE *f = fopen(file.c_str(), "re");
	if (f == nullptr)
		return "";
	const char *got = fgets(line, sizeof(line), f);
	fclose(f);
	if (got == nullptr)
		return "";
	line[strcspn(line, "\n")] = '\0';
	return line;
}

static std::string uevent_devname(const std::string &file)
{
	char line[512];
	std::string devname;
	FILE *f = fopen(file.c_str(), "re");
	if (f == nullptr)
		return "";
	while (fgets(line, sizeof(line), f) != nullptr) {
		line[strcspn(line, "\n")] = '\0';
		if (strncmp(line, "DEVNAME=", 8) == 0)
			devname = line + 8;
	}
	fclose(f);
	return devname;
}

std::vector<node_record> enumerate_nodes(const std::string &sysfs_dir, const std::string &dev_dir)
{
	std::vector<std::string> entries;
	DIR *d = opendir(sysfs_dir.c_str());
	if (d == nullptr)
		return {};
	while (dirent *e = readdir(d)) {
		// video4linux also holds v4l-subdev, vbi, radio and swradio nodes.
		if (strncmp(e->d_name, "video", 5) == 0)
			entries.emplace_back(e->d_name);
	}
	closedir(d);
	std::sort(entries.begin(), entries.end(), natural_less);

	std::vector<node_record> nodes;
	for (const auto &entry : entries) {
		node_record n;
		std::string devname = uevent_devname(sysfs_dir + "/" + entry + "/uevent");
		n.path = dev_dir + "/" + (devname.empty() ? entry : devname);
		n.name = read_first_line(sysfs_dir + "/" + entry + "/name");
		nodes.push_back(n);
	}
	return nodes;
}

std::string find_link(const std::string &dir, const std::string &path)
{
	char target[PATH_MAX], resolved[PATH_MAX];
	if (realpath(path.c_str(), target) == nullptr)
		return "";
	std::vector<std::string> links;
	DIR *d = opendir(dir.c_str());
	if (d == nullptr)
		return "";
	while (dirent *e = readdir(d)) {
		std::string link = dir + "/" + e->d_name;
		struct stat st;
		if (lstat(link.c_str(), &st) != 0 || !S_ISLNK(st.st_mode))
			continue;
		if (realpath(link.c_str(), resolved) != nullptr && strcmp(resolved, target) == 0)
			links.push_back(link);
	}
	closedir(d);
	if (links.empty())
		return "";
	return *std::min_element(links.begin(), links.end());
}

std::string sysfs_name(const std::string &path)
{
	struct stat st;
	if (stat(path.c_str(), &st) != 0 || !S_ISCHR(st.st_mode))
		return "";
	char file[64];
	snprintf(file, sizeof(file), "/sys/dev/char/%u:%u/name", major(st.st_rdev), minor(st.st_rdev));
	return read_first_line(file);
}

void add_names(std::vector<node_record> &nodes, const std::string &by_path_dir)
{
	for (auto &n : nodes) {
		if (n.by_path.empty())
			n.by_path = find_link(by_path_dir, n.path);
		if (n.name.empty())
			n.name = sysfs_name(n.path);
		if (n.camera.empty())
			n.camera = camera_key_from(n.bus, n.driver, sysfs_device_of(n.path), n.path);
	}
}

// ------------------------------------------------------- selection file

static bool has_content(const std::string &file, const std::string &content)
{
	char buf[4096];
	int fd = open(file.c_str(), O_RDONLY | O_CLOEXEC);
	if (fd < 0)
		return false;
	ssize_t got = read(fd, buf, sizeof(buf));
	close(fd);
	return got >= 0 && std::string(buf, static_cast<size_t>(got)) == content;
}

static bool write_all(int fd, const std::string &content)
{
	size_t done = 0;
	while (done < content.size()) {
		ssize_t w = write(fd, content.data() + done, content.size() - done);
		if (w < 0 && errno == EINTR)
			continue;
		if (w <= 0)
			return false;
		done += static_cast<size_t>(w);
	}
	return true;
}

static exit_status remove_selection(const std::string &file, std::string *message)
{
	if (unlink(file.c_str()) == 0) {
		*message = "no usable camera; removed " + file;
		return found;
	}
	if (errno == ENOENT) {
		*message = "no usable camera; " + file + " stays absent";
		return found;
	}
	*message = "cannot remove " + file + ": " + strerror(errno);
	return file_error;
}

// A reader (the service, at any moment) sees the old content or the new,
// never a half-written line: the new one is complete in a file of the same
// folder before rename puts it in place.
exit_status write_selection(const std::string &file, const char *path, std::string *message)
{
	if (path == nullptr)
		return remove_selection(file, message);
	selection_record r;
	r.path = path;
	return write_selection(file, r, message);
}

exit_status write_selection(const std::string &file, const selection_record &record, std::string *message)
{
	const char *path = record.path.c_str();
	const size_t len = strlen(path);
	if (len > max_selection_path) {
		*message = "refusing a path of " + std::to_string(len) + " bytes (at most " +
			   std::to_string(max_selection_path) + "); " + file + " left as it was";
		return file_error;
	}
	if (len == 0 || len != record.path.size() || strchr(path, '\n') != nullptr) {
		*message = "refusing an empty path or one with a newline; " + file + " left as it was";
		return file_error;
	}
	const std::string content = selection_text(record);
	if (has_content(file, content)) {
		*message = file + " already names " + path;
		return found;
	}

	// Hidden, so that nobody reading the folder takes it for a camera.
	const size_t slash = file.rfind('/');
	std::string temp = slash == std::string::npos ? "." + file + ".XXXXXX"
						      : file.substr(0, slash + 1) + "." + file.substr(slash + 1) + ".XXXXXX";
	int fd = mkstemp(temp.data());
	if (fd < 0) {
		*message = "cannot write " + file + ": " + strerror(errno);
		return file_error;
	}
	// mkstemp makes it 0600; the service runs as another user.
	bool ok = fchmod(fd, 0644) == 0 && write_all(fd, content) && fsync(fd) == 0;
	int err = errno;
	if (close(fd) != 0 && ok) {
		ok = false;
		err = errno;
	}
	if (ok && rename(temp.c_str(), file.c_str()) != 0) {
		ok = false;
		err = errno;
	}
	if (!ok) {
		unlink(temp.c_str());
		*message = "cannot write " + file + ": " + strerror(err);
		return file_error;
	}
	*message = "selected " + std::string(path) + " in " + file;
	return found;
}
