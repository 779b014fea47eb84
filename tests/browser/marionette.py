"""Firefox over Marionette, which is built into the browser, so no driver
program is needed. Messages are "LENGTH:JSON", commands [0, id, name,
params] and answers [1, id, error, result]. With marionette.port 0 the
browser picks a free port itself and names it in MarionetteActivePort in the
profile, so parallel runs cannot collide on a port.
"""
import base64
import json
import os
import socket
import subprocess
import time


class ProtocolError(Exception):
    pass


class Firefox:
    def __init__(self, argv, env, profile, log_path, bound=60):
        self.profile = profile
        with open(log_path, 'wb') as log:
            self.proc = subprocess.Popen(argv, env=env, stdin=subprocess.DEVNULL, stdout=log,
                                         stderr=subprocess.STDOUT, start_new_session=True)
        self._next_id = 0
        self._buf = b''
        self.sock = self._connect(bound)
        self._recv()  # the greeting

    def _connect(self, bound):
        port_file = os.path.join(self.profile, 'MarionetteActivePort')
        end = time.monotonic() + bound
        while time.monotonic() < end:
            if self.proc.poll() is not None:
                raise ProtocolError('firefox ended with status %s before Marionette listened' % self.proc.returncode)
            try:
                with open(port_file) as f:
                    port = int(f.read().strip())
                return socket.create_connection(('127.0.0.1', port), timeout=60)
            except (OSError, ValueError):
                time.sleep(0.1)
        raise ProtocolError('Marionette did not listen within %d s' % bound)

    def _recv(self):
        while b':' not in self._buf:
            self._fill()
        head, self._buf = self._buf.split(b':', 1)
        length = int(head)
        while len(self._buf) < length:
            self._fill()
        body, self._buf = self._buf[:length], self._buf[length:]
        return json.loads(body)

    def _fill(self):
        try:
            chunk = self.sock.recv(1 << 16)
        except OSError as e:
            raise ProtocolError('Marionette: %s' % e)
        if not chunk:
            raise ProtocolError('Marionette closed the connection')
        self._buf += chunk

    def call(self, name, params=None):
        self._next_id += 1
        body = json.dumps([0, self._next_id, name, params or {}]).encode()
        try:
            self.sock.sendall(str(len(body)).encode() + b':' + body)
        except OSError as e:
            raise ProtocolError('%s: %s' % (name, e))
        while True:
            msg = self._recv()
            if msg[0] == 1 and msg[1] == self._next_id:
                break
        if msg[2]:
            raise ProtocolError('%s: %s' % (name, msg[2]))
        return msg[3]

    def open_page(self, url, width, height):
        self.call('WebDriver:NewSession', {'capabilities': {}})
        self.call('WebDriver:SetWindowRect', {'width': width, 'height': height})
        handle = self.call('WebDriver:GetWindowHandle')['value']
        # Navigate waits for the load event; the page's work is asynchronous
        # and reported on its own.
        self.call('WebDriver:Navigate', {'url': url})
        return handle

    def screenshot(self):
        shot = self.call('WebDriver:TakeScreenshot', {'full': False})
        return base64.b64decode(shot['value'])

    def close_page(self, handle):
        # Closing the last tab would end the browser; a blank one stays.
        blank = self.call('WebDriver:NewWindow', {'type': 'tab'})['handle']
        self.call('WebDriver:SwitchToWindow', {'handle': handle})
        self.call('WebDriver:CloseWindow')
        self.call('WebDriver:SwitchToWindow', {'handle': blank})

    def quit(self, timeout=20):
        try:
            self.call('Marionette:Quit', {'flags': ['eForceQuit']})
        except ProtocolError:
            pass
        status = None
        try:
            status = self.proc.wait(timeout)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait(timeout)
            status = 'killed, still running %d s after being asked to quit' % timeout
        try:
            self.sock.close()
        except OSError:
            pass
        return status
