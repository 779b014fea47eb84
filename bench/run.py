#!/usr/bin/env python3
"""Runs every benchmark of the service in one go and prints one table.

Started by scripts/bench, which installs and builds first. Each figure is set
against a floor measured in this same run on this same machine, and the
verdict is the ratio, so that a slower or busier machine moves figure and
floor together. Writes the same figures as JSON for comparison between
commits. Exits 0 whether or not targets are met, non-zero when something
could not be measured.
"""
import argparse
import json
import os
import signal
import statistics
import struct
import subprocess
import sys
import tempfile
import time

CLK_TCK = os.sysconf("SC_CLK_TCK")
FAKE_PATH = "/dev/video-bench0"
# The node's first size: what a consumer gets that asks for none, the only
# one there was before the node offered more, and the one whose figures
# keep their old names so that results of older commits line up.
FIRST_SIZE = (1280, 720)


def size_text(size):
    return f"{size[0]}x{size[1]}"


def parse_size(text):
    w, h = text.split("x")
    return int(w), int(h)


def frame_bytes(size):
    return size[0] * size[1] * 3 // 2


def at_size(name, size):
    """A Google Benchmark case's name at a size, as floors.cpp makes it."""
    return name if size == FIRST_SIZE else f"{name}_{size_text(size)}"


class MeasureError(Exception):
    pass


def mono_ns():
    return time.clock_gettime_ns(time.CLOCK_MONOTONIC)


def read(path):
    with open(path, encoding="utf-8", errors="replace") as f:
        return f.read()


# ----------------------------------------------------------------- /proc

# Names of the thread that makes frames: the simulated camera's producer,
# and the floor's stand-in for a camera.
CAMERA_THREADS = {"fakecam-frames", "camera"}


def stat_fields(path):
    """Fields of a /proc stat file after the command name, 0 = state."""
    text = read(path)
    return text[text.rindex(")") + 2:].split()


def main_thread_cpu(pid):
    """utime+stime in clock ticks, and on-CPU nanoseconds when the kernel
    keeps them (schedstat), of the thread whose id is the process id."""
    f = stat_fields(f"/proc/{pid}/task/{pid}/stat")
    ticks = int(f[11]) + int(f[12])
    try:
        ns = int(read(f"/proc/{pid}/task/{pid}/schedstat").split()[0])
    except (OSError, ValueError, IndexError):
        ns = None
    return ticks, ns


def thread_times(pid):
    """On-CPU nanoseconds of every thread of a process, by thread id."""
    out = {}
    try:
        tids = os.listdir(f"/proc/{pid}/task")
    except OSError:
        return out
    for tid in tids:
        try:
            text = read(f"/proc/{pid}/task/{tid}/stat")
            comm = text[text.index("(") + 1:text.rindex(")")]
            f = text[text.rindex(")") + 2:].split()
            ns = (int(f[11]) + int(f[12])) * 1e9 / CLK_TCK
            try:
                ns = int(read(f"/proc/{pid}/task/{tid}/schedstat").split()[0])
            except (OSError, ValueError, IndexError):
                pass
            out[int(tid)] = (comm, ns)
        except (OSError, ValueError, IndexError):
            pass
    return out


def process_ticks(pid):
    try:
        f = stat_fields(f"/proc/{pid}/stat")
        return int(f[11]) + int(f[12])
    except (OSError, ValueError, IndexError):
        return 0


def system_busy_ticks():
    for line in read("/proc/stat").splitlines():
        if line.startswith("cpu "):
            v = [int(x) for x in line.split()[1:]]
            # user nice system idle iowait irq softirq steal
            return v[0] + v[1] + v[2] + v[5] + v[6], v[7] if len(v) > 7 else 0
    raise MeasureError("no cpu line in /proc/stat")


def memory(pid, frame):
    """Resident memory of a process while it streams, split into what the
    frames account for and the rest; frame is the bytes of one NV12 frame
    at the streamed size, the least a stream buffer holds."""
    out = {"rss_kib": 0, "anon_kib": 0, "device_view_kib": 0,
           "capture_maps": 0, "capture_kib": 0, "stream_maps": 0, "stream_kib": 0}
    name, perms = "", ""
    for line in read(f"/proc/{pid}/smaps").splitlines():
        parts = line.split()
        if parts and "-" in parts[0] and len(parts) >= 5 and not parts[0].endswith(":"):
            perms = parts[1]
            name = " ".join(parts[5:]) if len(parts) > 5 else ""
            continue
        if not parts:
            continue
        key = parts[0]
        if key == "Size:":
            size = int(parts[1])
            if "fakecam-buffers" in name and "w" not in perms:
                out["capture_maps"] += 1
                out["capture_kib"] += size
            elif "pipewire-memfd" in name and size * 1024 >= frame:
                out["stream_maps"] += 1
                out["stream_kib"] += size
        elif key == "Rss:":
            rss = int(parts[1])
            out["rss_kib"] += rss
            # The simulated camera maps all its buffers writable for its
            # producer; on a board that memory is the driver's, not ours.
            if "fakecam-buffers" in name and "w" in perms:
                out["device_view_kib"] += rss
        elif key == "Anonymous:":
            out["anon_kib"] += int(parts[1])
    out["rss_service_kib"] = out["rss_kib"] - out["device_view_kib"]
    out["buffers_kib"] = out["capture_kib"] + out["stream_kib"]
    return out


ALLOC_FIELDS = ("magic", "malloc", "calloc", "realloc", "memalign", "free",
                "in_ioctl", "other_threads")


