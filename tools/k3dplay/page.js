"use strict";
// The page of a k3dplay render: draws the scene at the audio's current time. Everything it
// shows comes from the data element; the sound from the audio element.
(function () {
  const data = JSON.parse(document.getElementById("data").textContent);
  const audio = document.getElementById("audio");
  const NS = "http://www.w3.org/2000/svg";
  // As the PNG's: distinct on white and to most colour-blind eyes.
  const palette = ["#0073b3", "#d65e00", "#009e73", "#cc78a6", "#e69e00", "#57b5e8", "#994d1a",
                   "#737373"];
  const colour = (i) => palette[i % palette.length];
  const duration = data.duration;
  const channels = data.channels.length;

  // A sound held in the page is a blob; one beside it is already the element's source.
  const held = document.getElementById("sound");
  if (held) {
    const text = atob(held.textContent.trim());
    held.textContent = "";
    const bytes = new Uint8Array(text.length);
    for (let i = 0; i < text.length; ++i) bytes[i] = text.charCodeAt(i);
    audio.src = URL.createObjectURL(new Blob([bytes], { type: audio.dataset.mime }));
  }

  document.getElementById("title").textContent = data.title;
  document.getElementById("about").textContent =
    data.provider + " · " + data.layout + ", " + data.rate + " Hz, " + duration.toFixed(2) + " s";

  function el(name, attrs, parent) {
    const e = document.createElementNS(NS, name);
    for (const k in attrs) e.setAttribute(k, attrs[k]);
    if (parent) parent.appendChild(e);
    return e;
  }
  const round = (v) => Math.round(v * 100) / 100;

  // 1, 2 or 5 times a power of ten, giving about `count` steps over `span`.
  function niceStep(span, count) {
    const raw = span / count;
    const p = Math.pow(10, Math.floor(Math.log10(raw)));
    for (const m of [1, 2, 5]) if (raw <= m * p) return m * p;
    return 10 * p;
  }

  // Where a track is at time t: linear between keys, its state that of the key before.
  function at(track, t) {
    const T = track.t;
    const n = T.length;
    if (!n) return null;
    let lo = 0, f = 0;
    if (t >= T[n - 1]) lo = n - 1;
    else if (t > T[0]) {
      let hi = n - 1;
      while (hi - lo > 1) {
        const mid = (lo + hi) >> 1;
        if (T[mid] <= t) lo = mid; else hi = mid;
      }
      f = (t - T[lo]) / (T[hi] - T[lo]);
    }
    const hi = Math.min(lo + 1, n - 1);
    const mix = (a) => a[lo] + (a[hi] - a[lo]) * f;
    return { x: mix(track.x), y: mix(track.y), z: mix(track.z), fx: mix(track.fx),
             fz: mix(track.fz), s: track.s ? track.s[lo] : 2 };
  }

  // Stretches of one state: [from key, to key, state].
  function runs(track) {
    const out = [];
    const n = track.t.length;
    for (let i = 0; i < n;) {
      let j = i;
      while (j + 1 < n && track.s[j + 1] === track.s[i]) ++j;
      out.push([i, Math.min(j + 1, n - 1), track.s[i]]);
      i = j + 1;
    }
    return out;
  }

  // Top view: the PNG's square, 600 units wide, with axis labels left of and below it.
  const map = data.map;
  const scale = map.size / map.span;
  const px = (x) => map.size / 2 + (x - map.cx) * scale;
  const pz = (z) => map.size / 2 - (z - map.cz) * scale;
  const angle = (fx, fz) => (Math.hypot(fx, fz) > 1e-9 ? Math.atan2(-fz, fx) : -Math.PI / 2);
  const top = document.getElementById("top");

  function grid(svg, h, x0, x1, y0, y1, hx, vy, step, ystep) {
    const g = el("g", {}, svg);
    for (let v = Math.ceil(x0 / step) * step; v <= x1 + 1e-9; v += step) {
      el("line", { x1: round(hx(v)), x2: round(hx(v)), y1: 0, y2: h,
                   stroke: Math.abs(v) < step / 2 ? "#b3b3b3" : "#e0e0e0" }, g);
      el("text", { x: round(hx(v)), y: h + 16, "font-size": 11,
                   "text-anchor": "middle", fill: "#444" }, g).textContent = +v.toFixed(3);
    }
    for (let v = Math.ceil(y0 / ystep) * ystep; v <= y1 + 1e-9; v += ystep) {
      el("line", { x1: 0, x2: map.size, y1: round(vy(v)), y2: round(vy(v)),
                   stroke: Math.abs(v) < ystep / 2 ? "#b3b3b3" : "#e0e0e0" }, g);
      el("text", { x: -5, y: round(vy(v)) + 4, "font-size": 11, "text-anchor": "end",
                   fill: "#444" }, g).textContent = +v.toFixed(3);
    }
  }

  function pathOf(track, from, to, hx, vy, second) {
    let d = "";
    for (let k = from; k <= to; ++k)
      d += (k === from ? "M" : "L") + round(hx(track.x[k])) + "," + round(vy(track[second][k]));
    return d;
  }

  // Thick where the sample plays, dashed where it is held silent, dotted with no sample.
  function drawTracks(svg, hx, vy, second) {
    const g = el("g", { fill: "none", "stroke-linejoin": "round" }, svg);
    const L = data.listener;
    if (L.t.length > 1)
      el("path", { d: pathOf(L, 0, L.t.length - 1, hx, vy, second), stroke: "#262626",
                   "stroke-width": 2 }, g);
    data.sources.forEach((s, i) => {
      for (const [from, to, state] of runs(s)) {
        if (to <= from) continue;
        el("path", { d: pathOf(s, from, to, hx, vy, second), stroke: colour(i),
                     "stroke-width": state === 2 ? 3 : state === 1 ? 1.4 : 1.2,
                     "stroke-dasharray": state === 2 ? "none" : state === 1 ? "6 4" : "1.5 4" }, g);
      }
      if (s.t.length)
        el("circle", { cx: round(hx(s.x[0])), cy: round(vy(s[second][0])), r: 5, fill: colour(i) }, g);
    });
  }

  function wedge(r, degrees) {
    const h = (degrees / 2) * Math.PI / 180;
    const large = degrees > 180 ? 1 : 0;
    return "M0,0L" + round(r * Math.cos(-h)) + "," + round(r * Math.sin(-h)) + "A" + r + "," + r +
           " 0 " + large + " 1 " + round(r * Math.cos(h)) + "," + round(r * Math.sin(h)) + "Z";
  }

  const markers = [];  // [group, track, index or -1 for the listener, view]
  function buildTop() {
    const clip = el("clipPath", { id: "top-clip" }, el("defs", {}, top));
    el("rect", { x: 0, y: 0, width: map.size, height: map.size }, clip);
    const inside = el("g", { "clip-path": "url(#top-clip)" }, top);
    el("rect", { x: 0, y: 0, width: map.size, height: map.size, fill: "#fafafa" }, inside);
    const step = niceStep(map.span, 8);
    grid(inside, map.size, map.cx - map.span / 2, map.cx + map.span / 2, map.cz - map.span / 2,
         map.cz + map.span / 2, px, pz, step, step);
    // The axis numbers sit outside the square: drawn again, unclipped.
    for (const t of inside.querySelectorAll("text")) top.appendChild(t);
    drawTracks(inside, px, pz, "z");
    // The same labels as the PNG's, placed by k3dplay clear of dots, triangles and tracks.
    const labels = el("g", { "font-size": 13, "font-weight": "bold", fill: "#1a1a1a" }, inside);
    for (const l of data.labels) {
      el("rect", { x: round(l.x - 1), y: round(l.y - 1), width: round(l.w + 2), height: round(l.h + 3),
                   fill: "#fff", "fill-opacity": 0.75 }, labels);
      el("text", { x: round(l.x), y: round(l.y + l.h * 0.85), class: "label" }, labels).textContent = l.text;
    }
    data.sources.forEach((s, i) => {
      if (!s.t.length) return;
      const g = el("g", { class: "source", "data-name": s.name, "data-index": i }, inside);
      const turn = el("g", {}, g);
      if (s.cone) {
        el("path", { d: wedge(42, s.cone.outer), fill: colour(i), "fill-opacity": 0.12 }, turn);
        el("path", { d: wedge(42, s.cone.inner), fill: colour(i), "fill-opacity": 0.28 }, turn);
        el("line", { x1: 0, y1: 0, x2: 50, y2: 0, stroke: colour(i), "stroke-width": 2 }, turn);
      }
      el("circle", { r: 8, fill: colour(i), stroke: "#fff", "stroke-width": 2 }, g);
      el("text", { x: 11, y: -9, "font-size": 12, "font-weight": "bold", fill: colour(i),
                   stroke: "#fff", "stroke-width": 3, "paint-order": "stroke" }, g).textContent = s.name;
      markers.push([g, s, i, "top", turn]);
    });
    const L = data.listener;
    if (L.t.length) {
      const g = el("g", { class: "listener", "data-name": "listener" }, inside);
      const turn = el("g", {}, g);
      el("polygon", { points: "16,0 -6.6,6.1 -6.6,-6.1", fill: "#c00", stroke: "#fff",
                      "stroke-width": 1.5 }, turn);
      markers.push([g, L, -1, "top", turn]);
    }
    el("rect", { x: 0, y: 0, width: map.size, height: map.size, fill: "none", stroke: "#4d4d4d" }, top);
  }

  // Side view, for scenes with height: x as the top view has it, y up.
  let sideMap = null;
  function buildSide() {
    let y0 = Infinity, y1 = -Infinity;
    for (const t of [data.listener, ...data.sources])
      for (const y of t.y) y0 = Math.min(y0, y), y1 = Math.max(y1, y);
    if (!(y1 - y0 > 0.05)) return;
    const span = Math.max((y1 - y0) * 1.3, 2);
    const h = Math.min(300, Math.max(120, span * scale));
    const vscale = h / span, cy = (y0 + y1) / 2;
    sideMap = { h, vy: (y) => h / 2 - (y - cy) * vscale };
    const side = document.getElementById("side");
    side.setAttribute("viewBox", "-34 0 640 " + (h + 24));
    document.getElementById("side-box").hidden = false;
    grid(side, h, map.cx - map.span / 2, map.cx + map.span / 2, cy - span / 2, cy + span / 2, px,
         sideMap.vy, niceStep(map.span, 8), niceStep(span, 4));
    drawTracks(side, px, sideMap.vy, "y");
    data.sources.forEach((s, i) => {
      if (!s.t.length) return;
      const g = el("g", { class: "source-side", "data-name": s.name }, side);
      el("circle", { r: 6, fill: colour(i), stroke: "#fff", "stroke-width": 1.5 }, g);
      markers.push([g, s, i, "side", null]);
    });
    if (data.listener.t.length) {
      const g = el("g", { class: "listener-side", "data-name": "listener" }, side);
      el("rect", { x: -6, y: -6, width: 12, height: 12, fill: "#c00" }, g);
      markers.push([g, data.listener, -1, "side", null]);
    }
    el("rect", { x: 0, y: 0, width: map.size, height: h, fill: "none", stroke: "#4d4d4d" }, side);
  }

  // Lanes: each channel's level, then one row per source; drawn again when the width changes.
  const lanes = document.getElementById("lanes");
  const canvas = document.getElementById("lanes-canvas");
  const playhead = document.getElementById("playhead");
  let lane = { left: 60, width: 100 };
  function drawLanes() {
    const width = Math.max(200, lanes.clientWidth);
    const narrow = width < 520;
    // Room left for the side view below, when there is one.
    const below = sideMap ? 420 : 260;
    const laneH = narrow ? 70 : Math.min(170, Math.max(70, (window.innerHeight - below) / channels));
    const row = 16, gap = 8, axis = 18;
    const rows = data.sources.length ? 8 + row * data.sources.length : 0;
    const pad = 6;  // the top dB number is drawn half above its lane
    const height = pad + channels * (laneH + gap) + rows + axis;
    const dpr = window.devicePixelRatio || 1;
    canvas.width = Math.round(width * dpr);
    canvas.height = Math.round(height * dpr);
    canvas.style.height = height + "px";
    const c = canvas.getContext("2d");
    c.setTransform(dpr, 0, 0, dpr, 0, 0);
    c.font = "11px sans-serif";
    let names = 30;
    for (const s of data.sources) names = Math.max(names, Math.min(110, c.measureText(s.name).width + 8));
    const left = Math.max(names, 34), w = width - left - 4;
    lane = { left, width: w };
    // Where the time axis runs, for whoever drives the page from outside.
    lanes.dataset.left = left;
    lanes.dataset.width = w;
    const tx = (t) => left + (t / duration) * w;
    const floor = -100;
    const tstep = niceStep(duration, narrow ? 5 : 10);
    c.clearRect(0, 0, width, height);
    for (let ch = 0; ch < channels; ++ch) {
      const y = pad + ch * (laneH + gap);
      const ly = (db) => y + laneH * (Math.min(0, Math.max(floor, db)) / floor);
      c.fillStyle = "#f7f7f7";
      c.fillRect(left, y, w, laneH);
      c.lineWidth = 1;
      c.textAlign = "right";
      for (let db = 0; db >= floor; db -= narrow ? 50 : 20) {
        c.strokeStyle = "#d9d9d9";
        c.beginPath(); c.moveTo(left, ly(db)); c.lineTo(left + w, ly(db)); c.stroke();
        c.fillStyle = "#666";
        c.fillText(db <= floor ? "≤" + db : String(db), left - 4, ly(db) + 4);
      }
      const l = data.levels[ch];
      c.beginPath();
      c.moveTo(left, y + laneH);
      for (let k = 0; k < l.length; ++k) c.lineTo(tx((k + 0.5) * data.window), ly(l[k]));
      c.lineTo(tx(l.length * data.window), y + laneH);
      c.closePath();
      c.fillStyle = "rgba(26, 77, 153, 0.25)";
      c.fill();
      c.beginPath();
      for (let k = 0; k < l.length; ++k) c.lineTo(tx((k + 0.5) * data.window), ly(l[k]));
      c.strokeStyle = "#1a4d99";
      c.lineWidth = 1.5;
      c.stroke();
      c.strokeStyle = "#4d4d4d";
      c.lineWidth = 1;
      c.strokeRect(left, y, w, laneH);
      c.fillStyle = "#1a1a1a";
      c.textAlign = "left";
      c.font = "bold 13px sans-serif";
      c.fillText(data.channels[ch], left + 6, y + 16);
      c.font = "11px sans-serif";
    }
    const rowsTop = pad + channels * (laneH + gap) + 4;
    data.sources.forEach((s, i) => {
      const y = rowsTop + i * row;
      c.fillStyle = "#f5f5f5";
      c.fillRect(left, y, w, row - 3);
      for (const [from, to, state] of runs(s)) {
        if (!state) continue;
        const t0 = s.t[from], t1 = to > from ? s.t[to] : duration;
        c.globalAlpha = state === 2 ? 0.85 : 0.25;
        c.fillStyle = colour(i);
        c.fillRect(tx(t0), y, Math.max(1, tx(t1) - tx(t0)), row - 3);
      }
      c.globalAlpha = 1;
      c.fillStyle = "#1a1a1a";
      c.textAlign = "right";
      c.fillText(s.name, left - 4, y + row - 5, left - 6);
    });
    // End-of-sample callbacks across every lane, labelled near the top.
    c.textAlign = "left";
    data.ends.forEach((e, n) => {
      c.strokeStyle = colour(e.source);
      c.setLineDash([5, 3]);
      c.lineWidth = 1.5;
      c.beginPath(); c.moveTo(tx(e.t), pad); c.lineTo(tx(e.t), height - axis); c.stroke();
      c.setLineDash([]);
      const label = "end of " + (data.sources[e.source] ? data.sources[e.source].name : "?") + " " +
                    e.t.toFixed(2) + " s";
      const lw = c.measureText(label).width;
      const x = tx(e.t) + 4 + lw > left + w ? tx(e.t) - 4 - lw : tx(e.t) + 4;
      c.fillStyle = "rgba(255,255,255,0.8)";
      c.fillRect(x - 1, 30 + n * 14 - 10, lw + 2, 13);
      c.fillStyle = colour(e.source);
      c.fillText(label, x, 30 + n * 14);
    });
    c.fillStyle = "#444";
    c.textAlign = "center";
    for (let t = 0; t <= duration + 1e-9; t += tstep)
      c.fillText(+t.toFixed(3) + (t + tstep > duration + 1e-9 ? " s" : ""), tx(t), height - 4);
    playhead.style.top = pad + "px";
    playhead.style.bottom = axis + "px";
  }

  // What the page shows now; the markers carry where they are drawn, in scene units.
  const clock = document.getElementById("clock");
  const button = document.getElementById("play");
  let shown = NaN;
  function draw(t) {
    shown = t;
    for (const [g, track, , view, turn] of markers) {
      const p = at(track, t);
      const x = round(px(p.x));
      const y = round(view === "top" ? pz(p.z) : sideMap.vy(p.y));
      g.setAttribute("transform", "translate(" + x + "," + y + ")");
      if (turn) turn.setAttribute("transform", "rotate(" + round(angle(p.fx, p.fz) * 180 / Math.PI) + ")");
      g.dataset.x = ((x - map.size / 2) / scale + map.cx).toFixed(3);
      if (view === "top") g.dataset.z = (-(y - map.size / 2) / scale + map.cz).toFixed(3);
      else g.dataset.y = p.y.toFixed(3);
      g.dataset.state = ["free", "held", "playing"][p.s];
      if (track.s) g.setAttribute("opacity", p.s === 2 ? 1 : p.s === 1 ? 0.6 : 0.3);
    }
    playhead.style.left = lane.left + (Math.min(Math.max(t, 0), duration) / duration) * lane.width + "px";
    playhead.dataset.t = String(t);
    clock.textContent = t.toFixed(2) + " / " + duration.toFixed(2) + " s";
  }

  function seek(t) {
    t = Math.min(Math.max(t, 0), duration);
    audio.currentTime = t;
    draw(t);
  }
  function toggle() {
    if (audio.paused) {
      if (audio.ended || audio.currentTime >= duration) audio.currentTime = 0;
      audio.play().catch(() => {});
    } else {
      audio.pause();
    }
  }
  button.addEventListener("click", toggle);
  audio.addEventListener("play", () => (button.textContent = "Pause"));
  // A paused moment can be linked: the address carries it.
  audio.addEventListener("pause", () => {
    button.textContent = "Play";
    history.replaceState(null, "", "#t=" + audio.currentTime.toFixed(2));
  });
  audio.addEventListener("ended", () => (button.textContent = "Play"));

  document.addEventListener("keydown", (e) => {
    if (e.altKey || e.ctrlKey || e.metaKey) return;
    const step = e.shiftKey ? 10 : 1;
    if (e.key === " ") {
      // The button does its own on space.
      if (e.target === button) return;
      toggle();
    } else if (e.key === "ArrowLeft") seek(audio.currentTime - step);
    else if (e.key === "ArrowRight") seek(audio.currentTime + step);
    else if (e.key === "Home") seek(0);
    else if (e.key === "End") seek(duration);
    else return;
    e.preventDefault();
  });

  let dragging = false;
  const timeAt = (clientX) =>
    ((clientX - lanes.getBoundingClientRect().left - lane.left) / lane.width) * duration;
  lanes.addEventListener("pointerdown", (e) => {
    dragging = true;
    lanes.setPointerCapture(e.pointerId);
    seek(timeAt(e.clientX));
  });
  lanes.addEventListener("pointermove", (e) => { if (dragging) seek(timeAt(e.clientX)); });
  const stop = () => (dragging = false);
  lanes.addEventListener("pointerup", stop);
  lanes.addEventListener("pointercancel", stop);

  // #t=SECONDS (also #t=npt:SECONDS and #t=MM:SS or HH:MM:SS), as media fragments write it.
  function fragmentTime() {
    const m = /(?:^#|&)t=(?:npt:)?([0-9:.]+)/.exec(location.hash);
    if (!m) return null;
    let t = 0;
    for (const part of m[1].split(":")) t = t * 60 + Number(part);
    return Number.isFinite(t) ? t : null;
  }
  function openAtFragment() {
    const t = fragmentTime();
    if (t !== null) seek(t);
  }
  window.addEventListener("hashchange", openAtFragment);

  buildTop();
  buildSide();
  drawLanes();
  window.addEventListener("resize", () => { drawLanes(); draw(shown); });
  draw(0);
  const start = fragmentTime();
  if (start !== null) draw(Math.min(Math.max(start, 0), duration));
  const ready = () => {
    openAtFragment();
    document.body.dataset.ready = "1";
  };
  if (audio.readyState >= 1) ready();
  else audio.addEventListener("loadedmetadata", ready, { once: true });

  // Follows the audio every frame it moves, and once after each seek while paused.
  function frame() {
    const t = audio.currentTime;
    if (t !== shown) draw(t);
    requestAnimationFrame(frame);
  }
  requestAnimationFrame(frame);
})();
