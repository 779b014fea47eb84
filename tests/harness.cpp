/*
 * Gives the tests child processes, a private PipeWire daemon and ways to observe both from
 * outside. Each child writes its output to files in a temporary directory of its own, so a test
 * can read a log while the child still runs. Starting the daemon rewrites this process's
 * environment, which later spawns copy, so it has to be up before anything that should talk to it
 * is spawned. Waiting is done by polling a condition until a bound passes, and graph queries parse
 * what pw-dump prints.
 */
#include "harness.h"

#include "fakecam/fakecam.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

extern char **environ;

namespace harness {

std::string service_binary() { return TOVREND_BIN; }
std::string fakecam_library() { return FAKECAM_LIB; }
std::string pw_private_script() { return PW_PRIVATE; }

// Returns an empty string when the directory cannot be made. mkdtemp writes the final name over
// the X's, hence the writable, null-terminated copy.
std::string make_temp_dir(const std::string &tag)
{
	const char *base = getenv("TMPDIR");
	std::string templ = std::string(base ? base : "/tmp") + "/tovrend-" + tag + "-XXXXXX";
	std::vector<char> buf(templ.begin(), templ.end());
	buf.push_back('\0');
	if (mkdtemp(buf.data()) == nullptr)
		return {};
	return buf.data();
}

void write_file(const std::string &path, const std::string &content)
{
	std::ofstream f(path, std::ios::binary | std::ios::trunc);
	f << content;
}

// A file that cannot be opened reads as empty, so pollers may ask before it exists.
std::string read_file(const std::string &path)
{
	std::ifstream f(path, std::ios::binary);
	std::stringstream ss;
	ss << f.rdbuf();
	return ss.str();
}

// The condition is tested before the clock, so it runs at least once even with a zero bound, and a
// slow condition can overrun the bound.
bool wait_until(const std::function<bool()> &pred, std::chrono::milliseconds bound)
{
	const auto end = std::chrono::steady_clock::now() + bound;
	for (;;) {
		if (pred())
			return true;
		if (std::chrono::steady_clock::now() > end)
			return false;
		std::this_thread::sleep_for(std::chrono::milliseconds(20));
	}
}

bool daemon::start()
{
	dir = make_temp_dir("pw");
	if (dir.empty())
		return false;
	int status = 0;
	run({pw_private_script(), "start", dir}, &status);
	if (status != 0)
		return false;
	setenv("XDG_RUNTIME_DIR", dir.c_str(), 1);
	setenv("PIPEWIRE_RUNTIME_DIR", dir.c_str(), 1);
	setenv("XDG_STATE_HOME", (dir + "/state").c_str(), 1);
	setenv("XDG_CONFIG_HOME", (dir + "/config").c_str(), 1);
	setenv("XDG_DATA_HOME", (dir + "/data").c_str(), 1);
	// A remote named here would otherwise steer clients away from the private daemon.
	unsetenv("PIPEWIRE_REMOTE");
	std::string bus = read_file(dir + "/bus-address");
	while (!bus.empty() && bus.back() == '\n')
		bus.pop_back();
	if (!bus.empty())
		setenv("DBUS_SESSION_BUS_ADDRESS", bus.c_str(), 1);
	return true;
}

void daemon::stop()
{
	if (dir.empty())
		return;
	run({pw_private_script(), "stop", dir});
	run({"rm", "-rf", dir});
	dir.clear();
}

pid_t daemon::pipewire_pid() const
{
	return pid_t(atoi(read_file(dir + "/pipewire.pid").c_str()));
}

daemon &private_daemon()
{
	static daemon d;
	return d;
}

bool process::spawn(const std::vector<std::string> &argv, const env_map &env,
		    const std::vector<std::string> &unset)
{
	std::string base = make_temp_dir("proc");
	out_path = base + "/out";
	err_path = base + "/err";

	std::map<std::string, std::string> vars;
	for (char **e = environ; *e != nullptr; e++) {
		const char *eq = strchr(*e, '=');
		if (eq != nullptr)
			vars[std::string(*e, size_t(eq - *e))] = eq + 1;
	}
	// Removals come before additions, so a name in both lists ends up set to the given value.
	for (const auto &u : unset)
		vars.erase(u);
	for (const auto &[k, v] : env)
		vars[k] = v;
	std::vector<std::string> env_strings;
	for (const auto &[k, v] : vars)
		env_strings.push_back(k + "=" + v);
	// Pointers are taken only once the string vector is complete, since growing it could move the
	// strings and leave them dangling.
	std::vector<char *> envp;
	for (auto &s : env_strings)
		envp.push_back(s.data());
	envp.push_back(nullptr);
	std::vector<std::string> args = argv;
	std::vector<char *> argp;
	for (auto &s : args)
		argp.push_back(s.data());
	argp.push_back(nullptr);

	posix_spawn_file_actions_t fa;
	posix_spawn_file_actions_init(&fa);
	posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
	posix_spawn_file_actions_addopen(&fa, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
	posix_spawn_file_actions_addopen(&fa, 2, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
	int r = posix_spawnp(&pid, argp[0], &fa, nullptr, argp.data(), envp.data());
	posix_spawn_file_actions_destroy(&fa);
	if (r != 0) {
		pid = -1;
		return false;
	}
	// Stays -1 until the child has been reaped.
	status = -1;
	return true;
}

// Also reaps: the first call after the child's end stores its raw wait status and clears pid, so a
// number the kernel may reuse is never signalled later.
bool process::running()
{
	if (pid < 0)
		return false;
	int st;
	pid_t r = waitpid(pid, &st, WNOHANG);
	if (r == pid) {
		status = st;
		pid = -1;
		return false;
	}
	return true;
}

// Returns the raw wait status, to be decoded with exit_code(). On timeout it returns -1 and leaves
// the child running.
int process::wait(std::chrono::milliseconds bound)
{
	if (pid < 0)
		return status;
	if (!wait_until([&] { return !running(); }, bound))
		return -1;
	return status;
}

int process::signal_and_wait(int sig)
{
	if (pid < 0)
		return status;
	kill(pid, sig);
	return wait();
}

std::string process::out() const { return read_file(out_path); }
std::string process::err() const { return read_file(err_path); }

void process::reset()
{
	// The guard matters because kill() with -1 would signal every process the user may signal.
	if (pid > 0) {
		kill(pid, SIGKILL);
		waitpid(pid, nullptr, 0);
	}
	pid = -1;
	// Deletes the captured output too, so out() and err() must be read before this. The files go
	// first because rmdir only removes an empty directory.
	if (!out_path.empty()) {
		unlink(out_path.c_str());
		unlink(err_path.c_str());
		rmdir(out_path.substr(0, out_path.rfind('/')).c_str());
	}
	out_path.clear();
	err_path.clear();
}

// Returns the standard output. The status is the exit code, or -1 if the command did not start,
// died by a signal or outlasted 60 seconds.
std::string run(const std::vector<std::string> &argv, int *status)
{
	process p;
	if (!p.spawn(argv)) {
		if (status != nullptr)
			*status = -1;
		return {};
	}
	int st = p.wait(std::chrono::seconds(60));
	if (status != nullptr)
		*status = (st >= 0 && WIFEXITED(st)) ? WEXITSTATUS(st) : -1;
	return p.out();
}

nlohmann::json pw_dump()
{
	int status = 0;
	std::string out = run({"pw-dump"}, &status);
	if (status != 0)
		return nlohmann::json::array();
	// With exceptions off, malformed output gives a discarded value; it is not an array, so the
	// searches below find no nodes in it.
	return nlohmann::json::parse(out, nullptr, false);
}

static bool is_node(const nlohmann::json &o, const std::string &name, const std::string *path)
{
	if (o.value("type", "") != "PipeWire:Interface:Node" || !o.contains("info"))
		return false;
	const auto &props = o["info"]["props"];
	if (!props.is_object() || props.value("node.name", "") != name)
		return false;
	return path == nullptr || props.value("object.path", "") == *path;
}

nlohmann::json find_node(const nlohmann::json &dump, const std::string &name,
			 const std::string *path)
{
	if (dump.is_array())
		for (const auto &o : dump)
			if (is_node(o, name, path))
				return o;
	return nullptr;
}

int count_nodes(const nlohmann::json &dump, const std::string &name)
{
	int n = 0;
	if (dump.is_array())
		for (const auto &o : dump)
			n += is_node(o, name, nullptr);
	return n;
}

// Takes a fresh dump on each poll and returns null if the node does not appear in time.
nlohmann::json wait_for_node(const std::string &name, const std::string *path)
{
	nlohmann::json node;
	wait_until([&] {
		node = find_node(pw_dump(), name, path);
		return !node.is_null();
	});
	return node;
}

// Returns -1 if the directory cannot be opened, as when the process is gone.
static int count_entries(const std::string &dir)
{
	DIR *d = opendir(dir.c_str());
	if (d == nullptr)
		return -1;
	int n = 0;
	while (dirent *e = readdir(d))
		if (e->d_name[0] != '.')
			n++;
	closedir(d);
	return n;
}

int count_fds(pid_t pid) { return count_entries("/proc/" + std::to_string(pid) + "/fd"); }

int count_maps(pid_t pid)
{
	std::istringstream in(read_file("/proc/" + std::to_string(pid) + "/maps"));
	std::string line;
	int n = 0;
	while (std::getline(in, line)) {
		std::istringstream fields(line);
		std::string range, perms, offset, dev, inode;
		fields >> range >> perms >> offset >> dev >> inode;
		// Anonymous memory has inode 0 and is left out, so heap growth does not change the count;
		// mappings of files and device nodes do.
		n += inode != "0";
	}
	return n;
}

long rss_kib(pid_t pid)
{
	std::istringstream in(read_file("/proc/" + std::to_string(pid) + "/status"));
	std::string line;
	// The value is followed by a unit, at which atol stops: "VmRSS:  5120 kB" gives 5120.
	while (std::getline(in, line))
		if (line.rfind("VmRSS:", 0) == 0)
			return atol(line.c_str() + 6);
	return -1;
}

std::map<std::string, std::string> read_kv(const std::string &path) { return fakecam_read_state_file(path); }

std::vector<received_frame> read_received(const std::string &path)
{
	std::vector<received_frame> frames;
	std::istringstream in(read_file(path));
	received_frame r;
	// Stops at the first record that lacks a field or does not parse, so a last line still missing
	// fields is not counted.
	while (in >> r.seq >> r.pts >> r.receipt >> r.size >> r.stride >> r.whole >> r.header_flags >>
	       r.chunk_flags)
		frames.push_back(r);
	return frames;
}

// On Linux a raw status of 768 gives 3. Death by SIGKILL (9) and the -1 of a timed-out wait both
// give -1.
int exit_code(int status) { return WIFEXITED(status) ? WEXITSTATUS(status) : -1; }

// Tries a real mount in a new mount namespace, which disappears with the shell, so the host's /mnt
// is untouched.
bool can_unshare()
{
	int status = 0;
	run({"unshare", "-m", "sh", "-c", "mount -t tmpfs t /mnt"}, &status);
	return status == 0;
}

} // namespace harness
