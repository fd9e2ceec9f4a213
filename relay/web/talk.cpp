// The talk page: a push-to-talk member in the browser. The microphone goes
// through an AudioWorklet into WebCodecs' Opus encoder (16 kHz mono, 20 ms,
// in-band FEC) and out as datagrams of the Opus format over the WebSocket;
// received Opus is decoded by WebCodecs and played by an AudioWorklet that
// reorders frames by their sequence numbers and covers a lost one. Half
// duplex as in the client: nothing is sent while voice arrives nor for
// kPauseMs after it.
#include "web/websocket.h"

// Holds the talk page served to browsers as one string. Microphone frames of 320 samples reach
// captured(), and encoded() puts six bytes before each packet: type, channel, two bytes left zero,
// and the sequence number, low byte first. In the other direction received() queues each Opus
// packet's sequence number in ptt.decoding before decoding, and decoded() takes them back in that
// order, so the two must stay in step. ptt.talking is set only in update(), which also runs every
// 50 ms; both sending steps obey it. After a drop connect() waits 1, 2, 4, then 8 s, and an opened
// socket resets that to 1 s.
const char kRelayTalkPage[] = R"PAGE(<!doctype html>
<html lang="en"><head><meta charset="utf-8">
<meta name="viewport" content="width=device-width,initial-scale=1">
<title>pttrelay talk</title>
<style>
body{font-family:system-ui,sans-serif;margin:0;padding:1em;max-width:30em;margin:auto;
background:#f4f4f4;color:#222;user-select:none;-webkit-user-select:none}
h1{font-size:1.3em;margin:.2em 0}
#state{font-size:1.2em;padding:.5em;border-radius:.4em;text-align:center;margin:.6em 0;background:#ddd}
#state.listening{background:#dfe9f7}#state.receiving{background:#cfe8cf}
#state.talking{background:#f7c8c8}#state.blocked{background:#f5e3b3}
#state.disconnected{background:#ccc;color:#555}
#ptt{display:block;width:100%;height:40vh;max-height:18em;font-size:1.6em;border-radius:1em;
border:2px solid #888;background:#fff;touch-action:none}
#ptt.down{background:#f7c8c8}#ptt.blocked{background:#f5e3b3}
meter{width:100%;height:1.2em;margin:.6em 0}
#info{color:#555;font-size:.95em}
details{margin-top:1em;font-size:.9em}
</style></head><body>
<h1>Channel <span id="channel">-</span></h1>
<div id="info"><span id="members">members: -</span> &middot; <span id="talker">nobody talks</span></div>
<div id="state" class="disconnected">disconnected</div>
<button id="ptt" type="button">Hold to talk<br><small>(or the space bar)</small></button>
<meter id="level" min="0" max="1" value="0"></meter>
<details><summary>Member token (keyed channels)</summary>
<form id="tokenForm"><input id="token" type="password" autocomplete="off" size="24">
<button type="submit">Join</button></form></details>
<script>
'use strict';
const OPUS = 28, KEEPALIVE = 0, LEAVE = 1, COUNT = 110, COMMAND = 20;
const VOICE = new Set([19, 21, 22, 25, 26, 27, 28]);
const kPauseMs = 500, kKeepAliveMs = 1000, kFrame = 320, kRate = 16000;
const channel = Number(new URLSearchParams(location.search).get('channel') || 0);
const fragment = new URLSearchParams(location.hash.slice(1));
let token = fragment.get('token') || sessionStorage.getItem('pttToken') || '';
if (fragment.has('token')) { sessionStorage.setItem('pttToken', token); history.replaceState(null, '', location.pathname + location.search); }
const $ = id => document.getElementById(id);
$('channel').textContent = channel;
const ptt = {
  ws: null, open: false, pressed: false, talking: false, lastVoiceMs: -1e9, talker: 0,
  seq: 0, sent: 0, received: 0, backoffMs: 1000, ctx: null, capture: null, playout: null,
  encoder: null, decoder: null, decoding: [], heard: null, level: 0,
};
window.ptt = ptt;

// ---- the audio graph: microphone -> capture worklet, playout worklet -> speaker
const worklets = `
class Capture extends AudioWorkletProcessor {
  constructor() { super(); this.frame = new Float32Array(${kFrame}); this.n = 0; }
  process(inputs) {
    const x = inputs[0] && inputs[0][0];
    if (x) for (let i = 0; i < x.length; i++) {
      this.frame[this.n++] = x[i];
      if (this.n === ${kFrame}) { this.port.postMessage(this.frame, [this.frame.buffer]); this.frame = new Float32Array(${kFrame}); this.n = 0; }
    }
    return true;
  }
}
// Frames by sequence number: playing starts with kDepth frames queued; a missing
// frame is covered by the last one, fading; a run of them ends the spurt.
class Playout extends AudioWorkletProcessor {
  constructor() {
    super(); this.frames = new Map(); this.next = -1; this.cur = null; this.pos = 0;
    this.last = null; this.gain = 1; this.misses = 0; this.record = false;
    this.port.onmessage = e => {
      if (e.data === 'record') { this.record = true; return; }
      const { seq, pcm } = e.data;
      if (this.next >= 0 && ((seq - this.next) & 0xffff) >= 0x8000) return;  // late: played already
      this.frames.set(seq, pcm);
      if (this.next < 0 && this.frames.size >= 3) this.next = Math.min(...this.frames.keys());
    };
  }
  take() {
    const pcm = this.frames.get(this.next);
    if (pcm) { this.frames.delete(this.next); this.misses = 0; this.gain = 1; this.last = pcm; }
    else if (this.last && this.misses < 5 && this.frames.size > 0) { this.misses++; this.gain *= 0.6; }
    else { this.next = -1; this.last = null; this.frames.clear(); return null; }
    this.next = (this.next + 1) & 0xffff;
    return pcm || this.last;
  }
  process(inputs, outputs) {
    const out = outputs[0][0];
    for (let i = 0; i < out.length; i++) {
      if (!this.cur && this.next >= 0) { this.cur = this.take(); this.pos = 0; this.g = this.gain; }
      out[i] = this.cur ? this.cur[this.pos++] * this.g : 0;
      if (this.cur && this.pos === this.cur.length) this.cur = null;
    }
    if (this.record) this.port.postMessage(out.slice(0));
    return true;
  }
}
registerProcessor('capture', Capture);
registerProcessor('playout', Playout);`;

async function startAudio() {
  if (ptt.ctx) return ptt.ctx.resume();
  ptt.ctx = new AudioContext({ sampleRate: kRate });
  const url = URL.createObjectURL(new Blob([worklets], { type: 'application/javascript' }));
  await ptt.ctx.audioWorklet.addModule(url);
  ptt.playout = new AudioWorkletNode(ptt.ctx, 'playout', { numberOfInputs: 0, outputChannelCount: [1] });
  ptt.playout.connect(ptt.ctx.destination);
  ptt.playout.port.onmessage = e => { if (ptt.heard) ptt.heard.push(e.data); };
  ptt.decoder = new AudioDecoder({ output: decoded, error: e => console.log('decoder', e) });
  ptt.decoder.configure({ codec: 'opus', sampleRate: kRate, numberOfChannels: 1 });
  ptt.encoder = new AudioEncoder({ output: encoded, error: e => console.log('encoder', e) });
  ptt.encoder.configure({ codec: 'opus', sampleRate: kRate, numberOfChannels: 1, bitrate: 24000,
    opus: { frameDuration: 20000, useinbandfec: true, packetlossperc: 10, complexity: 5 } });
  const mic = await navigator.mediaDevices.getUserMedia({ audio: { channelCount: 1,
    echoCancellation: false, noiseSuppression: false, autoGainControl: false } });
  ptt.capture = new AudioWorkletNode(ptt.ctx, 'capture', { numberOfOutputs: 0 });
  ptt.ctx.createMediaStreamSource(mic).connect(ptt.capture);
  ptt.capture.port.onmessage = e => captured(e.data);
  await ptt.ctx.resume();
}

// ---- sending: a 20 ms frame from the microphone, encoded while talking
let captureTime = 0;
function captured(frame) {
  let sum = 0;
  for (const x of frame) sum += x * x;
  ptt.level = Math.min(1, Math.sqrt(sum / frame.length) * 4);
  $('level').value = ptt.level;
  captureTime += 20000;
  if (!ptt.talking || ptt.encoder.state !== 'configured') return;
  const data = new AudioData({ format: 'f32-planar', sampleRate: kRate, numberOfFrames: kFrame,
    numberOfChannels: 1, timestamp: captureTime, data: frame });
  ptt.encoder.encode(data);
  data.close();
}
function encoded(chunk) {
  if (!ptt.talking || !ptt.open) return;
  const d = new Uint8Array(6 + chunk.byteLength);
  d[0] = OPUS; d[1] = channel; d[4] = ptt.seq & 255; d[5] = ptt.seq >> 8;
  chunk.copyTo(d.subarray(6));
  ptt.seq = (ptt.seq + 1) & 0xffff;
  ptt.ws.send(d);
  ptt.sent++;
}
function control(type) {
  if (ptt.open) ptt.ws.send(new Uint8Array([type, channel, 0, 0]));
}

// ---- receiving
// WebCodecs decodes Opus at its own rate (48 kHz in chromium): taken to 16 kHz.
// The talkers' Opus carries nothing above 8 kHz, so every third sample will do;
// other rates are interpolated.
function decoded(audio) {
  const seq = ptt.decoding.shift();
  const wide = new Float32Array(audio.numberOfFrames);
  audio.copyTo(wide, { planeIndex: 0, format: 'f32-planar' });
  const step = audio.sampleRate / kRate;
  audio.close();
  const pcm = new Float32Array(Math.floor(wide.length / step));
  for (let i = 0; i < pcm.length; i++) {
    const x = i * step, k = Math.floor(x), f = x - k;
    pcm[i] = f === 0 || k + 1 >= wide.length ? wide[k] : wide[k] * (1 - f) + wide[k + 1] * f;
  }
  if (seq !== undefined) ptt.playout.port.postMessage({ seq, pcm }, [pcm.buffer]);
}
function received(d) {
  if (d.length < 4 || d[1] !== channel) return;
  if (d[0] === COUNT) { $('members').textContent = 'members: ' + (d[2] | d[3] << 8); return; }
  if (!VOICE.has(d[0])) return;
  ptt.lastVoiceMs = performance.now();
  ptt.talker = d[2] | d[3] << 8;
  ptt.received++;
  if (d[0] !== OPUS || d.length < 7 || !ptt.decoder || ptt.decoder.state !== 'configured') return;
  ptt.decoding.push(d[4] | d[5] << 8);
  ptt.decoder.decode(new EncodedAudioChunk({ type: 'key', timestamp: ptt.received * 20000, data: d.subarray(6) }));
  update();
}

// ---- the state: listening / receiving / talking / blocked / disconnected
function busy() { return performance.now() - ptt.lastVoiceMs < kPauseMs; }
function update() {
  const wasTalking = ptt.talking;
  ptt.talking = ptt.open && ptt.pressed && !busy() && ptt.encoder !== null;
  if (ptt.talking && !wasTalking) ptt.ctx.resume();
  let state, text;
  if (!ptt.open) { state = 'disconnected'; text = 'disconnected, reconnecting'; }
  else if (ptt.pressed && !ptt.talking) { state = 'blocked'; text = 'blocked: channel busy'; }
  else if (ptt.talking) { state = 'talking'; text = 'talking'; }
  else if (busy()) { state = 'receiving'; text = 'listening: sender ' + ptt.talker + ' talks'; }
  else { state = 'listening'; text = 'listening'; }
  const s = $('state');
  if (s.className !== state) { s.className = state; s.textContent = text; }
  else if (s.textContent !== text) s.textContent = text;
  $('talker').textContent = busy() ? 'sender ' + ptt.talker + ' talks' : 'nobody talks';
  $('ptt').className = ptt.pressed ? (ptt.talking ? 'down' : 'blocked') : '';
}
setInterval(update, 50);

function press(down) {
  if (down && !ptt.ctx) startAudio().catch(e => console.log('audio', e));
  if (down && ptt.ctx) ptt.ctx.resume();
  ptt.pressed = down;
  update();
}

// ---- the socket, reconnected after a drop
function connect() {
  const ws = new WebSocket((location.protocol === 'https:' ? 'wss://' : 'ws://') + location.host + '/ws?channel=' + channel);
  ws.binaryType = 'arraybuffer';
  ptt.ws = ws;
  ws.onopen = () => {
    if (token) ws.send(token);
    ptt.open = true; ptt.backoffMs = 1000;
    control(KEEPALIVE);
    update();
  };
  ws.onmessage = e => { if (e.data instanceof ArrayBuffer) received(new Uint8Array(e.data)); };
  ws.onclose = () => {
    ptt.open = false; ptt.pressed = false; update();
    setTimeout(connect, ptt.backoffMs);
    ptt.backoffMs = Math.min(ptt.backoffMs * 2, 8000);
  };
}
setInterval(() => control(KEEPALIVE), kKeepAliveMs);
connect();
startAudio().catch(e => console.log('audio waits for a touch', e));

const button = $('ptt');
button.addEventListener('pointerdown', e => { button.setPointerCapture(e.pointerId); press(true); });
for (const ev of ['pointerup', 'pointercancel', 'lostpointercapture']) button.addEventListener(ev, () => press(false));
addEventListener('keydown', e => { if (e.code === 'Space' && !e.repeat && e.target.tagName !== 'INPUT') { e.preventDefault(); press(true); } });
addEventListener('keyup', e => { if (e.code === 'Space') press(false); });
addEventListener('blur', () => press(false));
document.addEventListener('visibilitychange', () => { if (document.hidden) press(false); });
addEventListener('pagehide', () => control(LEAVE));
$('tokenForm').addEventListener('submit', e => {
  e.preventDefault();
  token = $('token').value.trim();
  sessionStorage.setItem('pttToken', token);
  if (ptt.ws) ptt.ws.close();
});
</script></body></html>
)PAGE";
