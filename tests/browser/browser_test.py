#!/usr/bin/env python3
"""The desktop path end to end, in a real browser.

A private session bus with PipeWire and WirePlumber, the service on the
simulated camera, xdg-desktop-portal with its Camera portal and a private
permission store that grants the camera, a page served from 127.0.0.1, and
a headless browser whose PipeWire camera support is switched on. The page
opens the camera with getUserMedia, checks the track and the picture and
reports back here; this script checks the report, keeps a screenshot, closes
the page and checks that the service let go of the device.

With --ramp the camera shows a still grey ramp instead, twice: made in
full range by a camera that flags colour conversion, and in limited range.
The page reads the greys each time; they must agree, since browsers render
a camera's NV12 as limited range whatever it announces.

With --sizes the page opens the camera three times, one after the other:
without constraints (whatever the browser picks, printed), then asking
exactly 640x480 and exactly 1920x1080. Each of the two must come from the
camera streaming at that size (the simulated camera's state and the
service's log while the page holds the track), and the picture must be the
camera's pattern at that size, not a scaled one.

With --two-cameras two simulated cameras are served by two services: the
first as always, the second named by a configuration file as another
camera of the board is. After permission the page's device list must show
both, labelled and told apart, and each opened by its device id must give
its own camera's frames.

Exit status 0 when all of it holds, 1 otherwise, with the reasons printed.
"""
import argparse
import http.server
import json
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time
import urllib.parse

# Nothing of a run may land in the source tree.
sys.dont_write_bytecode = True
import cdp  # noqa: E402
import marionette  # noqa: E402

DEVICE = '/dev/video-sim0'
NODE = 'rkisp-camera'
LABEL = 'Camera'
PORTAL_NAME = 'org.freedesktop.portal.Desktop'
FAKECAM_STATE = os.path.join(os.path.dirname(os.path.abspath(__file__)), '..', '..', 'scripts', 'fakecam-state')
FRAMES = 6
# A browser that crashes gets a fresh start, this many sessions in all.
BROWSER_SESSIONS = 3
WINDOW = (1320, 980)
T0 = time.monotonic()
# Lines repeated at the end of the output: what the browser chose where the
# test lets it choose.
SUMMARY = []


def say(msg):
    print('[%6.1f s] %s' % (time.monotonic() - T0, msg), flush=True)


class Failure(Exception):
    pass


def wait_for(pred, bound, what):
    """Polls pred until it holds; the bound only keeps a broken run from
    hanging and is never what is being tested."""
    end = time.monotonic() + bound
    while True:
        value = pred()
        if value:
            return value
        if time.monotonic() > end:
            raise Failure('%s: not within %d s' % (what, bound))
        time.sleep(0.1)


def run(argv, env, check=True):
    p = subprocess.run(argv, env=env, stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=60)
    if check and p.returncode != 0:
        raise Failure('%s failed (%d): %s' % (' '.join(argv), p.returncode, p.stderr.strip()))
    return p


def read_kv(path):
    p = subprocess.run([FAKECAM_STATE, path], stdin=subprocess.DEVNULL, capture_output=True, text=True)
    return json.loads(p.stdout) if p.returncode == 0 else {}


def tail(path, lines=25):
    try:
        with open(path, errors='replace') as f:
            return ''.join(f.readlines()[-lines:])
    except OSError:
        return '(no %s)\n' % path


class PageServer:
    """Serves the page and takes what it reports. A page that opens the
    camera more than once posts a checkpoint at each stage; on_checkpoint
    looks at the cameras then, before the answer lets the page go on, and
    what it saw is kept here as well as sent back."""

    def __init__(self, page_dir):
        self.page_dir = page_dir
        self.logs = []
        self.report = None
        self.reported = threading.Event()
        self.checkpoints = []
        self.on_checkpoint = None
        outer = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                name = self.path.split('?', 1)[0].lstrip('/') or 'index.html'
                path = os.path.join(outer.page_dir, os.path.basename(name))
                if name != os.path.basename(name) or not os.path.isfile(path):
                    self.send_error(404)
                    return
                types = {'.html': 'text/html', '.js': 'text/javascript'}
                with open(path, 'rb') as f:
                    body = f.read()
                self.send_response(200)
                self.send_header('content-type', types.get(os.path.splitext(path)[1], 'application/octet-stream') + '; charset=utf-8')
                self.send_header('content-length', str(len(body)))
                self.send_header('cache-control', 'no-store')
                self.end_headers()
                self.wfile.write(body)

            def do_POST(self):
                length = int(self.headers.get('content-length', 0))
                try:
                    body = json.loads(self.rfile.read(length) or b'null')
                except ValueError:
                    body = None
                if self.path == '/log' and isinstance(body, dict):
                    outer.logs.append(str(body.get('msg')))
                    say('page: %s' % body.get('msg'))
                elif self.path == '/report' and isinstance(body, dict) and not outer.reported.is_set():
                    outer.report = body
                    outer.reported.set()
                elif self.path == '/checkpoint' and isinstance(body, dict) and outer.on_checkpoint:
                    # Whatever goes wrong here must reach the page and the
                    # report, not end the page's request unanswered.
                    try:
                        seen = dict(body, seen=outer.on_checkpoint(body))
                    except Exception as e:
                        seen = dict(body, seen={'error': '%s: %s' % (type(e).__name__, e), 'cameras': []})
                    outer.checkpoints.append(seen)
                    answer = json.dumps(seen['seen']).encode()
                    self.send_response(200)
                    self.send_header('content-type', 'application/json')
                    self.send_header('content-length', str(len(answer)))
                    self.end_headers()
                    self.wfile.write(answer)
                    return
                self.send_response(204)
                self.end_headers()

            def log_message(self, *args):
                pass

        self.httpd = http.server.ThreadingHTTPServer(('127.0.0.1', 0), Handler)
        self.httpd.daemon_threads = True
        self.url = 'http://127.0.0.1:%d/index.html' % self.httpd.server_address[1]
        self.thread = threading.Thread(target=self.httpd.serve_forever, daemon=True)
        self.thread.start()

    def reset(self):
        self.logs = []
        self.report = None
        self.checkpoints = []
        self.reported.clear()

    def stop(self):
        self.httpd.shutdown()
        self.httpd.server_close()