def alloc_counts(path):
    try:
        with open(path, "rb") as f:
            raw = f.read(8 * len(ALLOC_FIELDS))
    except OSError:
        return None
    if len(raw) < 8 * len(ALLOC_FIELDS):
        return None
    d = dict(zip(ALLOC_FIELDS, struct.unpack("<8Q", raw)))
    if d["magic"] != 0x616C6C6F63636E74:
        return None
    return d


def allocations(d):
    return d["malloc"] + d["calloc"] + d["realloc"] + d["memalign"]


# ----------------------------------------------------------- processes

class Child:
    """A process of this run; ended only by its own PID."""

    def __init__(self, argv, env, log_path):
        self.log = open(log_path, "w")
        self.proc = subprocess.Popen(argv, env=env, stdin=subprocess.DEVNULL,
                                     stdout=self.log, stderr=subprocess.STDOUT)
        self.pid = self.proc.pid

    def alive(self):
        return self.proc.poll() is None

    def stop(self, bound=10):
        if self.alive():
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(bound)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self.log.close()
        return self.proc.returncode


class Daemon:
    def __init__(self, top, work):
        self.script = os.path.join(top, "scripts", "pw-private")
        self.dir = os.path.join(work, "pw")
        self.started = False

    def start(self):
        r = subprocess.run([self.script, "start", self.dir], stdin=subprocess.DEVNULL,
                           capture_output=True, text=True)
        if r.returncode != 0:
            raise MeasureError("private PipeWire did not start:\n" + r.stderr)
        self.started = True

    def stop(self):
        if self.started:
            subprocess.run([self.script, "stop", self.dir], stdin=subprocess.DEVNULL,
                           capture_output=True)
            self.started = False

    def env(self):
        e = dict(os.environ)
        e.pop("PIPEWIRE_REMOTE", None)
        e.pop("LD_PRELOAD", None)
        e["XDG_RUNTIME_DIR"] = self.dir
        e["PIPEWIRE_RUNTIME_DIR"] = self.dir
        e["XDG_STATE_HOME"] = os.path.join(self.dir, "state")
        e["XDG_CONFIG_HOME"] = os.path.join(self.dir, "config")
        bus = os.path.join(self.dir, "bus-address")
        if os.path.exists(bus):
            e["DBUS_SESSION_BUS_ADDRESS"] = read(bus).strip()
        return e

    def pids(self):
        out = []
        for f in ("pipewire.pid", "wireplumber.pid"):
            try:
                out.append(int(read(os.path.join(self.dir, f)).strip()))
            except (OSError, ValueError):
                pass
        return out


# ------------------------------------------------------------- figures

def percentile(values, q):
    s = sorted(values)
    if not s:
        return None
    k = (len(s) - 1) * q
    lo = int(k)
    hi = min(lo + 1, len(s) - 1)
    return s[lo] + (s[hi] - s[lo]) * (k - lo)


def consumer_frames(path, t0, t1):
    seqs, lat = [], []
    with open(path, encoding="utf-8") as f:
        for line in f:
            p = line.split()
            if len(p) < 6:
                continue
            receipt = int(p[2])
            if t0 <= receipt < t1:
                seqs.append(int(p[0]))
                lat.append(receipt - int(p[1]))
    return seqs, lat


