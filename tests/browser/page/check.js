// Opens the camera like any web page would, checks what the track says about
// itself and what its frames show, and reports to the server that served the
// page. The stream stays open afterwards: the test takes its screenshot and
// then closes the page, which is what must release the device.
'use strict';

// Channel error allowed after the browser's own conversion and chroma
// upsampling (both browsers stay within 3); full-range or BT.709 decoding,
// swapped chroma or a grey picture are far outside it.
const TOLERANCE = 8;
// Share of usable samples that may miss the tolerance (isolated filtering
// artefacts), far below what any wrong picture produces.
const MAX_BAD_SHARE = 0.02;
const FRAMES = 6;
// With ?ramp in the address the camera shows a still grey ramp across the
// width (the simulated camera's FAKECAM_PATTERN=ramp): the page reports the
// greys the canvas reads on three lines of one frame, for the test to
// compare with the same browser's rendering of another camera.
const RAMP = new URLSearchParams(location.search).has('ramp');
const RAMP_LINES = [0.25, 0.5, 0.75];
// Chromium's capture process occasionally aborts as the stream starts;
// the page asks once more before it gives up.
const ATTEMPTS = 2;

const video = document.getElementById('live');
const canvas = document.getElementById('frame');
const ctx = canvas.getContext('2d', { willReadFrequently: true });
const logEl = document.getElementById('log');

function post(path, body) {
  return fetch(path, {
    method: 'POST',
    headers: { 'content-type': 'application/json' },
    body: JSON.stringify(body),
  }).catch(() => {});
}

function log(msg) {
  console.log('camera-check: ' + msg);
  logEl.textContent += msg + '\n';
  post('/log', { msg });
}

// A bound on waiting for an event, so a browser that never delivers turns
// into a reported failure instead of a hang.
function bounded(ms, promise, what) {
  let timer;
  const limit = new Promise((_, reject) => {
    timer = setTimeout(() => reject(new Error(what + ': nothing within ' + ms / 1000 + ' s')), ms);
  });
  return Promise.race([promise, limit]).finally(() => clearTimeout(timer));
}

function nextFrame() {
  if ('requestVideoFrameCallback' in video)
    return new Promise((resolve) => video.requestVideoFrameCallback(() => resolve()));
  return new Promise((resolve) => setTimeout(resolve, 100));
}

// Chromium learns about PipeWire cameras through the portal after it first
// looks; a getUserMedia that comes before that finds nothing. Waiting for
// the device list to show a camera (bounded) is what a page that offers a
// camera picker would do too.
async function cameraListed() {
  const end = Date.now() + 20000;
  for (;;) {
    const devices = await navigator.mediaDevices.enumerateDevices();
    if (devices.some((d) => d.kind === 'videoinput'))
      return;
    if (Date.now() > end)
      throw new Error('no camera in the device list within 20 s');
    await new Promise((resolve) => setTimeout(resolve, 200));
  }
}

async function openCamera() {
  await cameraListed();
  const asked = navigator.mediaDevices.getUserMedia({ video: true });
  let stream;
  try {
    stream = await bounded(30000, asked, 'getUserMedia');
  } catch (e) {
    // A late answer must not keep the camera for an attempt given up on.
    asked.then((late) => late.getTracks().forEach((t) => t.stop()), () => {});
    throw e;
  }
  const track = stream.getVideoTracks()[0];
  if (!track)
    throw new Error('getUserMedia gave a stream without a video track');
  try {
    const ended = new Promise((_, reject) => {
      track.addEventListener('ended', () => reject(new Error('track ended before its first frame')));
    });
    const first = new Promise((resolve) => {
      if (video.readyState >= 2) resolve();
      video.addEventListener('loadeddata', resolve, { once: true });
    });
    video.srcObject = stream;
    video.play().catch((e) => log('play(): ' + e));
    await bounded(20000, Promise.race([first, ended]), 'first frame');
    return { stream, track };
  } catch (e) {
    stream.getTracks().forEach((t) => t.stop());
    video.srcObject = null;
    throw e;
  }
}

function drawMarkers(rgba, w, h, s) {
  const colour = { ok: '#0f0', bad: '#f00', skip: '#888' };
  ctx.lineWidth = 1;
  for (const [x, y, kind] of pattern.classify(rgba, w, h, s, TOLERANCE)) {
    ctx.strokeStyle = colour[kind];
    ctx.strokeRect(x - 2.5, y - 2.5, 5, 5);
  }
}

// Opens the camera, describes its track in the report and sizes the canvas
// to the picture, then runs body(track, w, h); when that throws, the camera
// is let go before the error goes on.
async function withCamera(report, body) {
  const { track } = await openCamera();
  try {
    report.label = track.label;
    report.settings = track.getSettings();
    log('track "' + track.label + '" settings ' + JSON.stringify(report.settings));
    const w = video.videoWidth, h = video.videoHeight;
    report.videoWidth = w;
    report.videoHeight = h;
    canvas.width = w;
    canvas.height = h;
    await body(track, w, h);
  } catch (e) {
    track.stop();
    video.srcObject = null;
    throw e;
  }
}