STREAMING_LINE = re.compile(r'camera streaming (\d+)x(\d+) NV12 from (\S+)')


class Camera:
    """One simulated camera and the service that publishes it: the device
    path the camera answers to, the node the service must publish, the
    label a page must see, the camera's FAKECAM_* settings and what else the
    service's environment holds (a configuration file)."""

    def __init__(self, device=DEVICE, node=NODE, label=LABEL, camera_env=None, service_env=None):
        self.device = device
        self.node = node
        self.label = label
        self.camera_env = dict(camera_env or {})
        self.service_env = dict(service_env or {})
        self.service = None
        self.service_log = self.state = self.fail_file = None

    def start(self, args, env, tmp, tag):
        self.state = os.path.join(tmp, 'camera-state%s' % tag)
        self.fail_file = os.path.join(tmp, 'break-camera%s' % tag)
        self.service_log = os.path.join(tmp, 'service%s.log' % tag)
        env = dict(env, LD_PRELOAD=args.fakecam, FAKECAM_PATH=self.device,
                   FAKECAM_STATE=self.state, FAKECAM_FAIL_FILE=self.fail_file, PIPEWIRE_DEBUG='3',
                   **self.camera_env)
        if 'TOVREND_CONFIG' not in self.service_env:
            # The machine's own configuration file must not change the
            # service under test.
            env['TOVREND_CONFIG'] = os.path.join(tmp, 'empty.conf')
            with open(env['TOVREND_CONFIG'], 'w') as f:
                f.write('# nothing: the built-in defaults\n')
        env.update(self.service_env)
        with open(self.service_log, 'wb') as log:
            self.service = subprocess.Popen([args.service, self.device], env=env, stdin=subprocess.DEVNULL,
                                            stdout=log, stderr=subprocess.STDOUT)

    def kv(self):
        return read_kv(self.state)

    def closed(self):
        kv = self.kv()
        return kv.get('open_fds', '0') == '0' and kv.get('live_mappings', '0') == '0'

    def log_text(self):
        try:
            with open(self.service_log, errors='replace') as f:
                return f.read()
        except OSError:
            return ''

    def last_streaming(self):
        """The size of the service's latest "camera streaming" line for
        this device, or None."""
        found = [(int(w), int(h)) for w, h, dev in STREAMING_LINE.findall(self.log_text()) if dev == self.device]
        return found[-1] if found else None

    def seen(self):
        """What the camera and its service show right now."""
        kv = self.kv()
        size = self.last_streaming()
        return {'device': self.device, 'label': self.label, 'streaming': kv.get('streaming') == '1',
                'width': int(kv.get('width', '0') or 0), 'height': int(kv.get('height', '0') or 0),
                'frames': int(kv.get('frames', '0') or 0), 'opens': int(kv.get('opens', '0') or 0),
                'logged': '%dx%d' % size if size else None}