def run_stream(args, daemon, work, tag, producer_argv, producer_env, target, fake_state=None,
               size=FIRST_SIZE):
    """One producer and one consumer in the private daemon, the consumer
    asking for size. Returns the raw sums of one window of args.seconds,
    taken once frames flow and args.warmup has passed; summarize() pools
    the windows of all rounds."""
    env = daemon.env()
    penv = dict(env)
    penv.update(producer_env)
    alloc_file = os.path.join(work, f"{tag}.alloc")
    preload = [os.path.join(args.build, "bench", "libbench-alloc.so")]
    if "LD_PRELOAD" in producer_env:
        preload.append(producer_env["LD_PRELOAD"])
    penv["LD_PRELOAD"] = " ".join(preload)
    penv["ALLOC_COUNT_FILE"] = alloc_file
    out = os.path.join(work, f"{tag}.frames")
    lifetime = args.seconds + args.warmup + 60
    producer = Child(producer_argv, penv, os.path.join(work, f"{tag}.producer.log"))
    consumer = None
    try:
        consumer = Child([os.path.join(args.build, "tests", "test-consumer"), "--target", target,
                          "--seconds", str(lifetime), "--out", out] + consumer_size_args(size),
                         env, os.path.join(work, f"{tag}.consumer.log"))
        # The consumer's output is buffered: a non-empty file means frames
        # have flowed for a while. The bound only keeps a broken run short.
        deadline = time.monotonic() + 30
        while not (os.path.exists(out) and os.path.getsize(out) > 0):
            if time.monotonic() > deadline or not producer.alive() or not consumer.alive():
                ended = ", ".join(f"the {who} ended with status {c.proc.returncode}"
                                  for who, c in (("producer", producer), ("consumer", consumer))
                                  if not c.alive())
                raise MeasureError(f"{tag}: no frame reached the consumer"
                                   + (f" ({ended})" if ended else "")
                                   + f" (logs in {work}/{tag}.*.log)")
            time.sleep(0.05)
        time.sleep(args.warmup)

        ours = [producer.pid, consumer.pid] + daemon.pids()

        def sample():
            ticks, ns = main_thread_cpu(producer.pid)
            busy, steal = system_busy_ticks()
            s = {"t": mono_ns(), "cpu_ticks": ticks, "cpu_ns": ns, "busy": busy, "steal": steal,
                 "ours": sum(process_ticks(p) for p in ours),
                 "alloc": alloc_counts(alloc_file), "threads": thread_times(producer.pid)}
            if fake_state:
                kv = dict(l.split("=", 1) for l in read(fake_state).splitlines() if "=" in l)
                s["fake_frames"] = int(kv.get("frames", 0))
            return s

        a = sample()
        time.sleep(args.seconds)
        b = sample()
        mem = memory(producer.pid, frame_bytes(size))
        if not producer.alive() or not consumer.alive():
            raise MeasureError(f"{tag}: a process ended during the measurement "
                               f"(producer {producer.proc.returncode}, consumer "
                               f"{consumer.proc.returncode}; logs in {work}/{tag}.*.log)")
    finally:
        if consumer is not None:
            consumer.stop()
        producer.stop()

    seqs, lat = consumer_frames(out, a["t"], b["t"])
    if len(seqs) < 10:
        raise MeasureError(f"{tag}: only {len(seqs)} frames in the window")
    wall = (b["t"] - a["t"]) / 1e9
    threads = {}
    for tid, (comm, ns) in b["threads"].items():
        if tid not in a["threads"]:
            continue
        # The main thread is the process; the camera's thread is named (the
        # simulated camera's producer, or the floor's); what is left is, in
        # the service and the floor, PipeWire's data loop, which carries no
        # name of its own (in GStreamer, its streaming threads too).
        if tid == producer.pid:
            role = "main"
        elif comm in CAMERA_THREADS:
            role = "camera"
        else:
            role = "other threads"
        threads[role] = threads.get(role, 0) + (ns - a["threads"][tid][1])
    if "camera" not in threads:
        raise MeasureError(f"{tag}: no thread named {' or '.join(sorted(CAMERA_THREADS))} in the "
                           f"producer, so its threads cannot be told apart: "
                           f"{sorted(set(c for c, _ in b['threads'].values()))}")
    raw = {
        "wall_s": wall,
        "frames": len(seqs),
        # Sequence numbers count frames made (camera) or triggers (floor).
        "sequence_span": seqs[-1] - seqs[0] + 1,
        "gaps": sum(1 for x, y in zip(seqs, seqs[1:]) if y != x + 1),
        "latencies": lat,
        "cpu_ticks": b["cpu_ticks"] - a["cpu_ticks"],
        "cpu_ns": (b["cpu_ns"] - a["cpu_ns"]) if a["cpu_ns"] is not None else None,
        "thread_ns": threads,
        "other_ticks": max(0, (b["busy"] - a["busy"]) - (b["ours"] - a["ours"])),
        "steal_ticks": b["steal"] - a["steal"],
        "memory": mem,
        "alloc": ({k: b["alloc"][k] - a["alloc"][k] for k in ALLOC_FIELDS[1:]}
                  if a["alloc"] and b["alloc"] else None),
    }
    if fake_state:
        raw["device_frames"] = b["fake_frames"] - a["fake_frames"]
    return raw


def summarize(parts):
    """Pools the windows of every round: sums for rates and CPU, all
    samples together for the latency percentiles."""
    wall = sum(p["wall_s"] for p in parts)
    frames = sum(p["frames"] for p in parts)
    span = sum(p["sequence_span"] for p in parts)
    ticks = sum(p["cpu_ticks"] for p in parts)
    lat = [x for p in parts for x in p["latencies"]]
    stat_ns = ticks * 1e9 / CLK_TCK / frames
    sched_ns = None
    if all(p["cpu_ns"] is not None for p in parts):
        sched_ns = sum(p["cpu_ns"] for p in parts) / frames
    # utime+stime count in clock ticks: trusted once the windows hold a
    # second of CPU (1%); below that the kernel's nanosecond count is used.
    if ticks >= CLK_TCK or sched_ns is None:
        cpu, src = stat_ns, "stat"
    else:
        cpu, src = sched_ns, "schedstat"
    roles = {}
    for p in parts:
        for role, ns in p["thread_ns"].items():
            roles[role] = roles.get(role, 0) + ns
    not_camera = sum(ns for role, ns in roles.items() if role != "camera")
    r = {
        "rounds": len(parts),
        # The whole process but the simulated camera's own thread: what a
        # producer costs when the camera is a driver, whatever its threads.
        "process_cpu_per_frame_ns": not_camera / frames,
        "window_s": wall,
        "frames": frames,
        "fps": frames / wall,
        "sequence_per_frame": span / frames,
        "gaps": sum(p["gaps"] for p in parts),
        "latency_median_ns": percentile(lat, 0.5),
        "latency_p99_ns": percentile(lat, 0.99),
        "cpu_per_frame_ns": cpu,
        "cpu_source": src,
        "cpu_ticks": ticks,
        "cpu_per_frame_stat_ns": stat_ns,
        "cpu_per_frame_schedstat_ns": sched_ns,
        "threads_busy": dict(sorted(((k, v / 1e9 / wall) for k, v in roles.items()),
                                    key=lambda kv: -kv[1])),
        "other_load_cores": sum(p["other_ticks"] for p in parts) / CLK_TCK / wall,
        "steal_cores": sum(p["steal_ticks"] for p in parts) / CLK_TCK / wall,
        "memory": parts[-1]["memory"],
    }
    if all(p["alloc"] for p in parts):
        d = {k: sum(p["alloc"][k] for p in parts) for k in ALLOC_FIELDS[1:]}
        r["alloc_window"] = d
        r["allocs_per_frame"] = allocations(d) / frames
    else:
        r["alloc_window"] = None
        r["allocs_per_frame"] = None
    if all("device_frames" in p for p in parts):
        r["device_fps"] = sum(p["device_frames"] for p in parts) / wall
    return r


