// Opens the camera like any web page would, checks what the track says about
// itself and what its frames show, and reports to the server that served the
// page. The stream stays open afterwards: the test takes its screenshot and
// then closes the page, which is what must release the device.
//
// With ?sizes the page opens the camera three times, one after the other:
// without constraints, then exactly 640x480, then exactly 1920x1080. With
// ?cameras=N it opens the default camera for permission, waits for N
// labelled cameras in the device list and opens each by its id. Between
// two openings the page stops its track and waits until the test saw the
// device closed; while it holds a track it lets the test look at the
// cameras (a checkpoint), so that each opening is judged on its own, and
// hands over that opening's result, which the test keeps even if the
// browser dies later. A fresh browser after such a death is given the
// openings already done in &skip=["NAME",...] and does only the rest.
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
const PARAMS = new URLSearchParams(location.search);
const RAMP = PARAMS.has('ramp');
const SIZES = PARAMS.has('sizes');
const CAMERAS = PARAMS.has('cameras') ? Number(PARAMS.get('cameras')) : 0;
const SKIP = new Set(JSON.parse(PARAMS.get('skip') || '[]'));
// What the page asks for with ?sizes: first nothing, the browser's choice.
const SIZE_STEPS = [
  { name: 'default', constraints: true },
  { name: '640x480', want: [640, 480], constraints: { width: { exact: 640 }, height: { exact: 480 } } },
  { name: '1920x1080', want: [1920, 1080], constraints: { width: { exact: 1920 }, height: { exact: 1080 } } },
];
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
// camera picker would do too. With labelled, the list must show that many
// cameras with their labels, which browsers give only after permission.
async function camerasListed(count = 1, labelled = false) {
  const end = Date.now() + 20000;
  for (;;) {
    const devices = (await navigator.mediaDevices.enumerateDevices())
      .filter((d) => d.kind === 'videoinput' && (!labelled || d.label));
    if (devices.length >= count)
      return devices;
    if (Date.now() > end)
      throw new Error('the device list shows ' + devices.length + ' camera(s)' +
        (labelled ? ' with a label' : '') + ' after 20 s, not ' + count);
    await new Promise((resolve) => setTimeout(resolve, 200));
  }
}