class Desktop:
    """Bus, PipeWire, WirePlumber, the services and the portal, all private."""

    def __init__(self, args, tmp, cameras):
        self.args = args
        self.cameras = cameras
        self.tmp = tmp
        self.run_dir = os.path.join(tmp, 'run')
        self.portal = None
        self.pw_started = False
        env = {k: v for k, v in os.environ.items()
               if k not in ('DISPLAY', 'WAYLAND_DISPLAY', 'PIPEWIRE_REMOTE', 'LD_PRELOAD',
                            'DBUS_SESSION_BUS_ADDRESS', 'XDG_CURRENT_DESKTOP', 'XDG_SESSION_TYPE')}
        for var, sub in (('HOME', 'home'), ('XDG_DATA_HOME', 'data'), ('XDG_CONFIG_HOME', 'config'),
                         ('XDG_CACHE_HOME', 'cache'), ('XDG_STATE_HOME', 'state')):
            env[var] = os.path.join(tmp, sub)
            os.makedirs(env[var], mode=0o700)
        env['XDG_RUNTIME_DIR'] = env['PIPEWIRE_RUNTIME_DIR'] = self.run_dir
        # No dconf or accessibility bus to be activated on the private bus.
        env['GSETTINGS_BACKEND'] = 'memory'
        env['NO_AT_BRIDGE'] = '1'
        self.env = env

    @property
    def first(self):
        return self.cameras[0]

    def start(self):
        # The bus's activated services (the permission store among them)
        # inherit this environment, so they keep to the private folders.
        p = run([self.args.pw_private, 'start', self.run_dir], self.env, check=False)
        if p.returncode != 0:
            raise Failure('private PipeWire did not start: %s' % p.stderr.strip())
        self.pw_started = True
        with open(os.path.join(self.run_dir, 'bus-address')) as f:
            self.env['DBUS_SESSION_BUS_ADDRESS'] = f.read().strip()
        say('private PipeWire and WirePlumber up')

        for i, cam in enumerate(self.cameras):
            cam.start(self.args, self.env, self.tmp, '' if i == 0 else '-%d' % i)
        for cam in self.cameras:
            node_id = wait_for(lambda: self.node_published(cam), 20,
                               'the service of %s publishing its node' % cam.device)
            say('service published "%s" (id %s) for %s' % (cam.node, node_id, cam.device))

        self.grant_camera()

        # The portal counts cameras when it starts, so it comes after the nodes.
        self.portal_log = os.path.join(self.tmp, 'portal.log')
        env = dict(self.env, XDG_DESKTOP_PORTAL_DIR=self.args.portals, XDG_CURRENT_DESKTOP='tovrendtest')
        with open(self.portal_log, 'wb') as log:
            self.portal = subprocess.Popen([self.args.portal], env=env, stdin=subprocess.DEVNULL,
                                           stdout=log, stderr=subprocess.STDOUT)
        wait_for(self.portal_owns_name, 20, 'xdg-desktop-portal taking its bus name')
        wait_for(self.portal_sees_camera, 20, 'the Camera portal reporting a camera')
        say('portal up, IsCameraPresent true')

    def node_published(self, cam):
        for c in self.cameras:
            if c.service is not None and c.service.poll() is not None:
                raise Failure('the service of %s ended with status %s:\n%s'
                              % (c.device, c.service.returncode, tail(c.service_log)))
        p = run(['pw-dump'], self.env, check=False)
        if p.returncode != 0:
            return False
        try:
            objects = json.loads(p.stdout)
        except ValueError:
            return False
        for o in objects:
            props = (o.get('info') or {}).get('props') or {}
            if o.get('type') == 'PipeWire:Interface:Node' and props.get('node.name') == cam.node:
                return o.get('id', True)
        return False

    def gdbus(self, dest, path, method, *args, check=True):
        return run(['gdbus', 'call', '--session', '--dest', dest, '--object-path', path,
                    '--method', method] + list(args), self.env, check=check)

    def grant_camera(self):
        # A host application's app id is "" and the portal grants without
        # asking when the store says "yes" for it.
        store = ('org.freedesktop.impl.portal.PermissionStore', '/org/freedesktop/impl/portal/PermissionStore')
        self.gdbus(*store, 'org.freedesktop.impl.portal.PermissionStore.SetPermission',
                   'devices', 'true', 'camera', '', "['yes']")
        got = self.gdbus(*store, 'org.freedesktop.impl.portal.PermissionStore.Lookup', 'devices', 'camera').stdout
        if "'': ['yes']" not in got:
            raise Failure('the permission store did not keep the camera grant: %s' % got.strip())
        say('camera granted in the private permission store')

    def portal_owns_name(self):
        """True once the portal started here owns its name. Asks the bus,
        not the portal: a call to the portal's name while nobody owns it
        would have the bus start a second portal with the desktop's
        backends instead of the test's."""
        if self.portal.poll() is not None:
            raise Failure('xdg-desktop-portal ended with status %s:\n%s' % (self.portal.returncode, tail(self.portal_log)))
        bus = ('org.freedesktop.DBus', '/org/freedesktop/DBus')
        p = self.gdbus(*bus, 'org.freedesktop.DBus.GetNameOwner', PORTAL_NAME, check=False)
        if p.returncode != 0:
            return False
        owner = p.stdout.strip().strip('(),').strip("'")
        p = self.gdbus(*bus, 'org.freedesktop.DBus.GetConnectionUnixProcessID', owner, check=False)
        pid = p.stdout.strip().strip('(),').split()[-1] if p.returncode == 0 else ''
        if pid != str(self.portal.pid):
            raise Failure('%s is owned by process %s, not by the portal started here (%d)'
                          % (PORTAL_NAME, pid or '?', self.portal.pid))
        return True

    def portal_sees_camera(self):
        if self.portal.poll() is not None:
            raise Failure('xdg-desktop-portal ended with status %s:\n%s' % (self.portal.returncode, tail(self.portal_log)))
        p = self.gdbus(PORTAL_NAME, '/org/freedesktop/portal/desktop',
                       'org.freedesktop.DBus.Properties.Get', 'org.freedesktop.portal.Camera',
                       'IsCameraPresent', check=False)
        return p.returncode == 0 and 'true' in p.stdout

    def cameras_closed(self):
        return all(cam.closed() for cam in self.cameras)

    def checkpoint(self, body):
        """What the page's checkpoint asks for: with phase "live" (the page
        holds a track) what each camera shows; with "released" (the page
        stopped its track) the same once every device is closed again, or
        what kept one open."""
        released = None
        if body.get('phase') == 'released':
            try:
                wait_for(self.cameras_closed, 20, 'the devices closed after the track stopped')
                released = True
            except Failure:
                released = False
        seen = {'cameras': [cam.seen() for cam in self.cameras]}
        if released is not None:
            seen['released'] = released
        say('checkpoint %s %s: %s' % (body.get('step'), body.get('phase'), json.dumps(seen)))
        return seen

    def stop(self):
        problems = []
        if self.portal is not None and self.portal.poll() is not None:
            problems.append('xdg-desktop-portal ended during the test with status %s' % self.portal.returncode)
        if self.portal is not None and self.portal.poll() is None:
            self.portal.terminate()
            try:
                self.portal.wait(10)
            except subprocess.TimeoutExpired:
                self.portal.kill()
                self.portal.wait()
        for cam in self.cameras:
            service = cam.service
            if service is None:
                continue
            which = 'the service' if len(self.cameras) == 1 else 'the service of %s' % cam.device
            ended_before = service.poll() is not None
            if not ended_before:
                service.send_signal(signal.SIGTERM)
                try:
                    service.wait(20)
                except subprocess.TimeoutExpired:
                    service.kill()
                    service.wait()
                    problems.append('%s did not end on SIGTERM' % which)
            if ended_before:
                problems.append('%s ended during the test with status %s' % (which, service.returncode))
            elif service.returncode not in (0, -signal.SIGKILL):
                problems.append('%s ended on SIGTERM with status %s' % (which, service.returncode))
        if self.pw_started:
            run([self.args.pw_private, 'stop', self.run_dir], self.env, check=False)
        return problems


def chromium_argv(binary, profile):
    return [binary, '--headless=new', '--no-sandbox', '--disable-gpu', '--disable-quic',
            '--no-first-run', '--no-default-browser-check', '--disable-background-networking',
            '--disable-component-update', '--disable-sync', '--password-store=basic',
            '--no-proxy-server', '--hide-scrollbars', '--autoplay-policy=no-user-gesture-required',
            '--user-data-dir=' + profile, '--use-fake-ui-for-media-stream',
            # Without it Chromium looks only for V4L2 devices.
            '--enable-features=WebRtcPipeWireCamera',
            '--window-size=%d,%d' % WINDOW, '--remote-debugging-pipe', 'about:blank']