def run_floor_pair(args, daemon, work, fps, round_no):
    name = "tovrend-bench-floor"
    # Four credits: the simulated camera's four capture buffers.
    argv = [os.path.join(args.build, "bench", "bench-pw-floor"), "--name", name,
            "--fps", str(fps), "--credits", "4", "--seconds", str(args.seconds + args.warmup + 60)]
    return run_stream(args, daemon, work, f"floor-{fps}-{round_no}", argv, {}, name)


def run_service(args, daemon, work, fps, round_no, size=FIRST_SIZE):
    # The simulated camera makes whatever size the service asks of it, and
    # the service asks what the consumer negotiated.
    tag = f"{fps}-{round_no}" if size == FIRST_SIZE else f"{fps}-{round_no}-{size_text(size)}"
    state = os.path.join(work, f"fake-{tag}.state")
    argv = [os.path.join(args.build, "tovrend"), FAKE_PATH]
    return run_stream(args, daemon, work, f"service-{tag}", argv,
                      service_env(args, work, fps, state), "rkisp-camera", state, size)


def consumer_size_args(size):
    # Nothing at the first size, so that those runs stay what they were
    # and need nothing new of the consumer.
    return [] if size == FIRST_SIZE else ["--size", size_text(size)]


PEER_NODE = "tovrend-bench-peer"


def peer_argv():
    """What a user would run instead of the service: GStreamer's V4L2 source
    feeding a PipeWire source node. identity drop-allocation keeps v4l2src
    from taking pipewiresink's empty pool, which fails on a multi-planar
    device."""
    return ["gst-launch-1.0", "-q", "v4l2src", f"device={FAKE_PATH}", "!",
            "video/x-raw,format=NV12,width=1280,height=720,framerate=30/1", "!",
            "identity", "drop-allocation=true", "!", "pipewiresink", "mode=provide",
            f"stream-properties=props,media.class=Video/Source,node.name={PEER_NODE},"
            "media.role=Camera"]


def service_env(args, work, fps, state):
    """The simulated camera, and a configuration file of the service's own
    that sets nothing: the node offers its default sizes under its default
    name, whatever this machine's configuration says."""
    conf = os.path.join(work, "tovrend.conf")
    if not os.path.exists(conf):
        with open(conf, "w", encoding="utf-8") as f:
            f.write("# the defaults\n")
    env = fake_env(args, fps, state)
    env["TOVREND_CONFIG"] = conf
    return env


def fake_env(args, fps, state):
    return {"LD_PRELOAD": os.path.join(args.build, "tests", "fakecam", "libfakecam.so"),
            "FAKECAM_PATH": FAKE_PATH, "FAKECAM_FPS": str(fps), "FAKECAM_STATE": state}


def run_peer(args, daemon, work, fps, round_no):
    state = os.path.join(work, f"fake-peer-{fps}-{round_no}.state")
    return run_stream(args, daemon, work, f"peer-{fps}-{round_no}", peer_argv(),
                      fake_env(args, fps, state), PEER_NODE, state)


def run_idle(args, daemon, work, kind):
    """A producer with no consumer: the CPU it takes (its camera thread
    left out) and whether it holds the device meanwhile."""
    state = os.path.join(work, f"fake-idle-{kind}.state")
    argv = ([os.path.join(args.build, "tovrend"), FAKE_PATH] if kind == "service"
            else peer_argv())
    env = dict(daemon.env())
    env.update(service_env(args, work, 30, state) if kind == "service"
               else fake_env(args, 30, state))
    producer = Child(argv, env, os.path.join(work, f"idle-{kind}.log"))
    try:
        time.sleep(args.warmup + 1)
        if not producer.alive():
            raise MeasureError(f"idle {kind}: the producer ended (log in {work}/idle-{kind}.log)")
        a, t0 = thread_times(producer.pid), mono_ns()
        time.sleep(args.seconds)
        b, t1 = thread_times(producer.pid), mono_ns()
        try:
            kv = dict(l.split("=", 1) for l in read(state).splitlines() if "=" in l)
        except OSError:
            kv = {}
    finally:
        producer.stop()
    busy = sum(ns - a[tid][1] for tid, (comm, ns) in b.items()
               if tid in a and comm not in CAMERA_THREADS)
    return {"cores": busy / (t1 - t0),
            "device_open": int(kv.get("open_fds", 0) or 0) > 0,
            "device_streaming": kv.get("streaming") == "1"}


def service_sizes(args, sizes):
    """The sizes besides the first that the service runs at, in the node's
    order, and why it does not run at each of the others."""
    others = [z for z in sizes if z != FIRST_SIZE]
    if args.service_sizes == "all":
        wanted = others
    elif args.service_sizes == "none":
        wanted = []
    else:
        asked = [parse_size(t) for t in args.service_sizes.split(",") if t]
        for z in asked:
            if z not in sizes:
                raise MeasureError(f"--service-sizes: the node does not offer {size_text(z)} "
                                   f"(it offers {', '.join(size_text(x) for x in sizes)})")
        wanted = [z for z in others if z in asked]
    skipped = {z: "left out by --service-sizes" for z in others if z not in wanted}
    return wanted, skipped


def camera_and_copy(args, work, size, tag):
    """The simulated camera and the copy together at one size, in ns a
    frame (the median of three)."""
    name = at_size("pair/camera_and_copy", size)
    return run_google_benchmark(args, work, f"pipeline-{size_text(size)}-{tag}", f"^{name}/", 3,
                                0.5)[0][name]["median_ns"]


