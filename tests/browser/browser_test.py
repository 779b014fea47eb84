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

Exit status 0 when all of it holds, 1 otherwise, with the reasons printed.
"""
import argparse
import http.server
import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time

# Nothing of a run may land in the source tree.
sys.dont_write_bytecode = True
import cdp  # noqa: E402
import marionette  # noqa: E402

DEVICE = '/dev/video-sim0'
NODE = 'rkisp-camera'
PORTAL_NAME = 'org.freedesktop.portal.Desktop'
FAKECAM_STATE = os.path.join(os.path.dirname(os.path.abspath(__file__)), '..', '..', 'scripts', 'fakecam-state')
FRAMES = 6
# A browser that crashes gets a fresh start, this many sessions in all.
BROWSER_SESSIONS = 3
WINDOW = (1320, 980)
T0 = time.monotonic()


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
    """Serves the page and takes what it reports."""

    def __init__(self, page_dir):
        self.page_dir = page_dir
        self.logs = []
        self.report = None
        self.reported = threading.Event()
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
        self.reported.clear()

    def stop(self):
        self.httpd.shutdown()
        self.httpd.server_close()


class Desktop:
    """Bus, PipeWire, WirePlumber, the service and the portal, all private."""

    def __init__(self, args, tmp, camera_env=None):
        self.args = args
        self.camera_env = camera_env or {}
        self.tmp = tmp
        self.run_dir = os.path.join(tmp, 'run')
        self.state = os.path.join(tmp, 'camera-state')
        self.service = None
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

        self.fail_file = os.path.join(self.tmp, 'break-camera')
        env = dict(self.env, LD_PRELOAD=self.args.fakecam, FAKECAM_PATH=DEVICE,
                   FAKECAM_STATE=self.state, FAKECAM_FAIL_FILE=self.fail_file, PIPEWIRE_DEBUG='3',
                   **self.camera_env)
        self.service_log = os.path.join(self.tmp, 'service.log')
        with open(self.service_log, 'wb') as log:
            self.service = subprocess.Popen([self.args.service, DEVICE], env=env, stdin=subprocess.DEVNULL,
                                            stdout=log, stderr=subprocess.STDOUT)
        wait_for(self.node_published, 20, 'the service publishing its node')
        say('service published "%s"' % NODE)

        self.grant_camera()

        # The portal counts cameras when it starts, so it comes after the node.
        self.portal_log = os.path.join(self.tmp, 'portal.log')
        env = dict(self.env, XDG_DESKTOP_PORTAL_DIR=self.args.portals, XDG_CURRENT_DESKTOP='tovrendtest')
        with open(self.portal_log, 'wb') as log:
            self.portal = subprocess.Popen([self.args.portal], env=env, stdin=subprocess.DEVNULL,
                                           stdout=log, stderr=subprocess.STDOUT)
        wait_for(self.portal_owns_name, 20, 'xdg-desktop-portal taking its bus name')
        wait_for(self.portal_sees_camera, 20, 'the Camera portal reporting a camera')
        say('portal up, IsCameraPresent true')

    def node_published(self):
        if self.service.poll() is not None:
            raise Failure('the service ended with status %s:\n%s' % (self.service.returncode, tail(self.service_log)))
        p = run(['pw-dump'], self.env, check=False)
        if p.returncode != 0:
            return False
        try:
            objects = json.loads(p.stdout)
        except ValueError:
            return False
        for o in objects:
            props = (o.get('info') or {}).get('props') or {}
            if o.get('type') == 'PipeWire:Interface:Node' and props.get('node.name') == NODE:
                return True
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

    def camera(self):
        return read_kv(self.state)

    def log_has(self, text):
        with open(self.service_log, errors='replace') as f:
            return text in f.read()

    def camera_closed(self):
        kv = self.camera()
        return kv.get('open_fds', '0') == '0' and kv.get('live_mappings', '0') == '0'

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
        if self.service is not None:
            ended_before = self.service.poll() is not None
            if not ended_before:
                self.service.send_signal(signal.SIGTERM)
                try:
                    self.service.wait(20)
                except subprocess.TimeoutExpired:
                    self.service.kill()
                    self.service.wait()
                    problems.append('the service did not end on SIGTERM')
            if ended_before:
                problems.append('the service ended during the test with status %s' % self.service.returncode)
            elif self.service.returncode not in (0, -signal.SIGKILL):
                problems.append('the service ended on SIGTERM with status %s' % self.service.returncode)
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


def check_report(r):
    """The test's own reading of the page's report."""
    problems = []
    if not isinstance(r, dict):
        return ['no report from the page']
    problems += r.get('problems') or []
    if r.get('label') != 'Camera':
        problems.append('track label %r, expected "Camera"' % r.get('label'))
    s = r.get('settings') or {}
    if (s.get('width'), s.get('height')) != (1280, 720):
        problems.append('track settings %sx%s, expected 1280x720' % (s.get('width'), s.get('height')))
    if not isinstance(s.get('frameRate'), (int, float)) or round(s['frameRate']) != 30:
        problems.append('track settings frameRate %r, expected 30' % s.get('frameRate'))
    if (r.get('videoWidth'), r.get('videoHeight')) != (1280, 720):
        problems.append('frames are %sx%s, expected 1280x720' % (r.get('videoWidth'), r.get('videoHeight')))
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


def check_ramp_report(r):
    """The page's reading of the grey ramp: the track as always, and one
    grey per column."""
    if not isinstance(r, dict):
        return ['no report from the page']
    problems = list(r.get('problems') or [])
    s = r.get('settings') or {}
    if (s.get('width'), s.get('height')) != (1280, 720):
        problems.append('track settings %sx%s, expected 1280x720' % (s.get('width'), s.get('height')))
    ramp = r.get('ramp') or []
    if len(ramp) != 1280:
        problems.append('the page read %d columns of the ramp, expected 1280' % len(ramp))
    return problems


def device_released(desktop, after, problems):
    try:
        wait_for(desktop.camera_closed, 20, 'the device closed after %s' % after)
        kv = desktop.camera()
        say('device closed again after %s: %s' % (after, {k: kv.get(k) for k in ('open_fds', 'live_mappings', 'opens', 'closes')}))
        return True
    except Failure as e:
        kv = desktop.camera()
        problems.append('%s (%s)' % (e, {k: kv.get(k) for k in ('open_fds', 'live_mappings', 'streaming')}))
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


def browser_session(args, desktop, server, tmp, out_png, ramp=False):
    """One browser from start to end. Returns the problems, the browser's
    exit status and whether the device was released afterwards. With ramp
    the page only reads the ramp's greys and the camera is left whole."""
    name = args.browser
    log_path = tempfile.mkstemp(prefix=name + '-', suffix='.log', dir=tmp)[1]
    server.reset()
    b = start_browser(name, desktop, tmp, log_path)
    say('%s started (pid %d)' % (name, b.proc.pid))
    problems = []
    page_closed = released = False
    try:
        try:
            url = server.url + ('?ramp' if ramp else '')
            if name == 'chromium':
                target, session = b.open_page(url)
            else:
                handle = b.open_page(url, *WINDOW)
        except (cdp.ProtocolError, marionette.ProtocolError) as e:
            raise Failure('%s cannot run here: %s\n%s' % (name, e, tail(log_path)))
        say('page %s opened' % url)

        if not server.reported.wait(120):
            problems.append('the page reported nothing within 120 s')
        else:
            say('page reported')
            # The stream is still open: the frames must have come through the
            # simulated device.
            kv = desktop.camera()
            if kv.get('streaming') != '1' or int(kv.get('frames', '0') or 0) == 0:
                problems.append('the simulated camera is not streaming while the page shows it: %s'
                                % {k: kv.get(k) for k in ('open_fds', 'streaming', 'frames', 'opens')})

        png = b.screenshot(session) if name == 'chromium' else b.screenshot()
        with open(out_png, 'wb') as f:
            f.write(png)
        say('screenshot: %s' % out_png)

        if server.report is not None and not ramp:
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
        say('page: %s' % json.dumps({k: report.get(k) for k in ('userAgent', 'attempts', 'label', 'settings')}))
        problems += check_ramp_report(report) if ramp else check_report(report)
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
    open(desktop.fail_file, 'w').close()
    say('camera broken under the page')
    try:
        wait_for(lambda: desktop.log_has('capture on %s failed' % DEVICE), 20,
                 'the service to log the failure')
        wait_for(lambda: desktop.log_has('node leaves the graph'), 20, 'the node to leave the graph')
        events = ('track ended', 'track mute')
        end = time.monotonic() + EVENT_WATCH
        while time.monotonic() < end and 'track ended' not in server.logs[seen_before:]:
            time.sleep(0.2)
        got = [m for m in server.logs[seen_before:] if m in events]
        say('page saw after the failure: %s' % (', '.join(got) or 'no event (the picture froze)'))
        want = TRACK_AFTER_FAILURE[desktop.args.browser]
        if got != want:
            problems.append('after the camera failed the page saw %s, not %s' % (got, want))
        wait_for(desktop.node_published, 20, 'the node to return')
    except Failure as e:
        problems.append(str(e))
    finally:
        os.unlink(desktop.fail_file)