FIREFOX_PREFS = {
    'marionette.port': 0,
    # Without it Firefox looks only for V4L2 devices.
    'media.webrtc.camera.allow-pipewire': True,
    # Firefox's own prompt; the portal's permission store still decides.
    'media.navigator.permission.disabled': True,
    'media.navigator.streams.fake': False,
    'media.autoplay.default': 0,
    'media.autoplay.blocking_policy': 0,
    'browser.shell.checkDefaultBrowser': False,
    'browser.startup.homepage_override.mstone': 'ignore',
    'browser.aboutwelcome.enabled': False,
    'browser.startup.page': 0,
    'datareporting.policy.dataSubmissionEnabled': False,
    'datareporting.healthreport.uploadEnabled': False,
    'toolkit.telemetry.reportingpolicy.firstRun': False,
    'app.update.disabledForTesting': True,
    'app.normandy.enabled': False,
    'extensions.update.enabled': False,
    'network.captive-portal-service.enabled': False,
    'network.connectivity-service.enabled': False,
    'network.proxy.type': 0,
    'browser.safebrowsing.update.enabled': False,
    'browser.safebrowsing.malware.enabled': False,
    'browser.safebrowsing.phishing.enabled': False,
    'browser.safebrowsing.downloads.enabled': False,
    'dom.disable_beforeunload': True,
}


def write_firefox_profile(profile):
    with open(os.path.join(profile, 'user.js'), 'w') as f:
        for k, v in FIREFOX_PREFS.items():
            f.write('user_pref(%s, %s);\n' % (json.dumps(k), json.dumps(v)))


def check_picture(r, size, label):
    """One opening of the camera as the page saw it: the track's label,
    its settings and frames of the given size at 30 per second, and FRAMES
    new frames that are the camera's pattern at that very size (a picture
    made at another size and scaled does not fit it)."""
    problems = []
    if r.get('label') != label:
        problems.append('track label %r, expected %r' % (r.get('label'), label))
    s = r.get('settings') or {}
    if (s.get('width'), s.get('height')) != tuple(size):
        problems.append('track settings %sx%s, expected %dx%d' % (s.get('width'), s.get('height'), *size))
    if not isinstance(s.get('frameRate'), (int, float)) or round(s['frameRate']) != 30:
        problems.append('track settings frameRate %r, expected 30' % s.get('frameRate'))
    if (r.get('videoWidth'), r.get('videoHeight')) != tuple(size):
        problems.append('frames are %sx%s, expected %dx%d' % (r.get('videoWidth'), r.get('videoHeight'), *size))
    frames = r.get('frames') or []
    if len(frames) < FRAMES:
        problems.append('%d frames checked, expected %d' % (len(frames), FRAMES))
    share = r.get('maxBadShare', 0.02)
    for i, f in enumerate(frames):
        if f['used'] < f['samples'] / 2:
            problems.append('frame %d: only %d of %d samples usable' % (i, f['used'], f['samples']))
        if f['bad'] > share * f['used']:
            problems.append('frame %d: %d of %d sampled pixels differ from the pattern by more than %s'
                            % (i, f['bad'], f['used'], r.get('tolerance')))
    if len({f['s'] for f in frames}) < 3:
        problems.append('the frames do not change (sequence fits %s)' % [f['s'] for f in frames])
    return problems


def camera_size(checkpoints):
    """The size the first camera streamed when the page reported; a page
    that asks nothing gets the browser's choice among the node's sizes,
    which must reach the page unscaled."""
    c = first_seen(seen_at(checkpoints, REPORTED, 'live'))
    return c.get('width', 0), c.get('height', 0)


def check_report(r, desktop, checkpoints):
    """The test's own reading of the page's report."""
    if not isinstance(r, dict):
        return ['no report from the page']
    size = camera_size(checkpoints)
    SUMMARY.append('asked for no size, the browser took %s (the camera streaming %s)'
                   % (size_text(r.get('videoWidth'), r.get('videoHeight')), size_text(*size)))
    say(SUMMARY[-1])
    return list(r.get('problems') or []) + check_picture(r, size, LABEL)


def check_ramp_report(r, desktop, checkpoints):
    """The page's reading of the grey ramp: the track at the camera's size,
    and one grey per column."""
    if not isinstance(r, dict):
        return ['no report from the page']
    problems = list(r.get('problems') or [])
    w, h = camera_size(checkpoints)
    s = r.get('settings') or {}
    if (s.get('width'), s.get('height')) != (w, h):
        problems.append('track settings %sx%s, expected %dx%d' % (s.get('width'), s.get('height'), w, h))
    ramp = r.get('ramp') or []
    if len(ramp) != w:
        problems.append('the page read %d columns of the ramp, expected %d' % (len(ramp), w))
    return problems


def size_text(w, h):
    return '%sx%s' % (w, h)


# What the test saw when the page reported, kept as a checkpoint of its own.
REPORTED = 'page reported'


def seen_at(checkpoints, step, phase):
    """What the test itself saw at the page's last checkpoint of a step
    (a step tried twice counts by its last try)."""
    found = [c['seen'] for c in checkpoints if c.get('step') == step and c.get('phase') == phase]
    return found[-1] if found else None


def first_seen(seen):
    """The first camera in what a checkpoint saw; {} when it saw nothing."""
    return ((seen or {}).get('cameras') or [{}])[0]


def step_results(checkpoints):
    """Each opening's result as the page handed it over, at its live
    checkpoint or when it gave up, the last one for each name."""
    return {c['step']: c['result'] for c in checkpoints
            if c.get('phase') in ('live', 'failed') and isinstance(c.get('result'), dict)}