def run_google_benchmark(args, work, tag, bench_filter, repetitions, min_time):
    """Each case's best repetition ("ns"), median and spread. Repetitions
    run in random interleaving, so a fill and its floor share the machine's
    moods; the best of them is what the code costs when left alone, which
    makes the ratio of two best cases the steadiest verdict."""
    out = os.path.join(work, f"{tag}.json")
    argv = [os.path.join(args.build, "bench", "bench-floors"),
            f"--benchmark_filter={bench_filter}",
            f"--benchmark_repetitions={repetitions}",
            "--benchmark_enable_random_interleaving=true",
            f"--benchmark_min_time={min_time}",
            f"--benchmark_out={out}", "--benchmark_out_format=json"]
    r = subprocess.run(argv, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                       stderr=subprocess.PIPE, text=True)
    if r.returncode != 0:
        raise MeasureError("bench-floors failed:\n" + r.stderr)
    data = json.loads(read(out))
    times = {}
    for b in data["benchmarks"]:
        if b.get("error_occurred"):
            raise MeasureError(f"{b['name']}: {b.get('error_message')}")
        if b.get("run_type") != "iteration":
            continue
        unit = {"ns": 1, "us": 1e3, "ms": 1e6, "s": 1e9}[b.get("time_unit", "ns")]
        name = b["run_name"]
        # Cases that wait for another thread are judged on wall time.
        field = "cpu_time"
        if name.endswith("/real_time"):
            name, field = name[:-len("/real_time")], "real_time"
        times.setdefault(name, []).append(b[field] * unit)
    res = {}
    for name, t in times.items():
        med = statistics.median(t)
        res[name] = {"ns": min(t), "median_ns": med, "repetitions": len(t),
                     "cv": statistics.pstdev(t) / statistics.mean(t)}
    return res, data.get("context", {})


# ---------------------------------------------------------------- table

def us(ns):
    return None if ns is None else ns / 1000.0


def row(section, figure, value, unit, floor, floor_text, target=None, higher_is_better=False,
        note="", size=None):
    ratio = None
    if value is not None and floor:
        ratio = value / floor
    verdict = "info"
    if target is not None:
        if target == "zero":
            verdict = "pass" if value == 0 else "MISS"
        elif ratio is None:
            verdict = "n/a"
        elif higher_is_better:
            verdict = "pass" if ratio >= target else "MISS"
        else:
            verdict = "pass" if ratio <= target else "MISS"
    # size: the frame size the figure is for, or None for what holds at
    # every size (the PipeWire floor pair moves no pixels).
    return {"section": section, "figure": figure, "size": size and size_text(size),
            "value": value, "unit": unit,
            "floor": floor, "floor_is": floor_text, "ratio": ratio,
            "target": target, "target_kind": ">=" if higher_is_better else "<=",
            "verdict": verdict, "note": note}


def fmt(v, unit):
    if v is None:
        return "-"
    if unit in ("fps", "KiB"):
        return f"{v:.0f} {unit}"
    if unit == "/frame":
        return f"{v:.2f}"
    return f"{v:.1f} {unit}"


def print_table(rows, header):
    cols = ["figure", "value", "floor", "floor is", "ratio", "target", "verdict"]
    lines = []
    for r in rows:
        tgt = "-"
        if r["target"] == "zero":
            tgt = "= 0"
        elif r["target"] is not None:
            tgt = f"{r['target_kind']} {r['target']}"
        floor = fmt(r["floor"], r["unit"]) if r["unit"] != "/frame" or r["floor"] else "0"
        lines.append([r["figure"], fmt(r["value"], r["unit"]), floor, r["floor_is"],
                      "-" if r["ratio"] is None else f"{r['ratio']:.2f}", tgt, r["verdict"]])
    widths = [max(len(c), *(len(l[i]) for l in lines)) for i, c in enumerate(cols)]
    sep = "  "
    print(header)
    print(sep.join(c.ljust(w) for c, w in zip(cols, widths)))
    print(sep.join("-" * w for w in widths))
    section = None
    for r, l in zip(rows, lines):
        if r["section"] != section:
            section = r["section"]
            print(f"[{section}]")
        print(sep.join(c.ljust(w) for c, w in zip(l, widths)).rstrip())
        if r["note"]:
            print(" " * 4 + "note: " + r["note"])


def threads_note(r):
    return "threads busy: " + ", ".join(f"{k} {100 * v:.1f}%"
                                         for k, v in r["threads_busy"].items())


def load_note(r):
    load = r["other_load_cores"] + r["steal_cores"]
    return f"; other load on this machine {load:.2f} cores" if load >= 0.25 else ""


def line_copy_case(gb, prefix):
    """The padded line copy's case and pitch: floors.cpp picks the pitch."""
    for name in gb:
        if name.startswith(prefix) and name[len(prefix):].isdigit():
            return name, int(name[len(prefix):])
    raise MeasureError(f"no case {prefix}N among the floors")


def size_floors(gb, size):
    """The in-process floors at one size, in ns, by what they are."""
    t = size_text(size)
    first = size == FIRST_SIZE
    lines, pitch = line_copy_case(gb, "floor/copy_lines_pitch" if first
                                  else f"floor/copy_lines_{t}_pitch")
    return {
        "copy": gb[at_size("floor/copy_packed", size)]["ns"],
        "lines": gb[lines]["ns"], "pitch": pitch,
        "convert": gb[f"floor/convert_{t}"]["ns"],
        "fake": gb[at_size("floor/fake_fill", size)]["ns"],
        "fresh": gb[at_size("ref/copy_packed_fresh_source", size)]["ns"],
        "pipeline": gb.get(at_size("pair/camera_and_copy", size), {}).get("ns"),
        "fill_nv12": gb[f"fill/nv12_{t}"]["ns"],
        "fill_nv12_padded": gb[f"fill/nv12_{t}_pitch{pitch}"]["ns"],
        "fill_bgrx": gb[f"fill/bgrx_{t}"]["ns"],
    }


