// Opens k3dplay's page of a scene in headless Chromium, driven over the DevTools protocol on a
// pipe (nothing to install but the browser), and checks what it draws against the scene and
// k3dplay's own track data: positions at given times, the play head, play, seeking by lane
// click, drag, keys and #t=, and that the page asks the network for nothing.
//
//   node k3dplay_page_test.mjs K3DPLAY SCENE OUTDIR
//
// Exit status: 0 passed, 1 failed, 77 skipped (no chromium).
import { spawn, execFileSync } from "node:child_process";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { pathToFileURL } from "node:url";

const [k3dplay, scenePath, outDir] = process.argv.slice(2);
if (!k3dplay || !scenePath || !outDir) {
  console.error("usage: node k3dplay_page_test.mjs K3DPLAY SCENE OUTDIR");
  process.exit(2);
}

function findChromium() {
  for (const dir of (process.env.PATH || "").split(":")) {
    for (const name of ["chromium", "chromium-browser"]) {
      const p = path.join(dir, name);
      try {
        fs.accessSync(p, fs.constants.X_OK);
        return p;
      } catch {}
    }
  }
  return null;
}
const chromium = findChromium();
if (!chromium) {
  console.log("SKIP: chromium is not installed (scripts/deps test installs Debian's chromium)");
  process.exit(77);
}

let failures = 0;
function check(ok, what) {
  if (ok) console.log("ok   " + what);
  else {
    failures++;
    console.log("FAIL " + what);
  }
}

// The page of the scene, rendered here.
fs.mkdirSync(outDir, { recursive: true });
const page = path.resolve(outDir, "demo-page.html");
execFileSync(k3dplay, ["render", scenePath, "-o", path.join(outDir, "demo-page.wav"), "--html", page],
             { stdio: ["ignore", "ignore", "inherit"] });
const html = fs.readFileSync(page, "utf8");
const data = JSON.parse(/<script type="application\/json" id="data">([^<]*)<\/script>/.exec(html)[1]);
const scene = JSON.parse(fs.readFileSync(scenePath, "utf8"));

// Where the scene puts a source: its path's keyframes, linear between, held at either end.
function sceneAt(src, t) {
  if (!src.path) return { x: src.position[0], y: src.position[1], z: src.position[2] };
  const k = src.path;
  if (t <= k[0].t) return { x: k[0].position[0], y: k[0].position[1], z: k[0].position[2] };
  for (let i = 1; i < k.length; ++i) {
    if (t <= k[i].t) {
      const f = (t - k[i - 1].t) / (k[i].t - k[i - 1].t);
      const m = (j) => k[i - 1].position[j] + (k[i].position[j] - k[i - 1].position[j]) * f;
      return { x: m(0), y: m(1), z: m(2) };
    }
  }
  const last = k[k.length - 1].position;
  return { x: last[0], y: last[1], z: last[2] };
}
// Where k3dplay's track has it: its keys, linear between.
function trackAt(tr, t) {
  const T = tr.t;
  let i = 0;
  while (i + 1 < T.length && T[i + 1] <= t) ++i;
  const j = Math.min(i + 1, T.length - 1);
  const f = j > i && t > T[i] ? Math.min(1, (t - T[i]) / (T[j] - T[i])) : 0;
  const m = (a) => a[i] + (a[j] - a[i]) * f;
  return { x: m(tr.x), y: m(tr.y), z: m(tr.z) };
}

// The browser, on a fresh profile, talking over fds 3 (to it) and 4 (from it).
const profile = fs.mkdtempSync(path.join(os.tmpdir(), "k3dplay-page-test-"));
const args = ["--headless", "--disable-gpu", "--disable-quic", "--no-first-run",
              "--disable-background-networking", "--disable-component-update", "--disable-sync",
              "--disable-extensions", "--disable-dev-shm-usage", "--mute-audio",
              "--autoplay-policy=no-user-gesture-required", "--remote-debugging-pipe",
              "--user-data-dir=" + profile];