def check_steps(checkpoints, expected):
    """The openings of a page that opened the camera more than once, by the
    names in expected: each there and through to its frames (the page's
    own errors, OverconstrainedError among them, come first), and the
    device let go after each one the page stopped. After the last opening
    of a session the page closed or the browser ended, and that release is
    checked where it happens."""
    problems = []
    steps = step_results(checkpoints)
    for name in expected:
        st = steps.get(name)
        if st is None:
            problems.append('%s: the page did not get to it' % name)
            continue
        problems += ['%s: %s' % (name, p) for p in st.get('problems') or []]
        released = seen_at(checkpoints, name, 'released')
        if released is not None and not released.get('released'):
            problems.append('%s: the device stayed open after the page stopped the track: %s'
                            % (name, released.get('cameras')))
    return steps, problems


# The sizes the page asks for exactly, after one opening without
# constraints. 640x480 and 1920x1080 are the service's other sizes beside
# 1280x720.
EXACT_SIZES = ((640, 480), (1920, 1080))
SIZE_STEPS = ['default'] + [size_text(*wh) for wh in EXACT_SIZES]


def check_sizes_report(r, desktop, checkpoints):
    problems = list((r or {}).get('problems') or [])
    steps, got = check_steps(checkpoints, SIZE_STEPS)
    problems += got
    cam = desktop.first

    # Without constraints the browser takes what it prefers; only that it
    # streams is a condition. What it chose is printed.
    st = steps.get('default')
    if st is not None and not st.get('problems'):
        s = st.get('settings') or {}
        c = first_seen(seen_at(checkpoints, 'default', 'live'))
        track = size_text(s.get('width'), s.get('height'))
        made = size_text(c.get('width'), c.get('height')) if c.get('streaming') else 'not streaming'
        fits = st.get('frames') and all(f['bad'] <= st.get('maxBadShare', 0.02) * f['used'] for f in st['frames'])
        SUMMARY.append('without constraints the browser picked %s at %s fps (frames %s, the camera streaming %s, '
                       'the service logged %s; the picture %s the pattern at that size)'
                       % (track, s.get('frameRate'), size_text(st.get('videoWidth'), st.get('videoHeight')),
                          made, c.get('logged'), 'fits' if fits else 'does not fit'))
        say(SUMMARY[-1])
        if not c.get('streaming') or not c.get('frames'):
            problems.append('default: the camera was not streaming while the page held the track: %s' % c)

    for w, h in EXACT_SIZES:
        name = size_text(w, h)
        st = steps.get(name)
        if st is None or st.get('problems'):
            continue
        problems += ['%s: %s' % (name, p) for p in check_picture(st, (w, h), cam.label)]
        c = first_seen(seen_at(checkpoints, name, 'live'))
        # Made at that size by the camera, not scaled from another one.
        if not c.get('streaming') or (c.get('width'), c.get('height')) != (w, h):
            problems.append('%s: while the page held the track the camera was %s' % (
                name, 'streaming %s' % size_text(c.get('width'), c.get('height')) if c.get('streaming')
                else 'not streaming'))
        if c.get('logged') != name:
            problems.append('%s: the service\'s last "camera streaming" line says %s, not %s NV12 from %s'
                            % (name, c.get('logged'), name, cam.device))
    return problems


def camera_steps(desktop):
    """The openings of the two-camera page: the permission, then each
    camera by the label it should have in the device list."""
    return ['permission'] + ['open "%s"' % cam.label for cam in desktop.cameras]


def check_cameras_report(r, desktop, checkpoints):
    """The device list after permission and one opening of each camera in
    it: the list has every camera once under its own label, and opening a
    label streams that camera, alone, with its pattern at the size it
    streams."""
    problems = list((r or {}).get('problems') or [])
    lists = [c.get('devices') for c in checkpoints if c.get('phase') == 'devices']
    labels = [d.get('label') for d in (lists[-1] if lists else None) or []]
    want = sorted(cam.label for cam in desktop.cameras)
    say('device list after permission: %s' % labels)
    if sorted(labels) != want:
        problems.append('the device list shows %s, expected one camera each labelled %s' % (labels, want))
    names = camera_steps(desktop)
    steps, got = check_steps(checkpoints, names)
    problems += got
    live = seen_at(checkpoints, 'permission', 'live')
    if live is not None:
        SUMMARY.append('without a device id the browser opened %s' % (
            ', '.join(c['device'] for c in live.get('cameras', []) if c['streaming']) or 'no camera'))
        say(SUMMARY[-1])
    for name, cam in zip(names[1:], desktop.cameras):
        st = steps.get(name)
        if st is None or st.get('problems'):
            continue
        live = seen_at(checkpoints, name, 'live') or {}
        streaming = [c for c in live.get('cameras', []) if c['streaming']]
        if [c['device'] for c in streaming] != [cam.device]:
            problems.append('%s: streamed %s, expected %s alone'
                            % (name, [c['device'] for c in streaming] or 'no camera', cam.device))
            continue
        c = streaming[0]
        say('"%s" gave %s frames from %s streaming %s' % (
            cam.label, size_text(st.get('videoWidth'), st.get('videoHeight')), cam.device,
            size_text(c['width'], c['height'])))
        problems += ['%s: %s' % (name, p) for p in check_picture(st, (c['width'], c['height']), cam.label)]
    return problems


def device_released(desktop, after, problems):
    keys = ('open_fds', 'live_mappings', 'opens', 'closes')
    try:
        wait_for(desktop.cameras_closed, 20, 'the device closed after %s' % after)
        say('device closed again after %s: %s' % (after, '; '.join(
            '%s %s' % (cam.device, {k: cam.kv().get(k) for k in keys}) for cam in desktop.cameras)))
        return True
    except Failure as e:
        problems.append('%s (%s)' % (e, '; '.join(
            '%s %s' % (cam.device, {k: cam.kv().get(k) for k in ('open_fds', 'live_mappings', 'streaming')})
            for cam in desktop.cameras)))
        return False