def floor_rows(gb, size, beside_service):
    """What moving one frame of this size costs in process: the copy and
    the conversion, and the service's fill against each. The fill targets
    are ratios to the floor of the same size, so they hold at every size."""
    f = size_floors(gb, size)
    t = size_text(size)
    rows = []
    s = f"floors in process, NV12 {t} (Google Benchmark, best of repetitions)"
    rows.append(row(s, f"memcpy {frame_bytes(size)} B (packed NV12 {size[1]}p)", us(f["copy"]),
                    "us", None, "-", size=size))
    rows.append(row(s, f"line copy, pitch {f['pitch']}", us(f["lines"]), "us", None, "-",
                    size=size))
    rows.append(row(s, f"NV12ToARGBMatrix JPEG {t}", us(f["convert"]), "us", None, "-", size=size))
    rows.append(row(s, "simulated camera's fill of 1 frame", us(f["fake"]), "us", None, "-",
                    size=size))
    if f["pipeline"]:
        when = ("median, taken beside each unpaced run of the service" if beside_service else
                "median of one measurement after the in-process floors (the service is not "
                "run at this size)")
        rows.append(row(s, "camera fill + copy on two cores", 1e9 / f["pipeline"], "fps", None,
                        "-", size=size,
                        note="frames per second that the simulated camera and the copy reach "
                        "together, sharing the memory bus, without PipeWire; " + when))
    rows.append(row(s, "memcpy, source fresh from other core", us(f["fresh"]), "us", us(f["copy"]),
                    "hot memcpy", size=size,
                    note="reference: the copy as the service meets it, its source just written "
                    "by another core (a DMA engine on a board)"))

    s = f"fill alone, {t} (fill_buffer in process, best of repetitions)"
    rows.append(row(s, f"fill NV12 {t}", us(f["fill_nv12"]), "us", us(f["copy"]), "memcpy", 1.1,
                    size=size))
    rows.append(row(s, f"fill NV12 {t}, pitch {f['pitch']}", us(f["fill_nv12_padded"]), "us",
                    us(f["lines"]), "line copy", size=size))
    rows.append(row(s, f"fill BGRx {t}", us(f["fill_bgrx"]), "us", us(f["convert"]), "conversion",
                    1.1, size=size))
    return rows


def pw_floor_rows(p, label):
    s = f"PipeWire floor pair, {label}"
    return [
        row(s, "driver main-thread CPU/delivered cycle", us(p["cpu_per_frame_ns"]), "us", None,
            "-",
            note=f"cpu from {p['cpu_source']} ({p['cpu_ticks']} ticks); "
            f"{p['sequence_per_frame']:.2f} triggers per delivered cycle; "
            + threads_note(p) + load_note(p) + "; moves no pixels, so it is the floor at every "
            "size"),
        row(s, "cycles delivered", p["fps"], "fps", None, "-"),
        row(s, "trigger-to-consumer latency median", us(p["latency_median_ns"]), "us", None, "-"),
        row(s, "trigger-to-consumer latency p99", us(p["latency_p99_ns"]), "us", None, "-"),
    ]


def service_rows(gb, p, v, size, mode, label):
    """The service at one size and pace against floors of that size: the
    copy of a frame of this size plus the PipeWire cycle, which costs the
    same at every size. The targets are ratios to these floors, so they
    scale with the frame by themselves."""
    f = size_floors(gb, size)
    copy, fresh, pipeline = f["copy"], f["fresh"], f["pipeline"]
    rows = []
    s = f"service, simulated camera {label}, NV12 {size_text(size)}"

    def add(*a, **k):
        rows.append(row(s, *a, size=size, **k))

    add("main-thread CPU/delivered frame", us(v["cpu_per_frame_ns"]), "us",
        us(copy + p["cpu_per_frame_ns"]), "copy + PW cycle", 1.3,
        note=f"cpu from {v['cpu_source']} ({v['cpu_ticks']} ticks); "
        + threads_note(v) + load_note(v))
    add("  same, against fresh-source copy", us(v["cpu_per_frame_ns"]), "us",
        us(fresh + p["cpu_per_frame_ns"]), "fresh copy + PW cycle")
    if mode == 0:
        by_pipe = 1e9 / (1e9 / p["fps"] + copy)
        by_camera = 1e9 / pipeline
        allowed = min(by_pipe, by_camera)
        bound = ("the simulated camera's fill sharing the machine with the copy "
                 f"(PipeWire cycle + copy alone would allow {by_pipe:.0f} fps)"
                 if by_camera < by_pipe else
                 f"PipeWire cycle + copy (camera fill + copy allow {by_camera:.0f} fps)")
        add("delivered frames", v["fps"], "fps", allowed, "floors allow", 0.8,
            higher_is_better=True,
            note=f"bound: {bound}; the camera made {v['device_fps']:.0f} fps, "
            f"{v['sequence_per_frame']:.2f} camera frames per delivered one")
    else:
        add("delivered frames", v["fps"], "fps", p["fps"], "floor pair",
            note=f"{v['gaps']} gaps in sequence" if v["gaps"] else "")
    add("capture-to-consumer latency median", us(v["latency_median_ns"]), "us",
        us(copy + p["latency_median_ns"]), "copy + PW latency", 1.3)
    add("  same, against fresh-source copy", us(v["latency_median_ns"]), "us",
        us(fresh + p["latency_median_ns"]), "fresh copy + PW latency")
    add("capture-to-consumer latency p99", us(v["latency_p99_ns"]), "us",
        us(copy + p["latency_p99_ns"]), "copy + PW p99")
    a_note = ""
    w = v["alloc_window"]
    if w:
        a_note = (f"main thread in {v['window_s']:.0f} s: {allocations(w)} allocations, "
                  f"{w['free']} frees; inside ioctl (simulated camera) {w['in_ioctl']}; "
                  f"other threads {w['other_threads']}")
    add("heap allocations/frame (main thread)", v["allocs_per_frame"], "/frame",
        p["allocs_per_frame"], "PW floor pair", "zero", note=a_note)
    m = v["memory"]
    add("resident memory while streaming", m["rss_service_kib"], "KiB", m["buffers_kib"],
        "buffers",
        note=(f"buffers: {m['capture_maps']} capture maps {m['capture_kib']} KiB "
              f"+ {m['stream_maps']} stream buffers {m['stream_kib']} KiB; "
              f"anonymous {m['anon_kib']} KiB; the simulated camera's own view "
              f"({m['device_view_kib']} KiB) left out; floor pair RSS "
              f"{p['memory']['rss_kib']} KiB"))
    if v["rounds"] < p["rounds"]:
        rows[0]["note"] += (f"; {v['rounds']} window(s) of {v['window_s'] / v['rounds']:.0f} s "
                            f"against the floor pair's {p['rounds']}")
    return rows