// One session: open, describe the track, check FRAMES new frames. Throws
// when the browser lets the session down (nothing delivered, track ended);
// a picture that does not match is a result, not an error.
async function session(report) {
  await withCamera(report, async (track, w, h) => {
    report.frames = [];
    let rgba = null, last = null;
    for (let i = 0; i < FRAMES; i++) {
      await bounded(10000, nextFrame(), 'frame ' + i);
      if (track.readyState !== 'live')
        throw new Error('track ended while frames were checked');
      ctx.drawImage(video, 0, 0, w, h);
      rgba = ctx.getImageData(0, 0, w, h).data;
      last = pattern.fit(rgba, w, h, TOLERANCE);
      report.frames.push(last);
      log('frame ' + i + ': s=' + last.s + ' used ' + last.used + '/' + last.samples +
          ' outside tolerance ' + last.bad + ' mean error ' + last.mean.toFixed(2) +
          ' max ' + last.max.toFixed(1));
    }
    drawMarkers(rgba, w, h, last.s);
    // The test may break the camera while the page holds the track: what
    // the browser makes of it is what a video call would show.
    for (const what of ['ended', 'mute', 'unmute'])
      track.addEventListener(what, () => log('track ' + what));
  });
}

// The mean R, G and B of each column over RAMP_LINES, rounded to a tenth,
// from the frame drawn after a few new ones (the first may still be the
// player's blank).
async function rampSession(report) {
  await withCamera(report, async (track, w, h) => {
    for (let i = 0; i < 3; i++)
      await bounded(10000, nextFrame(), 'frame ' + i);
    if (track.readyState !== 'live')
      throw new Error('track ended before the ramp was read');
    ctx.drawImage(video, 0, 0, w, h);
    const rgba = ctx.getImageData(0, 0, w, h).data;
    const ramp = [];
    for (let x = 0; x < w; x++) {
      const sum = [0, 0, 0];
      for (const at of RAMP_LINES) {
        const i = (Math.floor(at * h) * w + x) * 4;
        for (let c = 0; c < 3; c++) sum[c] += rgba[i + c];
      }
      ramp.push(sum.map((v) => Math.round(v / RAMP_LINES.length * 10) / 10));
    }
    report.ramp = ramp;
    const at = (k) => ramp[Math.min(w - 1, Math.floor(k * w / 256) + 2)][1];
    log('ramp greys (G) at k = 0, 32, .., 224, 255: ' +
        [0, 32, 64, 96, 128, 160, 192, 224, 255].map(at).join(' '));
    report.frames = [];
  });
}

async function run() {
  const report = { userAgent: navigator.userAgent, attempts: [], frames: [], problems: [] };
  for (let i = 1; i <= ATTEMPTS; i++) {
    try {
      await (RAMP ? rampSession : session)(report);
      report.attempts.push('ok');
      return report;
    } catch (e) {
      const what = (e && e.name ? e.name + ': ' : '') + (e && e.message ? e.message : e);
      report.attempts.push(what);
      log('attempt ' + i + ' failed: ' + what);
    }
  }
  report.problems.push('no attempt got through to the frames');
  return report;
}

// The page's own verdict, shown on the screenshot; the test checks the
// report independently.
function verdict(r) {
  const p = r.problems.slice();
  if (r.label !== 'Camera') p.push('label is "' + r.label + '", not "Camera"');
  const s = r.settings || {};
  if (s.width !== 1280 || s.height !== 720) p.push('settings say ' + s.width + 'x' + s.height);
  if (Math.round(s.frameRate) !== 30) p.push('settings say ' + s.frameRate + ' frames per second');
  if (r.videoWidth !== 1280 || r.videoHeight !== 720)
    p.push('frames are ' + r.videoWidth + 'x' + r.videoHeight);
  if (RAMP) {
    if (!r.ramp || r.ramp.length !== r.videoWidth) p.push('no ramp read');
    return p;
  }
  if (r.frames.length < FRAMES) p.push('only ' + r.frames.length + ' frames checked');
  for (const [i, f] of r.frames.entries()) {
    if (f.used < f.samples / 2) p.push('frame ' + i + ': too few usable samples');
    if (f.bad > MAX_BAD_SHARE * f.used)
      p.push('frame ' + i + ': ' + f.bad + ' of ' + f.used + ' samples off the pattern');
  }
  if (new Set(r.frames.map((f) => f.s)).size < 3) p.push('the frames do not change');
  return p;
}

(async () => {
  let report;
  try {
    report = await run();
  } catch (e) {
    report = report || { attempts: [], frames: [], problems: [] };
    report.problems.push('page error: ' + e);
  }
  report.tolerance = TOLERANCE;
  report.maxBadShare = MAX_BAD_SHARE;
  const problems = verdict(report);
  const el = document.getElementById('verdict');
  el.textContent = problems.length ? 'FAIL: ' + problems.join('; ') :
    'PASS: "' + report.label + '" ' + report.videoWidth + 'x' + report.videoHeight + ' at ' +
      report.settings.frameRate + ' fps, ' + (RAMP ? 'ramp read' :
      report.frames.length + ' frames match the pattern');
  el.className = problems.length ? 'fail' : 'pass';
  document.title = 'camera check: ' + (problems.length ? 'FAIL' : 'PASS');
  report.pageVerdict = problems;
  await post('/report', report);
})();