def start_browser(name, desktop, tmp, log_path):
    if name == 'chromium':
        binary = shutil.which('chromium')
        if binary is None:
            raise Failure('chromium cannot run here: it is not installed (scripts/install-deps installs it)')
        return cdp.Chromium(chromium_argv(binary, tempfile.mkdtemp(prefix='chromium-', dir=tmp)),
                            desktop.env, log_path)
    binary = shutil.which('firefox-esr') or shutil.which('firefox')
    if binary is None:
        raise Failure('firefox cannot run here: it is not installed (scripts/install-deps installs firefox-esr)')
    profile = tempfile.mkdtemp(prefix='firefox-', dir=tmp)
    write_firefox_profile(profile)
    env = dict(desktop.env, MOZ_HEADLESS='1', MOZ_CRASHREPORTER_DISABLE='1')
    try:
        return marionette.Firefox([binary, '--headless', '--marionette', '--no-remote', '--profile', profile,
                                   'about:blank'], env, profile, log_path)
    except marionette.ProtocolError as e:
        raise Failure('firefox cannot run here: %s\n%s' % (e, tail(log_path)))


def browser_session(args, desktop, server, tmp, out_png, mode, skip=()):
    """One browser from start to end, its page told what to do by mode and
    which openings to skip. Returns the problems, the browser's exit status
    and whether the device was released afterwards; the page's report and
    checkpoints stay in server."""
    name = args.browser
    log_path = tempfile.mkstemp(prefix=name + '-', suffix='.log', dir=tmp)[1]
    server.reset()
    server.on_checkpoint = desktop.checkpoint
    b = start_browser(name, desktop, tmp, log_path)
    say('%s started (pid %d)' % (name, b.proc.pid))
    problems = []
    page_closed = released = False
    try:
        try:
            url = server.url + mode.query
            if skip:
                url += '&skip=' + urllib.parse.quote(json.dumps(list(skip)))
            if name == 'chromium':
                target, session = b.open_page(url)
            else:
                handle = b.open_page(url, *WINDOW)
        except (cdp.ProtocolError, marionette.ProtocolError) as e:
            raise Failure('%s cannot run here: %s\n%s' % (name, e, tail(log_path)))
        say('page %s opened' % url)

        # A browser that died cannot report any more.
        end = time.monotonic() + 120
        while not server.reported.wait(0.5) and b.proc.poll() is None and time.monotonic() < end:
            pass
        if not server.reported.is_set():
            problems.append('the page reported nothing within 120 s' if b.proc.poll() is None
                            else '%s ended before the page reported' % name)
        else:
            say('page reported')
            # The stream is still open: the frames must have come through a
            # simulated device.
            seen = {'cameras': [cam.seen() for cam in desktop.cameras]}
            server.checkpoints.append({'step': REPORTED, 'phase': 'live', 'seen': seen})
            if not any(c['streaming'] and c['frames'] > 0 for c in seen['cameras']):
                problems.append('no simulated camera is streaming while the page shows it: %s' % seen['cameras'])

        png = b.screenshot(session) if name == 'chromium' else b.screenshot()
        with open(out_png, 'wb') as f:
            f.write(png)
        say('screenshot: %s' % out_png)

        if server.report is not None and mode.break_camera:
            camera_fails_under_the_page(desktop, server, problems)

        if name == 'chromium':
            b.close_page(target)
        else:
            b.close_page(handle)
        say('page closed')
        page_closed = True
        released = device_released(desktop, 'the page closed', problems)
    except (cdp.ProtocolError, marionette.ProtocolError) as e:
        problems.append('%s: %s' % (name, e))
    finally:
        status = b.quit()
        say('%s ended with status %s' % (name, status))
    if status != 0:
        problems.append('%s ended with status %s%s' % (name, status, ' (killed by signal %d)' % -status
                                                           if isinstance(status, int) and status < 0 else ''))
    if not page_closed:
        # Whatever happened to the browser, its end must release the device.
        released = device_released(desktop, 'the browser ended', problems)

    report = server.report
    if report is not None:
        say('page: %s' % json.dumps({k: report.get(k) for k in ('userAgent', 'attempts', 'label', 'settings')
                                     if k in report}))
        if mode.steps is None:
            # Only the last session's choices are repeated at the end.
            del SUMMARY[:]
            problems += mode.check(report, desktop, server.checkpoints)
    if problems:
        if name == 'chromium':
            for line in b.console:
                say('%s %s' % (name, line))
        say('%s log:\n%s' % (name, tail(log_path, 40)))
    return problems, status, released


# What each browser's page is told when the camera fails under its track,
# as seen with the browsers this suite installs (a change shows up as a
# failure). Chromium 156 fires no event: its PipeWire stream is unlinked
# when the node leaves, but the track stays live and the picture freezes.
TRACK_AFTER_FAILURE = {'chromium': [], 'firefox': ['track ended']}
# How long the page is watched for an event after the camera failed.
EVENT_WATCH = 8


def camera_fails_under_the_page(desktop, server, problems):
    """Breaks the camera while the page holds the track. The service must
    log it once, end the node's links and bring the node back; the page's
    events are compared with what the browser is known to do."""
    seen_before = len(server.logs)
    cam = desktop.first
    open(cam.fail_file, 'w').close()
    say('camera broken under the page')
    try:
        wait_for(lambda: 'capture on %s failed' % cam.device in cam.log_text(), 20,
                 'the service to log the failure')
        wait_for(lambda: 'node leaves the graph' in cam.log_text(), 20, 'the node to leave the graph')
        events = ('track ended', 'track mute')
        end = time.monotonic() + EVENT_WATCH
        while time.monotonic() < end and 'track ended' not in server.logs[seen_before:]:
            time.sleep(0.2)
        got = [m for m in server.logs[seen_before:] if m in events]
        say('page saw after the failure: %s' % (', '.join(got) or 'no event (the picture froze)'))
        want = TRACK_AFTER_FAILURE[desktop.args.browser]
        if got != want:
            problems.append('after the camera failed the page saw %s, not %s' % (got, want))
        wait_for(lambda: desktop.node_published(cam), 20, 'the node to return')
    except Failure as e:
        problems.append(str(e))
    finally:
        os.unlink(cam.fail_file)