def not_measured_row(size, why):
    r = row(f"service, simulated camera, NV12 {size_text(size)}", "service at this size", None, "",
            None, "-", note=why, size=size)
    r["verdict"] = "not measured"
    return r


def build_rows(gb, pw, svc, sizes, skipped):
    """Floors size by size, then per pace the PipeWire floor pair and the
    service at each size; skipped: why the service was not run at a size."""
    rows = []
    for size in sizes:
        rows += floor_rows(gb, size, size in svc)
    for mode, label in ((0, "unpaced"), (30, "30 fps")):
        rows += pw_floor_rows(pw[mode], label)
        for size in sizes:
            if size in svc:
                rows += service_rows(gb, pw[mode], svc[size][mode], size, mode, label)
    rows += [not_measured_row(size, skipped[size]) for size in sizes if size not in svc]
    return rows


def peer_rows(v, g, idle):
    """The service beside the GStreamer pipeline a user would otherwise run,
    both on the simulated camera at 30 fps in the same daemon; the ratio is
    the pipeline's figure over the service's, so above 1 favours the
    service."""
    s = "the GStreamer pipeline instead (v4l2src ! pipewiresink), 30 fps, NV12 1280x720"
    rows = []

    def add(*a, **k):
        rows.append(row(s, *a, **k))

    add("process CPU/delivered frame, service", us(v["process_cpu_per_frame_ns"]), "us", None, "-",
        size=FIRST_SIZE, note="every thread but the simulated camera's; " + threads_note(v))
    add("process CPU/delivered frame, pipeline", us(g["process_cpu_per_frame_ns"]), "us",
        us(v["process_cpu_per_frame_ns"]), "service", size=FIRST_SIZE,
        note=threads_note(g) + load_note(g))
    add("resident memory while streaming, pipeline", g["memory"]["rss_kib"], "KiB",
        v["memory"]["rss_kib"], "service", size=FIRST_SIZE,
        note="whole processes, each with the simulated camera's own view of its "
        f"buffers ({v['memory']['device_view_kib']} KiB for the service)")
    add("delivered frames, pipeline", g["fps"], "fps", v["fps"], "service", size=FIRST_SIZE,
        note=f"{g['gaps']} gaps in sequence" if g["gaps"] else "")
    # No consumer, so no size.
    for kind in ("service", "peer"):
        i = idle[kind]
        who = "service" if kind == "service" else "pipeline"
        add(f"CPU with no consumer, {who}", 100 * i["cores"], "%", None, "-",
            note=("holds the device open" + (" and streams" if i["device_streaming"] else ""))
            if i["device_open"] else "device closed")
    return rows


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--build", required=True)
    ap.add_argument("--top", required=True)
    ap.add_argument("--out", help="JSON results (default BUILD/bench/results.json)")
    ap.add_argument("--seconds", type=float, default=8, help="window per stream run and round")
    ap.add_argument("--rounds", type=int, default=2,
                    help="stream runs per case, in alternating order")
    ap.add_argument("--warmup", type=float, default=1.5)
    ap.add_argument("--repetitions", type=int, default=5)
    ap.add_argument("--min-time", type=float, default=0.2)
    ap.add_argument("--service-sizes", default="all",
                    help="sizes besides 1280x720 to run the service at, WxH separated by commas, "
                    "'all' (every size the floors cover) or 'none'; the floors cover every size")
    args = ap.parse_args()
    if args.service_sizes not in ("all", "none"):
        try:
            [parse_size(t) for t in args.service_sizes.split(",") if t]
        except ValueError:
            ap.error(f"--service-sizes: not WxH,...: {args.service_sizes}")
    out = args.out or os.path.join(args.build, "bench", "results.json")

    started = time.time()
    loadavg = read("/proc/loadavg").split()[:3]
    work = tempfile.mkdtemp(prefix="tovrend-bench-")
    daemon = Daemon(args.top, work)
    parts, pipeline = {}, {}
    try:
        print("bench: in-process floors ...", file=sys.stderr)
        gb, gb_context = run_google_benchmark(args, work, "floors", "^(floor|fill|ref)/",
                                              args.repetitions, args.min_time)
        sizes = [parse_size(t) for t in
                 gb_context.get("frame_sizes", size_text(FIRST_SIZE)).split(",")]
        if FIRST_SIZE not in sizes:
            raise MeasureError(f"the floors cover {gb_context.get('frame_sizes')}, "
                               f"not {size_text(FIRST_SIZE)}")
        others, skipped = service_sizes(args, sizes)
        # The other sizes share the rounds out between them (with the two
        # rounds of the defaults, one each), so that each size adds two
        # stream runs, unpaced and 30 fps, rather than two a round.
        per_round = max(1, -(-len(others) // args.rounds))
        chunks = [others[k:k + per_round] for k in range(0, len(others), per_round)] or [[]]
        for size in sizes:
            if size not in others and size != FIRST_SIZE:
                # Not beside a service run, but still what the camera and
                # the copy reach together at this size.
                pipeline[size] = [camera_and_copy(args, work, size, "once")]
        print("bench: private PipeWire ...", file=sys.stderr)
        daemon.start()
        for i in range(args.rounds):
            here = [FIRST_SIZE] + chunks[i % len(chunks)]
            order = ([("floor", 0, FIRST_SIZE)] + [("service", 0, z) for z in here]
                     + [("floor", 30, FIRST_SIZE)] + [("service", 30, z) for z in here]
                     + [("peer", 30, FIRST_SIZE)])
            # Every other round runs backwards, so that a drift in the
            # machine's load weighs on floor and service alike.
            for kind, mode, size in (order if i % 2 == 0 else order[::-1]):
                print(f"bench: round {i + 1}, {kind}, {'unpaced' if mode == 0 else '30 fps'}"
                      + ("" if size == FIRST_SIZE else f", {size_text(size)}") + " ...",
                      file=sys.stderr)
                if kind == "service":
                    r = run_service(args, daemon, work, mode, i, size)
                else:
                    r = {"floor": run_floor_pair, "peer": run_peer}[kind](args, daemon, work,
                                                                          mode, i)
                parts.setdefault((kind, mode, size), []).append(r)
                if (kind, mode) == ("service", 0):
                    # The camera-and-copy floor swings with the load on the
                    # other core, so it is taken right beside each unpaced run.
                    pipeline.setdefault(size, []).append(camera_and_copy(args, work, size, i))
        idle = {}
        for kind in ("service", "peer"):
            print(f"bench: {kind} with no consumer ...", file=sys.stderr)
            idle[kind] = run_idle(args, daemon, work, kind)
    except MeasureError as e:
        print(f"bench: could not measure: {e}", file=sys.stderr)
        return 2
    finally:
        daemon.stop()

    pw = {m: summarize(parts[("floor", m, FIRST_SIZE)]) for m in (0, 30)}
    svc = {z: {m: summarize(parts[("service", m, z)]) for m in (0, 30)}
           for z in [FIRST_SIZE] + others}
    peer = summarize(parts[("peer", 30, FIRST_SIZE)])
    for size, p in pipeline.items():
        gb[at_size("pair/camera_and_copy", size)] = {"ns": statistics.mean(p),
                                                     "beside_each_run": p}
    rows = build_rows(gb, pw, svc, sizes, skipped) + peer_rows(svc[FIRST_SIZE][30], peer, idle)
    header = (f"tovrend benchmarks: {os.cpu_count()} CPUs, load average before the run "
              f"{' '.join(loadavg)}; stream figures pooled over {args.rounds} x "
              f"{args.seconds:g} s; NV12 {', '.join(size_text(z) for z in sizes)}; "
              f"{time.time() - started:.0f} s in all")
    print_table(rows, header)
    # The same figure stands in several sections (pace, size): each miss
    # says which.
    misses = [f"{r['figure'].strip()} [{r['section']}]" for r in rows if r["verdict"] == "MISS"]
    print(f"\n{len(misses)} target(s) missed" + "".join(f"\n  {m}" for m in misses))

    results = {
        "when": time.strftime("%Y-%m-%dT%H:%M:%S%z"),
        "commit": subprocess.run(["git", "-C", args.top, "rev-parse", "HEAD"],
                                 capture_output=True, text=True).stdout.strip() or None,
        "machine": {"cpus": os.cpu_count(), "loadavg_before": loadavg,
                    "google_benchmark": gb_context},
        "settings": {"seconds": args.seconds, "rounds": args.rounds, "warmup": args.warmup,
                     "repetitions": args.repetitions, "min_time": args.min_time},
        "floors_ns": gb,
        "frame_sizes": [size_text(z) for z in sizes],
        "pipewire_floor": {str(k): v for k, v in pw.items()},
        # 1280x720 where it always was; the other sizes by size.
        "service": {str(k): v for k, v in svc[FIRST_SIZE].items()},
        "service_other_sizes": {size_text(z): {str(k): v for k, v in svc[z].items()}
                                for z in others},
        "service_not_run": {size_text(z): why for z, why in skipped.items()},
        "gstreamer_peer": {"30": peer, "idle": idle},
        "rows": rows,
    }
    os.makedirs(os.path.dirname(out), exist_ok=True)
    with open(out, "w", encoding="utf-8") as f:
        json.dump(results, f, indent=2)
    print(f"results: {out}")
    subprocess.run(["rm", "-rf", work])
    return 0


if __name__ == "__main__":
    sys.exit(main())
