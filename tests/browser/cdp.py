"""Chromium over the DevTools protocol on a pipe (--remote-debugging-pipe):
no port to pick and no WebSocket client to write. The browser reads
commands from its descriptor 3 and answers on descriptor 4, each message
JSON ending in a NUL byte.
"""
import base64
import json
import os
import subprocess
import threading


class ProtocolError(Exception):
    pass


class Chromium:
    def __init__(self, argv, env, log_path):
        # Descriptors 3 and 4 of the child are the protocol pipes; a shell in
        # between puts them there, which a fork hook in this threaded process
        # could not do safely.
        to_child_r, self._to_child = os.pipe()
        self._from_child, from_child_w = os.pipe()
        wrapper = ['bash', '-c', 'exec 3<&"$1" 4>&"$2"; shift 2; exec "$@"', 'cdp',
                   str(to_child_r), str(from_child_w)]
        with open(log_path, 'wb') as log:
            self.proc = subprocess.Popen(wrapper + argv, env=env, stdin=subprocess.DEVNULL,
                                         stdout=log, stderr=subprocess.STDOUT,
                                         pass_fds=(to_child_r, from_child_w),
                                         start_new_session=True)
        os.close(to_child_r)
        os.close(from_child_w)
        self._next_id = 0
        self._lock = threading.Lock()
        self._pending = {}
        self._closed = threading.Event()
        self.console = []
        self._reader = threading.Thread(target=self._read, daemon=True)
        self._reader.start()

    def _read(self):
        buf = b''
        while True:
            try:
                chunk = os.read(self._from_child, 1 << 16)
            except OSError:
                chunk = b''
            if not chunk:
                break
            buf += chunk
            while b'\0' in buf:
                raw, buf = buf.split(b'\0', 1)
                self._dispatch(json.loads(raw))
        self._closed.set()
        with self._lock:
            pending, self._pending = self._pending, {}
        for slot in pending.values():
            slot['event'].set()

    def _dispatch(self, msg):
        if 'id' in msg:
            with self._lock:
                slot = self._pending.pop(msg['id'], None)
            if slot is not None:
                slot['answer'] = msg
                slot['event'].set()
            return
        method = msg.get('method')
        params = msg.get('params', {})
        if method == 'Runtime.consoleAPICalled':
            text = ' '.join(str(a.get('value', a.get('description', ''))) for a in params.get('args', []))
            self.console.append('console.%s: %s' % (params.get('type'), text))
        elif method == 'Runtime.exceptionThrown':
            details = params.get('exceptionDetails', {})
            self.console.append('exception: %s' % details.get('exception', {}).get('description', details.get('text')))

    def call(self, method, params=None, session=None, timeout=30):
        with self._lock:
            if self._closed.is_set():
                raise ProtocolError('%s: the browser has gone' % method)
            self._next_id += 1
            msg_id = self._next_id
            slot = {'event': threading.Event(), 'answer': None}
            self._pending[msg_id] = slot
        msg = {'id': msg_id, 'method': method, 'params': params or {}}
        if session:
            msg['sessionId'] = session
        data = json.dumps(msg).encode() + b'\0'
        try:
            while data:
                data = data[os.write(self._to_child, data):]
        except OSError as e:
            raise ProtocolError('%s: %s' % (method, e))
        if not slot['event'].wait(timeout):
            raise ProtocolError('%s: no answer within %d s' % (method, timeout))
        answer = slot['answer']
        if answer is None:
            raise ProtocolError('%s: the browser has gone' % method)
        if 'error' in answer:
            raise ProtocolError('%s: %s' % (method, answer['error']))
        return answer.get('result', {})

    def open_page(self, url):
        """Opens url in a fresh tab; returns (target id, session id)."""
        target = self.call('Target.createTarget', {'url': 'about:blank'})['targetId']
        session = self.call('Target.attachToTarget', {'targetId': target, 'flatten': True})['sessionId']
        self.call('Runtime.enable', session=session)
        self.call('Page.enable', session=session)
        self.call('Page.navigate', {'url': url}, session=session)
        return target, session

    def screenshot(self, session):
        shot = self.call('Page.captureScreenshot', {'format': 'png'}, session=session, timeout=60)
        return base64.b64decode(shot['data'])

    def close_page(self, target):
        self.call('Target.closeTarget', {'targetId': target})

    def quit(self, timeout=20):
        try:
            self.call('Browser.close', timeout=timeout)
        except ProtocolError:
            pass
        status = None
        try:
            status = self.proc.wait(timeout)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait(timeout)
            status = 'killed, still running %d s after being asked to quit' % timeout
        for fd in (self._to_child, self._from_child):
            try:
                os.close(fd)
            except OSError:
                pass
        return status