if (process.getuid && process.getuid() === 0) args.push("--no-sandbox");
args.push("about:blank");
const browser = spawn(chromium, args, { stdio: ["ignore", "ignore", "pipe", "pipe", "pipe"] });
let browserLog = "";
browser.stderr.on("data", (d) => (browserLog += d));
const toBrowser = browser.stdio[3], fromBrowser = browser.stdio[4];

let nextId = 1;
const waiting = new Map();
const listeners = [];
let buffer = Buffer.alloc(0);
fromBrowser.on("data", (chunk) => {
  buffer = Buffer.concat([buffer, chunk]);
  for (let end; (end = buffer.indexOf(0)) >= 0;) {
    const msg = JSON.parse(buffer.subarray(0, end).toString("utf8"));
    buffer = buffer.subarray(end + 1);
    if (msg.id && waiting.has(msg.id)) {
      const { resolve, reject } = waiting.get(msg.id);
      waiting.delete(msg.id);
      if (msg.error) reject(new Error(JSON.stringify(msg.error)));
      else resolve(msg.result);
    } else if (msg.method) {
      for (const l of listeners) l(msg);
    }
  }
});
function send(method, params = {}, sessionId) {
  const id = nextId++;
  const msg = { id, method, params };
  if (sessionId) msg.sessionId = sessionId;
  toBrowser.write(JSON.stringify(msg) + "\0");
  return new Promise((resolve, reject) => waiting.set(id, { resolve, reject }));
}
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

const deadline = setTimeout(() => {
  console.log("FAIL the browser test took over 60 s");
  finish(1);
}, 60000);
// The profile goes once the browser has let go of it.
async function finish(code) {
  clearTimeout(deadline);
  if (browser.exitCode === null) {
    const gone = new Promise((r) => browser.once("exit", r));
    browser.kill();
    await Promise.race([gone, sleep(5000)]);
    if (browser.exitCode === null) browser.kill("SIGKILL");
  }
  try {
    fs.rmSync(profile, { recursive: true, force: true, maxRetries: 5 });
  } catch (e) {
    console.log("note: could not remove " + profile + ": " + e.message);
  }
  if (code && browserLog) console.log("chromium said:\n" + browserLog.slice(-2000));
  process.exit(code);
}

