// The status page: channels with their members, the talker marked live from the
// event stream, last-heard times ticking and a strip of the last minute's voice
// per channel; with the recorder on, the recent transmissions per channel and a
// player. Everything is in this one document; it fetches only from its relay.
#include "web/http.h"

// Holds the whole page as one raw string literal, so its text may not contain the closing
// delimiter. Each second sample() adds the last fetched voice counts to 60-second strips, then
// refresh() fetches new status and rebuilds the channel tables and talking set. A channel first
// seen starts from its current count, so its first bar is 0. Between fetches, events patch rows
// through mark() or trigger refresh(), and tick() ages each row from its data-heard value.
// Recordings are polled every 10 s and 1.5 s after a talk stops; an unchanged reply redraws
// nothing.
const char kRelayPage[] = R"PAGE(<!DOCTYPE html>
<html lang="en"><head><meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>pttrelay</title>
<style>
body{font:15px/1.4 system-ui,sans-serif;margin:0;background:#f4f5f7;color:#1c1e21}
header{background:#23395d;color:#fff;padding:.6em 1em;display:flex;flex-wrap:wrap;gap:.3em 1.5em;align-items:baseline}
header h1{font-size:1.15em;margin:0}
#live{font-size:.85em}#live.down{color:#ffb3b3}
main{padding:.6em;display:grid;gap:.6em;grid-template-columns:repeat(auto-fill,minmax(300px,1fr))}
section{background:#fff;border-radius:6px;padding:.6em .8em;box-shadow:0 1px 2px #0002}
section h2{font-size:1em;margin:0 0 .3em;display:flex;justify-content:space-between}
canvas{width:100%;height:28px;display:block;background:#eef1f5;border-radius:3px}
table{width:100%;border-collapse:collapse;font-size:.9em;margin-top:.4em}
td{padding:.2em .3em;border-top:1px solid #e4e6eb}
td.n{text-align:right;font-variant-numeric:tabular-nums}
tr.talking{background:#ffe08a;font-weight:600}
tr.talking td:first-child::before{content:"\25B6  "}
.empty{color:#777;padding:1em}
.recorded{font-size:.8em;color:#a11;font-weight:600}
#recordings{padding:0 .6em .6em}#recordings h2{font-size:1.05em;margin:.3em 0}
#recordings audio{width:100%;max-width:600px;display:block}
#reclists{display:grid;gap:.6em;margin-top:.6em;grid-template-columns:repeat(auto-fill,minmax(300px,1fr))}
</style></head><body>
<header><h1 id="title">pttrelay</h1><span id="summary"></span><span id="live">connecting</span></header>
<main id="channels"><p class="empty">No members yet.</p></main>
<div id="recordings" hidden><h2>Recent transmissions</h2><audio id="player" controls preload="metadata"></audio>
<span id="playing"></span><div id="reclists"></div></div>
<aside id="cluster"></aside>
<script>
"use strict";
const strips = new Map();   // channel -> {last voice count, 60 per-second counts}
const talking = new Set();  // "channel/sender"
let status = null, fetchedAt = 0;
let recordings = null, recordingsText = "";  // api/recordings, as last fetched

function el(tag, cls, text) {
  const e = document.createElement(tag);
  if (cls) e.className = cls;
  if (text !== undefined) e.textContent = text;
  return e;
}
function ago(ms) {
  if (ms < 0) return "never";
  if (ms < 1000) return "now";
  const s = Math.floor(ms / 1000);
  return s < 120 ? s + " s ago" : Math.floor(s / 60) + " min ago";
}
function strip(ch) {
  let s = strips.get(ch.channel);
  if (!s) { s = {voice: ch.voice, bins: new Array(60).fill(0)}; strips.set(ch.channel, s); }
  return s;
}
function sample() {  // once a second: the voice of the last second per channel
  if (!status) return;
  for (const ch of status.channels) {
    const s = strip(ch);
    s.bins.push(Math.max(0, ch.voice - s.voice));
    s.bins.shift();
    s.voice = ch.voice;
  }
}
function draw(canvas, bins) {
  const w = canvas.width = canvas.clientWidth || 300, h = canvas.height = 28;
  const g = canvas.getContext("2d"), max = Math.max(50, ...bins), bw = w / bins.length;
  g.fillStyle = "#3a7bd5";
  bins.forEach((v, i) => { const bh = v / max * h; g.fillRect(i * bw, h - bh, Math.max(1, bw - 1), bh); });
}
function render() {
  const main = document.getElementById("channels");
  main.replaceChildren();
  if (!status || status.channels.length === 0) {
    main.append(el("p", "empty", "No members yet."));
    return;
  }
  for (const ch of status.channels) {
    const sec = el("section");
    const h = el("h2");
    h.append(el("span", "", "Channel " + ch.channel), el("span", "", ch.members + " member" + (ch.members === 1 ? "" : "s")));
    if (ch.priority) h.append(el("span", "priority", "priority " + ch.priority));
    const canvas = el("canvas");
    sec.append(h);
    if (recordings && recordings.recorded.includes(ch.channel))
      sec.append(el("div", "recorded", "this channel is recorded"));
    sec.append(canvas);
    const table = el("table");
    for (const m of ch.list) {
      const tr = el("tr");
      tr.dataset.key = ch.channel + "/" + m.sender;
      tr.dataset.heard = m.heard_ms_ago;
      if (talking.has(tr.dataset.key)) tr.className = "talking";
      const heard = el("td", "n heard", ago(m.heard_ms_ago));
      tr.append(el("td", "", "#" + m.sender));
      if (m.name) tr.append(el("td", "name", m.name));
      tr.append(el("td", "", m.endpoint), heard,
                el("td", "n", m.datagrams_in + " in"), el("td", "n", m.datagrams_out + " out"));
      table.append(tr);
    }
    sec.append(table);
    main.append(sec);
    draw(canvas, strip(ch).bins);
  }
}
function utc(iso) { return iso.replace("T", " ").slice(0, 19) + " UTC"; }
function play(t) {
  const player = document.getElementById("player");
  player.src = "recordings/" + encodeURIComponent(t.file);
  document.getElementById("playing").textContent = "Channel " + t.channel + ", " + t.talker + ", " + utc(t.start);
  player.play().catch(() => {});
}
function renderRecordings() {  // only when the list changed: the player stays as it is
  const box = document.getElementById("recordings"), lists = document.getElementById("reclists");
  box.hidden = !recordings || recordings.recorded.length === 0;
  lists.replaceChildren();
  if (box.hidden) return;
  const byChannel = new Map();
  for (const t of recordings.transmissions) {
    if (!byChannel.has(t.channel)) byChannel.set(t.channel, []);
    byChannel.get(t.channel).push(t);
  }
  const days = el("div");  // every transmission of a day, by time and talker, in its index
  for (const day of new Set(recordings.transmissions.map(t => t.start.slice(0, 10)))) {
    const a = el("a", "", "index of " + day);
    a.href = "recordings/" + day + ".jsonl";
    days.append(a, " ");
  }
  lists.append(days);
  for (const [channel, list] of [...byChannel].sort((a, b) => a[0] - b[0])) {
    const sec = el("section");
    sec.append(el("h2", "", "Channel " + channel));
    const table = el("table");
    for (const t of list) {
      const tr = el("tr");
      tr.dataset.file = t.file;
      const button = el("button", "", "\u25B6");
      button.title = "play";
      button.onclick = () => play(t);
      const cell = el("td");
      cell.append(button);
      tr.append(cell, el("td", "", t.talker), el("td", "", utc(t.start)),
                el("td", "n", (t.duration_ms / 1000).toFixed(1) + " s"));
      table.append(tr);
    }
    sec.append(table);
    lists.append(sec);
  }
}
async function refreshRecordings() {
  try {
    const r = await fetch("api/recordings", {cache: "no-store"});
    const text = await r.text();
    if (text === recordingsText) return;
    recordingsText = text;
    recordings = JSON.parse(text);
    renderRecordings();
    render();
  } catch (e) {}
}
function renderCluster() {  // relays of a cluster, and who talks through the bus from where
  const c = status.cluster, box = document.getElementById("cluster");
  box.replaceChildren();
  if (!c) return;
  const h = el("h2");
  h.append(el("span", "", "Cluster, node " + c.node), el("span", "", c.connected ? "connected" : "not connected"));
  const table = el("table");
  for (const r of c.relays) {
    const tr = el("tr");
    tr.append(el("td", "", "node " + r.node), el("td", "", r.name), el("td", "n", r.members + " members"),
              el("td", "n", r.node === c.node ? "this relay" : "heard " + ago(r.age_ms)));
    table.append(tr);
  }
  for (const t of c.talkers) {
    const tr = el("tr", "talking");
    tr.append(el("td", "", "channel " + t.channel), el("td", "", "#" + t.sender), el("td", "", "on " + (t.relay || "node " + t.node)), el("td", ""));
    table.append(tr);
  }
  box.append(h, table);
}
function tick() {  // last-heard times move on between fetches
  const since = Date.now() - fetchedAt;
  for (const tr of document.querySelectorAll("tr[data-heard]")) {
    const ms = Number(tr.dataset.heard);
    tr.querySelector(".heard").textContent = ago(ms < 0 ? ms : ms + since);
  }
}
async function refresh() {
  try {
    const r = await fetch("api/status", {cache: "no-store"});
    status = await r.json();
    fetchedAt = Date.now();
    talking.clear();
    for (const ch of status.channels) for (const s of ch.talkers) talking.add(ch.channel + "/" + s);
    document.getElementById("title").textContent = status.relay.title;
    document.getElementById("summary").textContent = status.relay.members + " members, up " +
        Math.floor(status.relay.uptime_ms / 1000) + " s, version " + status.relay.version;
    render();
    renderCluster();
  } catch (e) {
    document.getElementById("summary").textContent = "relay not answering";
  }
}
function mark(key, on) {
  if (on) talking.add(key); else talking.delete(key);
  for (const tr of document.querySelectorAll("tr[data-key]"))
    if (tr.dataset.key === key) tr.className = on ? "talking" : "";
}
function listen() {
  const live = document.getElementById("live");
  const es = new EventSource("api/events");
  es.onopen = () => { live.textContent = "live"; live.className = ""; };
  es.onerror = () => {
    live.textContent = "reconnecting"; live.className = "down";
    if (es.readyState === EventSource.CLOSED) setTimeout(listen, 10000);  // refused (503): later
  };
  es.addEventListener("talk-stop", () => setTimeout(refreshRecordings, 1500));  // its file is done
  for (const type of ["talk-start", "talk-stop"])
    es.addEventListener(type, ev => { const d = JSON.parse(ev.data); mark(d.channel + "/" + d.sender, type === "talk-start"); });
  for (const type of ["join", "leave", "expire"]) es.addEventListener(type, refresh);
}
refresh();
refreshRecordings();
setInterval(refreshRecordings, 10000);
listen();
setInterval(() => { sample(); refresh(); }, 1000);
setInterval(tick, 250);
</script></body></html>
)PAGE";
