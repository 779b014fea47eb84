// The simulated camera's picture (tests/fakecam/pattern.h) as the browser
// should show it once it has turned NV12 into RGB, and a fit of a drawn
// frame against it. The browser's own conversion rounds differently and may
// interpolate chroma, so the fit allows a tolerance and leaves out pixels
// next to the pattern's wrap-arounds, where interpolation legitimately
// produces values far from either side.
'use strict';

const pattern = (() => {
  // Studio-range BT.601, what a camera picture without colour metadata is
  // taken to be.
  function bt601(Y, U, V) {
    const c = 1.164 * (Y - 16), d = U - 128, e = V - 128;
    const clamp = (v) => Math.max(0, Math.min(255, v));
    return [clamp(c + 1.596 * e), clamp(c - 0.392 * d - 0.813 * e), clamp(c + 2.017 * d)];
  }

  function yuv(x, y, s) {
    const d = (x >> 1) + (y >> 1) + s;
    return [(x + y + s) & 255, d & 255, (3 * d + 128) & 255];
  }

  // A pixel whose luma or chroma neighbourhood crosses a wrap-around can
  // take any value between the two sides after filtering.
  function smooth(x, y, s) {
    const l = x + y + s, d = (x >> 1) + (y >> 1) + s;
    return ((l + 3) & 255) - ((l - 3) & 255) === 6 &&
      ((d + 2) & 255) - ((d - 2) & 255) === 4 &&
      ((3 * (d + 2) + 128) & 255) - ((3 * (d - 2) + 128) & 255) === 12;
  }

  // Odd steps, so the samples meet every phase of the 256-pixel ramps
  // instead of a few.
  function samplePoints(w, h) {
    const pts = [];
    for (let y = 9; y < h - 8; y += 29)
      for (let x = 13; x < w - 12; x += 37)
        pts.push([x, y]);
    return pts;
  }

  // Fits the frame sequence s (mod 256) to the sampled pixels. For the best
  // s: how many samples were usable, how many were outside the tolerance,
  // and the mean and largest channel error over the usable ones.
  function fit(rgba, w, h, tolerance) {
    const pts = samplePoints(w, h);
    let best = null;
    for (let s = 0; s < 256; s++) {
      let used = 0, bad = 0, sum = 0, max = 0;
      for (const [x, y] of pts) {
        if (!smooth(x, y, s))
          continue;
        const want = bt601(...yuv(x, y, s));
        const i = 4 * (y * w + x);
        let err = 0;
        for (let c = 0; c < 3; c++)
          err = Math.max(err, Math.abs(rgba[i + c] - want[c]));
        used++;
        sum += err;
        max = Math.max(max, err);
        if (err > tolerance)
          bad++;
      }
      const mean = used ? sum / used : Infinity;
      if (best === null || mean < best.mean)
        best = { s, samples: pts.length, used, bad, mean, max };
    }
    return best;
  }

  // Per sample: 'ok', 'bad' or 'skip', for drawing the markers.
  function classify(rgba, w, h, s, tolerance) {
    return samplePoints(w, h).map(([x, y]) => {
      if (!smooth(x, y, s))
        return [x, y, 'skip'];
      const want = bt601(...yuv(x, y, s));
      const i = 4 * (y * w + x);
      let err = 0;
      for (let c = 0; c < 3; c++)
        err = Math.max(err, Math.abs(rgba[i + c] - want[c]));
      return [x, y, err > tolerance ? 'bad' : 'ok'];
    });
  }

  return { fit, classify, samplePoints };
})();