try {
  const { targetInfos } = await send("Target.getTargets");
  const target = targetInfos.find((t) => t.type === "page");
  const { sessionId } = await send("Target.attachToTarget", { targetId: target.targetId, flatten: true });
  const s = (method, params) => send(method, params, sessionId);
  const requests = [];
  listeners.push((m) => {
    if (m.sessionId === sessionId && m.method === "Network.requestWillBeSent")
      requests.push(m.params.request.url);
  });
  const evaluate = async (expression) => {
    const r = await s("Runtime.evaluate", { expression, awaitPromise: true, returnByValue: true });
    if (r.exceptionDetails) throw new Error(expression + ": " + JSON.stringify(r.exceptionDetails));
    return r.result.value;
  };
  await s("Network.enable");
  await s("Page.enable");
  await s("Emulation.setDeviceMetricsOverride", { width: 1280, height: 720, deviceScaleFactor: 1, mobile: false });

  async function open(url) {
    await s("Page.navigate", { url });
    for (let i = 0; i < 200; ++i) {
      if (await evaluate("document.body && document.body.dataset.ready === '1'")) return true;
      await sleep(50);
    }
    return false;
  }
  const url = pathToFileURL(page).href;
  check(await open(url), "the page loads its sound");
  // Its script runs and its style applies under its own policy.
  check(await evaluate("getComputedStyle(document.querySelector('main')).display") === "grid",
        "the page's style applies");

  // Reads what is drawn once the audio has moved to T and the page has drawn a frame.
  const readAt = (t) => evaluate(`new Promise((resolve) => {
    const a = document.getElementById("audio");
    const read = () => ({
      audio: a.currentTime,
      head: Number(document.getElementById("playhead").dataset.t),
      sources: [...document.querySelectorAll("#top g.source")].map((g) => ({
        name: g.dataset.name, x: Number(g.dataset.x), z: Number(g.dataset.z), state: g.dataset.state })),
      side: [...document.querySelectorAll("#side g.source-side")].map((g) => ({
        name: g.dataset.name, x: Number(g.dataset.x), y: Number(g.dataset.y) })),
    });
    a.addEventListener("seeked", () => requestAnimationFrame(() => requestAnimationFrame(() => resolve(read()))),
                       { once: true });
    a.currentTime = ${t};
  })`);

  for (const t of [1.0, 2.5, 6.0, 9.0]) {
    const got = await readAt(t);
    check(Math.abs(got.head - t) < 0.01 && Math.abs(got.audio - t) < 0.01,
          `at ${t} s the play head reads ${got.head} (audio ${got.audio})`);
    check(got.sources.length === scene.sources.length, `at ${t} s every source is drawn`);
    scene.sources.forEach((src, i) => {
      const drawn = got.sources.find((g) => g.name === src.name);
      if (!drawn) return check(false, `at ${t} s ${src.name} is drawn`);
      const want = sceneAt(src, t), track = trackAt(data.sources[i], t);
      const off = Math.hypot(drawn.x - want.x, drawn.z - want.z);
      const offTrack = Math.hypot(drawn.x - track.x, drawn.z - track.z);
      check(off < 0.2 && offTrack < 0.2,
            `at ${t} s ${src.name} is drawn at (${drawn.x}, ${drawn.z}): ${off.toFixed(3)} m from the ` +
            `scene's, ${offTrack.toFixed(3)} m from k3dplay's track`);
      const side = got.side.find((g) => g.name === src.name);
      check(side && Math.abs(side.y - want.y) < 0.2, `at ${t} s ${src.name}'s height is drawn as ${side && side.y}`);
    });
    if (t === 2.5) {
      await s("Emulation.setDeviceMetricsOverride", { width: 1280, height: 720, deviceScaleFactor: 1, mobile: false });
      const shot = await s("Page.captureScreenshot", { format: "png" });
      fs.writeFileSync(path.join(outDir, "page-1280x720.png"), Buffer.from(shot.data, "base64"));
    }
  }
  const states = await readAt(6.0);
  const car = states.sources.find((g) => g.name === "car"), bell = states.sources.find((g) => g.name === "bell");
  check(car.state === "free" && bell.state === "free", `at 6 s the car is done and the bell not begun (${car.state}, ${bell.state})`);
  const orbiter = (await readAt(2.5)).sources.find((g) => g.name === "orbiter");
  check(orbiter.state === "playing", "at 2.5 s the orbiter plays");

  // Play advances the audio's time, and the play head with it.
  await readAt(1.0);
  await evaluate("document.getElementById('play').click()");
  await sleep(700);
  const played = await evaluate("({t: document.getElementById('audio').currentTime, " +
                                "head: Number(document.getElementById('playhead').dataset.t), " +
                                "button: document.getElementById('play').textContent})");
  check(played.t > 1.2 && played.button === "Pause", `after play the time moved on to ${played.t}`);
  check(Math.abs(played.head - played.t) < 0.3, `and the play head follows (${played.head})`);
  await evaluate("document.getElementById('play').click()");

  // A click on a lane seeks there; a drag follows the pointer.
  const lanes = await evaluate(`(() => { const l = document.getElementById("lanes");
    const r = l.getBoundingClientRect();
    return { x: r.left + Number(l.dataset.left), w: Number(l.dataset.width), y: r.top + 30 }; })()`);
  const mouse = (type, fraction) => s("Input.dispatchMouseEvent", {
    type, x: lanes.x + fraction * lanes.w, y: lanes.y, button: "left", buttons: type === "mouseReleased" ? 0 : 1,
    clickCount: 1 });
  await mouse("mousePressed", 0.3);
  await mouse("mouseReleased", 0.3);
  await sleep(100);
  const clicked = await evaluate("document.getElementById('audio').currentTime");
  check(Math.abs(clicked - 0.3 * data.duration) < 0.05, `a click at 30% of the lane sets ${clicked} s`);
  await mouse("mousePressed", 0.2);
  await mouse("mouseMoved", 0.5);
  await mouse("mouseMoved", 0.7);
  await mouse("mouseReleased", 0.7);
  await sleep(100);
  const dragged = await evaluate("document.getElementById('audio').currentTime");
  check(Math.abs(dragged - 0.7 * data.duration) < 0.05, `a drag to 70% of the lane sets ${dragged} s`);

  // Arrows move by a second; space plays and pauses.
  await s("Input.dispatchKeyEvent", { type: "keyDown", key: "ArrowLeft", code: "ArrowLeft", windowsVirtualKeyCode: 37 });
  await s("Input.dispatchKeyEvent", { type: "keyUp", key: "ArrowLeft", code: "ArrowLeft", windowsVirtualKeyCode: 37 });
  const left = await evaluate("document.getElementById('audio').currentTime");
  check(Math.abs(left - (dragged - 1)) < 0.05, `the left arrow goes back a second to ${left}`);
  await evaluate("document.activeElement && document.activeElement.blur()");
  await s("Input.dispatchKeyEvent", { type: "keyDown", key: " ", code: "Space", windowsVirtualKeyCode: 32, text: " " });
  await s("Input.dispatchKeyEvent", { type: "keyUp", key: " ", code: "Space", windowsVirtualKeyCode: 32 });
  await sleep(300);
  check(!(await evaluate("document.getElementById('audio').paused")), "space plays");
  await s("Input.dispatchKeyEvent", { type: "keyDown", key: " ", code: "Space", windowsVirtualKeyCode: 32, text: " " });
  await s("Input.dispatchKeyEvent", { type: "keyUp", key: " ", code: "Space", windowsVirtualKeyCode: 32 });
  check(await evaluate("document.getElementById('audio').paused"), "space again pauses");

  // The address fragment opens the page at its moment.
  await s("Page.navigate", { url: "about:blank" });
  check(await open(url + "#t=6.5"), "the page opens with #t=6.5");
  await sleep(200);
  const opened = await evaluate("({t: document.getElementById('audio').currentTime, head: Number(document.getElementById('playhead').dataset.t)})");
  check(Math.abs(opened.t - 6.5) < 0.01 && Math.abs(opened.head - 6.5) < 0.01, `#t=6.5 opens at ${opened.t} (head ${opened.head})`);

  // A phone's width: the views stack and nothing runs off the side.
  await s("Emulation.setDeviceMetricsOverride", { width: 390, height: 844, deviceScaleFactor: 2, mobile: true });
  await sleep(200);
  const overflow = await evaluate("document.documentElement.scrollWidth - window.innerWidth");
  check(overflow <= 0, `at phone width nothing is wider than the screen (${overflow} px over)`);
  const phone = await s("Page.captureScreenshot", { format: "png", captureBeyondViewport: true });
  fs.writeFileSync(path.join(outDir, "page-phone.png"), Buffer.from(phone.data, "base64"));

  const network = requests.filter((u) => !/^(file|data|blob|about):/.test(u));
  check(network.length === 0, "the page made no network request" + (network.length ? ": " + network.join(", ") : ""));
  check(requests.some((u) => u.startsWith("blob:") || u.startsWith("file:")), "the request log was seen at all");
} catch (e) {
  console.log("FAIL " + (e && e.stack ? e.stack : e));
  failures++;
}
console.log(failures ? `${failures} check(s) failed` : "all checks passed");
await finish(failures ? 1 : 0);