async function openCamera(videoConstraints) {
  await camerasListed();
  const asked = navigator.mediaDevices.getUserMedia({ video: videoConstraints });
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

// Opens the camera with the given video constraints, describes its track
// in the report and sizes the canvas to the picture, then runs
// body(track, w, h); when that throws, the camera is let go before the
// error goes on.
async function withCamera(report, videoConstraints, body) {
  const { track } = await openCamera(videoConstraints);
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

// Checks FRAMES new frames of the track against the camera's pattern at
// the frames' own size, w by h. Throws when the browser lets it down
// (nothing delivered, track ended); a picture that does not match is a
// result, not an error.
async function checkFrames(report, track, w, h) {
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
}

// One session: open, describe the track, check the frames.
async function session(report) {
  await withCamera(report, true, async (track, w, h) => {
    await checkFrames(report, track, w, h);
    // The test may break the camera while the page holds the track: what
    // the browser makes of it is what a video call would show.
    for (const what of ['ended', 'mute', 'unmute'])
      track.addEventListener(what, () => log('track ' + what));
  });
}

// Tells the test where the page is, with what it has to hand over (more),
// and waits for its answer: what the cameras showed at that moment, or
// with phase "released" whether every device was closed after the track
// stopped.
async function checkpoint(step, phase, more = {}) {
  const answer = await fetch('/checkpoint', {
    method: 'POST',
    headers: { 'content-type': 'application/json' },
    body: JSON.stringify({ step, phase, ...more }),
  });
  const seen = await answer.json();
  log('checkpoint ' + step + ' ' + phase + ': ' + JSON.stringify(seen));
  return seen;
}

// One opening of a page that opens the camera more than once: the frames
// are checked, the test looks at the cameras while the track is live and
// takes the result, and unless this is the last opening the track is
// stopped and the page waits until the test saw the device closed. The
// last stays open for the screenshot. whileLive, if given, runs while the
// track is live. Tried twice, as a session is; an opening that fails both
// times is handed over as failed.
async function step(report, name, videoConstraints, last, whileLive) {
  const st = {
    name, constraints: videoConstraints, attempts: [], frames: [], problems: [],
    tolerance: TOLERANCE, maxBadShare: MAX_BAD_SHARE,
  };
  report.steps.push(st);
  for (let i = 1; i <= ATTEMPTS; i++) {
    try {
      await withCamera(st, videoConstraints, async (track, w, h) => {
        await checkFrames(st, track, w, h);
        await checkpoint(name, 'live', { result: st });
        if (whileLive)
          await whileLive();
        if (!last) {
          track.stop();
          video.srcObject = null;
          await checkpoint(name, 'released');
        }
      });
      st.attempts.push('ok');
      return st;
    } catch (e) {
      const what = errorText(e);
      st.attempts.push(what);
      log(name + ': attempt ' + i + ' failed: ' + what);
    }
  }
  st.problems.push('no attempt got through to the frames (' + st.attempts.join('; ') + ')');
  await checkpoint(name, 'failed', { result: st });
  return st;
}

async function sizesRun(report) {
  const todo = SIZE_STEPS.filter((s) => !SKIP.has(s.name));
  for (const [i, s] of todo.entries())
    await step(report, s.name, s.constraints, i === todo.length - 1);
}

// The default camera first: browsers list labels only once the page may
// use a camera, so the list is read while that one is open, as a page
// with a camera picker beside its preview does. Then every camera of the
// list, by its id; the size is the browser's choice near the service's
// first one.
async function camerasRun(report) {
  let devices = [];
  await step(report, 'permission', true, false, async () => {
    devices = await camerasListed(CAMERAS, true);
    report.devices = devices.map((d) => ({ label: d.label }));
    await checkpoint('permission', 'devices', { devices: report.devices });
  });
  const name = (d) => 'open "' + d.label + '"';
  const todo = devices.filter((d) => !SKIP.has(name(d)));
  for (const [i, d] of todo.entries()) {
    await step(report, name(d),
      { deviceId: { exact: d.deviceId }, width: { ideal: 1280 }, height: { ideal: 720 } },
      i === todo.length - 1);
  }
}

// The mean R, G and B of each column over RAMP_LINES, rounded to a tenth,
// from the frame drawn after a few new ones (the first may still be the
// player's blank).
async function rampSession(report) {
  await withCamera(report, true, async (track, w, h) => {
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

// OverconstrainedError names the constraint it could not meet.
function errorText(e) {
  return (e && e.name ? e.name + ': ' : '') + (e && e.message ? e.message : e) +
    (e && e.constraint ? ' (constraint ' + e.constraint + ')' : '');
}

async function run() {
  const report = { userAgent: navigator.userAgent, attempts: [], frames: [], problems: [] };
  if (SIZES || CAMERAS) {
    report.steps = [];
    try {
      await (SIZES ? sizesRun : camerasRun)(report);
    } catch (e) {
      report.problems.push(errorText(e));
    }
    return report;
  }
  for (let i = 1; i <= ATTEMPTS; i++) {
    try {
      await (RAMP ? rampSession : session)(report);
      report.attempts.push('ok');
      return report;
    } catch (e) {
      const what = errorText(e);
      report.attempts.push(what);
      log('attempt ' + i + ' failed: ' + what);
    }
  }
  report.problems.push('no attempt got through to the frames');
  return report;
}

// The page's own verdict, shown on the screenshot; the test checks the
// report independently, and the cameras as well.
function verdict(r) {
  if (r.steps)
    return r.problems.concat(...r.steps.map((st) => stepVerdict(st).map((p) => st.name + ': ' + p)));
  const p = r.problems.slice();
  if (r.label !== 'Camera') p.push('label is "' + r.label + '", not "Camera"');
  // Asked for nothing, the size is the browser's choice: the settings must
  // say what the frames are (the test compares both with the camera's).
  p.push(...pictureVerdict(r, [r.videoWidth, r.videoHeight]));
  if (RAMP) {
    if (!r.ramp || r.ramp.length !== r.videoWidth) p.push('no ramp read');
    return p;
  }
  return p.concat(framesVerdict(r));
}

function pictureVerdict(r, [w, h]) {
  const p = [];
  const s = r.settings || {};
  if (s.width !== w || s.height !== h) p.push('settings say ' + s.width + 'x' + s.height);
  if (Math.round(s.frameRate) !== 30) p.push('settings say ' + s.frameRate + ' frames per second');
  if (r.videoWidth !== w || r.videoHeight !== h)
    p.push('frames are ' + r.videoWidth + 'x' + r.videoHeight);
  return p;
}

function framesVerdict(r) {
  const p = [];
  if (r.frames.length < FRAMES) p.push('only ' + r.frames.length + ' frames checked');
  for (const [i, f] of r.frames.entries()) {
    if (f.used < f.samples / 2) p.push('frame ' + i + ': too few usable samples');
    if (f.bad > MAX_BAD_SHARE * f.used)
      p.push('frame ' + i + ': ' + f.bad + ' of ' + f.used + ' samples off the pattern');
  }
  if (new Set(r.frames.map((f) => f.s)).size < 3) p.push('the frames do not change');
  return p;
}

// A step asked for a size must have it; any other shows the pattern at the
// size it has (the test checks that the camera made that size).
function stepVerdict(st) {
  if (st.problems.length)
    return st.problems;
  const want = (SIZE_STEPS.find((s) => s.name === st.name) || {}).want;
  return (want ? pictureVerdict(st, want) : []).concat(framesVerdict(st));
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
  const describe = (r) => '"' + r.label + '" ' + r.videoWidth + 'x' + r.videoHeight + ' at ' +
    r.settings.frameRate + ' fps, ' + (RAMP ? 'ramp read' : r.frames.length + ' frames match the pattern');
  el.textContent = problems.length ? 'FAIL: ' + problems.join('; ') :
    'PASS: ' + (report.steps ? report.steps.map((st) => st.name + ' ' + describe(st)).join('; ') :
      describe(report));
  el.className = problems.length ? 'fail' : 'pass';
  document.title = 'camera check: ' + (problems.length ? 'FAIL' : 'PASS');
  report.pageVerdict = problems;
  await post('/report', report);
})();