def crashed(status):
    return isinstance(status, int) and status < 0


def desktop_run(args, tmp, camera_env, out_png, out_json, crashes, ramp=False):
    """A private desktop with the service on the simulated camera (with
    camera_env added) and one browser session in it, a fresh browser after
    a crash. Returns the problems and the page's report."""
    desktop = Desktop(args, tmp, camera_env)
    server = None
    problems = []
    try:
        desktop.start()
        server = PageServer(args.page)
        for n in range(1, BROWSER_SESSIONS + 1):
            problems, status, released = browser_session(args, desktop, server, tmp, out_png, ramp)
            # A service that kept the device after the crash fails here and
            # now, whatever a fresh browser would do.
            if not crashed(status) or not released or n == BROWSER_SESSIONS:
                break
            # Firefox ESR 153 now and then dies of SIGSEGV in its own
            # PipeWire thread while it tears a capture down, with any
            # PipeWire camera (GStreamer's pipewiresink too). The service's
            # part, releasing the device, was checked above all the same;
            # a fresh browser gets the whole path again.
            crashes.append('session %d: %s' % (n, '; '.join(problems)))
            say('NOTE: %s crashed (signal %d); starting a fresh browser (session %d of %d)'
                % (args.browser, -status, n + 1, BROWSER_SESSIONS))
            problems = []
    except Failure as e:
        problems.append(str(e))
    finally:
        if server is not None:
            server.stop()
            with open(out_json, 'w') as f:
                json.dump({'browser': args.browser, 'camera': camera_env, 'report': server.report,
                           'page_log': server.logs, 'crashed_sessions': crashes}, f, indent=1)
        problems += desktop.stop()
        if problems:
            for what, path in (('service', getattr(desktop, 'service_log', '')),
                               ('portal', getattr(desktop, 'portal_log', '')),
                               ('pipewire', os.path.join(desktop.run_dir, 'pipewire.log')),
                               ('wireplumber', os.path.join(desktop.run_dir, 'wireplumber.log'))):
                if path:
                    say('%s log:\n%s' % (what, tail(path)))
    return problems, server.report if server is not None else None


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
        got, report = desktop_run(args, sub, camera_env, base + '.png', base + '.json', crashes, ramp=True)
        problems += ['%s camera: %s' % (name, p) for p in got]
        if not got and report is not None:
            ramps[name] = report['ramp']
            say('%s camera: greys %s' % (name, ramp_levels(ramps[name])))
    if problems or len(ramps) != len(RAMP_CAMERAS):
        return problems or ['the ramp was not read from both cameras']
    camera, reference = ramps['full-range-csc'], ramps['limited']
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
    ap.add_argument('--ramp', action='store_true',
                    help='compare the grey ramp of a full-range camera with a limited-range one')
    ap.add_argument('--ramp-without-csc', action='store_true',
                    help='with --ramp, the full-range camera cannot convert (shows the fault)')
    ap.add_argument('--portal', default='/usr/libexec/xdg-desktop-portal')
    ap.add_argument('--portals', default=os.path.join(os.path.dirname(os.path.abspath(__file__)), 'portals'))
    args = ap.parse_args()
    os.makedirs(args.artifacts, exist_ok=True)
    out_png = os.path.join(args.artifacts, 'browser-%s.png' % args.browser)
    out_json = os.path.join(args.artifacts, 'browser-%s.json' % args.browser)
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
        else:
            problems, _ = desktop_run(args, tmp, None, out_png, out_json, crashes)
    finally:
        shutil.rmtree(tmp, ignore_errors=True)

    for c in crashes:
        print('NOTE (%s): the browser crashed in an earlier session, %s' % (args.browser, c))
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