def crashed(status):
    return isinstance(status, int) and status < 0


class Mode:
    """What one desktop's browser session shows and checks: the page's
    query (what the page does), the reading of its report, and whether the
    camera is broken under the page afterwards. A page that opens the
    camera more than once has steps, a function of the desktop giving the
    openings' names: their results come at the checkpoints, and the check
    reads them from all sessions together."""

    def __init__(self, query, check, break_camera=False, steps=None):
        self.query = query
        self.check = check
        self.break_camera = break_camera
        self.steps = steps

    def settled(self, desktop, checkpoints):
        """The openings done or given up, which a fresh page skips; the
        permission is asked again, or a fresh page could not list labels."""
        done = step_results(checkpoints)
        return [n for n in self.steps(desktop) if n in done and n != 'permission']

    def pending(self, desktop, checkpoints):
        done = step_results(checkpoints)
        return [n for n in self.steps(desktop) if n not in done]


ONE_CAMERA = Mode('', check_report, break_camera=True)
RAMP = Mode('?ramp', check_ramp_report)
SIZES = Mode('?sizes', check_sizes_report, steps=lambda desktop: SIZE_STEPS)
CAMERAS = Mode('?cameras=2', check_cameras_report, steps=camera_steps)


def desktop_run(args, tmp, cameras, mode, out_png, out_json, crashes):
    """A private desktop with a service on each simulated camera and one
    browser session in it, a fresh browser after a crash. Returns the
    problems and the page's report."""
    desktop = Desktop(args, tmp, cameras)
    server = None
    problems = []
    checkpoints = []
    try:
        desktop.start()
        server = PageServer(args.page)
        for n in range(1, BROWSER_SESSIONS + 1):
            skip = mode.settled(desktop, checkpoints) if mode.steps else ()
            problems, status, released = browser_session(args, desktop, server, tmp, out_png, mode, skip)
            checkpoints += server.checkpoints
            # A service that kept the device after the crash fails here and
            # now, whatever a fresh browser would do.
            if not crashed(status) or not released:
                break
            # Firefox ESR 153 now and then dies of SIGSEGV in its own
            # PipeWire thread while it tears a capture down, with any
            # PipeWire camera (GStreamer's pipewiresink too); a page that
            # stops and opens the camera several times, at 1920x1080 above
            # all, meets it in about half of its sessions on a busy 2-core
            # machine. What the service must do, release the device, was
            # checked above all the same. A fresh browser gets the whole
            # path again; where the page opens the camera several times, the
            # openings it handed over before the crash were checked as they
            # happened and the fresh browser does the rest.
            if mode.steps:
                crashes.append('session %d: %s' % (n, '; '.join(problems)))
                problems = []
                pending = mode.pending(desktop, checkpoints)
                if not pending or n == BROWSER_SESSIONS:
                    break
                say('NOTE: %s crashed (signal %d); a fresh browser does the rest (session %d of %d): %s'
                    % (args.browser, -status, n + 1, BROWSER_SESSIONS, ', '.join(pending)))
                continue
            if n == BROWSER_SESSIONS:
                break
            crashes.append('session %d: %s' % (n, '; '.join(problems)))
            say('NOTE: %s crashed (signal %d); starting a fresh browser (session %d of %d)'
                % (args.browser, -status, n + 1, BROWSER_SESSIONS))
            problems = []
        if mode.steps:
            problems += mode.check(server.report, desktop, checkpoints)
    except Failure as e:
        problems.append(str(e))
    finally:
        if server is not None:
            server.stop()
            with open(out_json, 'w') as f:
                json.dump({'browser': args.browser,
                           'cameras': [{'device': c.device, 'node': c.node, 'camera': c.camera_env}
                                       for c in cameras],
                           'report': server.report, 'checkpoints': checkpoints,
                           'page_log': server.logs, 'crashed_sessions': crashes}, f, indent=1)
        problems += desktop.stop()
        if problems:
            logs = [('service of %s' % c.device, c.service_log) for c in cameras]
            logs += [('portal', getattr(desktop, 'portal_log', '')),
                     ('pipewire', os.path.join(desktop.run_dir, 'pipewire.log')),
                     ('wireplumber', os.path.join(desktop.run_dir, 'wireplumber.log'))]
            for what, path in logs:
                if path:
                    say('%s log:\n%s' % (what, tail(path)))
    return problems, server.report if server is not None else None


# The second camera is published as a board's other camera is: a node
# name and label of its own and a priority just below the first camera's.
# A template instance takes them from its selection file under /run, which
# a test cannot write; here they come from the configuration file's section
# for the camera's key, with the device named by argument. The key is what
# the service derives for the device: the name of its device in sysfs, and
# for the simulated camera, which has none (its 81:250 is no real node),
# the node's file name.
SECOND_DEVICE = '/dev/video-sim1'
SECOND_KEY = 'video-sim1'
SECOND_NODE = 'rkisp-camera-second'
SECOND_LABEL = 'Second camera'
SECOND_PRIORITY = 1090


def two_cameras_run(args, tmp, out_png, out_json, crashes):
    conf = os.path.join(tmp, 'second-camera.conf')
    with open(conf, 'w') as f:
        f.write('# The second camera of the browser test.\n[camera %s]\nname = %s\ndescription = %s\n'
                'priority = %d\n' % (SECOND_KEY, SECOND_NODE, SECOND_LABEL, SECOND_PRIORITY))
    cameras = [Camera(),
               Camera(SECOND_DEVICE, SECOND_NODE, SECOND_LABEL, service_env={'TOVREND_CONFIG': conf})]
    return desktop_run(args, tmp, cameras, CAMERAS, out_png, out_json, crashes)[0]


# The grey ramp in two runs: a camera that makes full range (BT.601, as the
# vendor ISP) and flags colour conversion for NV12, as such a driver does,
# and a camera whose ramp is limited range by construction, the reference.
# Browsers render a camera's NV12 as limited range whatever it says, so the
# service must have asked the first for limited range: the greys the canvas
# reads then match the reference's.
RAMP_CAMERAS = (
    ('full-range-csc', {'FAKECAM_PATTERN': 'ramp', 'FAKECAM_COLOR': '1,1,1', 'FAKECAM_CSC': '1'}),
    ('limited', {'FAKECAM_PATTERN': 'ramp', 'FAKECAM_COLOR': '1,1,2'}),
)
RAMP_TOLERANCE = 4


def ramp_levels(ramp):
    """The green the page read at the ramp's greys 0, 32, .., 224, 255, for
    the log."""
    w = len(ramp)
    return ' '.join('%g' % ramp[min(w - 1, k * w // 256 + 2)][1] for k in (0, 32, 64, 96, 128, 160, 192, 224, 255))


def ramp_runs(args, tmp, crashes):
    problems = []
    ramps = {}
    for name, env in RAMP_CAMERAS:
        camera_env = dict(env)
        if args.ramp_without_csc and 'FAKECAM_CSC' in camera_env:
            del camera_env['FAKECAM_CSC']
            say('%s camera without the colour-conversion flags' % name)
        sub = os.path.join(tmp, name)
        os.makedirs(sub)
        base = os.path.join(args.artifacts, 'browser-ramp-%s-%s' % (args.browser, name))
        got, report = desktop_run(args, sub, [Camera(camera_env=camera_env)], RAMP, base + '.png', base + '.json',
                                  crashes)
        problems += ['%s camera: %s' % (name, p) for p in got]
        if not got and report is not None:
            ramps[name] = report['ramp']
            say('%s camera: greys %s' % (name, ramp_levels(ramps[name])))
    if problems or len(ramps) != len(RAMP_CAMERAS):
        return problems or ['the ramp was not read from both cameras']
    camera, reference = ramps['full-range-csc'], ramps['limited']
    if len(camera) != len(reference):
        return ['the browser took the two cameras at different widths, %d and %d' % (len(camera), len(reference))]
    worst = max(((abs(a - b), x, c) for x, (pa, pb) in enumerate(zip(camera, reference))
                 for c, (a, b) in enumerate(zip(pa, pb))), default=(0, 0, 0))
    say('greys of the full-range camera off the limited reference by at most %.1f (column %d)'
        % (worst[0], worst[1]))
    if worst[0] > RAMP_TOLERANCE:
        problems.append('the full-range camera\'s ramp differs from the limited-range reference by %.1f '
                        '(column %d, %s against %s; greys %s against %s): the browser shows it with '
                        'crushed blacks and clipped whites'
                        % (worst[0], worst[1], camera[worst[1]], reference[worst[1]],
                           ramp_levels(camera), ramp_levels(reference)))
    return problems


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument('--browser', choices=('chromium', 'firefox'), required=True)
    ap.add_argument('--service', required=True)
    ap.add_argument('--fakecam', required=True)
    ap.add_argument('--pw-private', required=True)
    ap.add_argument('--page', required=True)
    ap.add_argument('--artifacts', required=True)
    what = ap.add_mutually_exclusive_group()
    what.add_argument('--ramp', action='store_true',
                      help='compare the grey ramp of a full-range camera with a limited-range one')
    what.add_argument('--sizes', action='store_true',
                      help='open the camera without constraints, then exactly 640x480 and 1920x1080')
    what.add_argument('--two-cameras', action='store_true',
                      help='two cameras, two services: both in the device list, each opened by its id')
    ap.add_argument('--ramp-without-csc', action='store_true',
                    help='with --ramp, the full-range camera cannot convert (shows the fault)')
    ap.add_argument('--portal', default='/usr/libexec/xdg-desktop-portal')
    ap.add_argument('--portals', default=os.path.join(os.path.dirname(os.path.abspath(__file__)), 'portals'))
    args = ap.parse_args()
    os.makedirs(args.artifacts, exist_ok=True)
    base = os.path.join(args.artifacts, 'browser-%s%s' % (
        'sizes-' if args.sizes else 'cameras-' if args.two_cameras else '', args.browser))
    out_png, out_json = base + '.png', base + '.json'
    for old in (out_png, out_json):
        if os.path.exists(old) and not args.ramp:
            os.unlink(old)

    if not os.access(args.portal, os.X_OK):
        print('FAIL (%s): %s is missing (package xdg-desktop-portal, see scripts/install-deps)'
              % (args.browser, args.portal))
        return 1

    tmp = tempfile.mkdtemp(prefix='tovrend-browser-')
    crashes = []
    try:
        if args.ramp:
            problems = ramp_runs(args, tmp, crashes)
        elif args.two_cameras:
            problems = two_cameras_run(args, tmp, out_png, out_json, crashes)
        else:
            problems, _ = desktop_run(args, tmp, [Camera()], SIZES if args.sizes else ONE_CAMERA,
                                      out_png, out_json, crashes)
    finally:
        shutil.rmtree(tmp, ignore_errors=True)

    for c in crashes:
        print('NOTE (%s): the browser crashed in an earlier session, %s' % (args.browser, c))
    for line in SUMMARY:
        print('%s (%s): %s' % ('NOTE' if problems else 'INFO', args.browser, line))
    if problems:
        print('FAIL (%s):' % args.browser)
        for p in problems:
            print('  - ' + p)
        return 1
    if args.ramp:
        out_png = os.path.join(args.artifacts, 'browser-ramp-%s-*.png' % args.browser)
    print('PASS (%s): screenshot %s%s' % (args.browser, out_png,
                                         ', after %d browser crash(es), see NOTE' % len(crashes) if crashes else ''))
    return 0


if __name__ == '__main__':
    sys.exit(main())
