// The page: tavrin's senders over WebRTC, each on a track of its own played
// by an audio element with its own volume. It asks tavrin for a peer as a
// WHEP player does (an offer POSTed with the key, the answer back), hears
// over a WebSocket which sender plays in which track, and shows what the
// browser reports of its latency and of the audio it had to conceal.
'use strict';

const key = new URLSearchParams(location.search).get('key') || '';
const withKey = (path) => path + '?key=' + encodeURIComponent(key);
const $ = (id) => document.getElementById(id);

// How long a connection may take to come up, or stay down, before the page
// asks for a new peer.
const kMostToConnectMs = 10000;
const kMostDisconnectedMs = 4000;

let peer = null;      // the RTCPeerConnection
let peerUrl = '';     // where tavrin keeps it, to end it
let slots = 0;        // the tracks tavrin offers, one a sender
let senders = [];     // [{address, slot}]
let playing = false;  // once the browser lets the page play
const players = [];   // an audio element for each track
const volumes = new Map();  // each sender's, by address
let troubles = {status: '', peer: ''};

function say(what, trouble) {
  troubles[what] = trouble;
  const shown = troubles.status || troubles.peer;
  $('trouble').textContent = shown;
  $('trouble').style.display = shown ? 'block' : 'none';
}

// --- What there is to hear: tavrin's status over a WebSocket.

let everOpened = false;

function followStatus() {
  const scheme = location.protocol === 'https:' ? 'wss://' : 'ws://';
  const socket = new WebSocket(scheme + location.host + withKey('/status'));
  socket.onopen = () => { everOpened = true; };
  socket.onmessage = (event) => {
    const status = JSON.parse(event.data);
    slots = status.slots;
    senders = status.senders;
    showSenders();
    if (peer === null) connect();
  };
  socket.onclose = () => {
    explainClose();
    setTimeout(followStatus, 1000);
  };
}

// Why the status stopped: tavrin gone, or no longer taking this key.
async function explainClose() {
  let trouble = everOpened ? 'The stream stopped; connecting again…' : 'Connecting…';
  try {
    const answer = await fetch(withKey('player.js'), {cache: 'no-store'});
    if (answer.status === 403) {
      trouble = 'tavrin no longer takes this page\'s key (it restarted with a new one): ' +
                'open the new address it printed.';
    }
  } catch (error) {
    trouble = 'tavrin cannot be reached (stopped, or the network is down); trying again…';
  }
  say('status', trouble);
  endPeer();
}

function showSenders() {
  const list = $('senders');
  const shown = [...list.children].map((row) => row.dataset.address + ' ' + row.dataset.slot);
  const wanted = senders.map((sender) => sender.address + ' ' + sender.slot);
  if (shown.join('\n') !== wanted.join('\n')) {
    list.replaceChildren(...senders.map(senderRow));
  }
  for (const sender of senders) applyVolume(sender);
  say('status', senders.length === 0 ? 'No sender is sending to tavrin now.' : '');
}

function senderRow(sender, index) {
  const row = document.createElement('div');
  row.className = 'sender';
  row.dataset.address = sender.address;
  row.dataset.slot = sender.slot;
  const label = document.createElement('label');
  label.htmlFor = 'volume-' + index;
  label.textContent = sender.slot < 0 ? sender.address + ' (no track left for it)' : sender.address;
  const volume = document.createElement('input');
  Object.assign(volume, {type: 'range', min: 0, max: 1, step: 0.01, id: 'volume-' + index});
  volume.value = volumes.has(sender.address) ? volumes.get(sender.address) : 1;
  volume.addEventListener('input', () => {
    volumes.set(sender.address, Number(volume.value));
    applyVolume(sender);
  });
  row.append(label, volume);
  return row;
}

function applyVolume(sender) {
  const player = players[sender.slot];
  if (player) player.volume = volumes.has(sender.address) ? volumes.get(sender.address) : 1;
}

// --- The peer: a receive-only track for each slot.

async function connect() {
  if (slots === 0) return;
  const made = new RTCPeerConnection({bundlePolicy: 'max-bundle'});
  peer = made;
  for (let slot = 0; slot < slots; ++slot) made.addTransceiver('audio', {direction: 'recvonly'});
  made.ontrack = (event) => {
    const slot = made.getTransceivers().indexOf(event.transceiver);
    play(slot, event.track);
  };
  made.onconnectionstatechange = () => followConnection(made);
  const connecting = setTimeout(() => {
    if (made === peer && made.connectionState !== 'connected') unreachable();
  }, kMostToConnectMs);
  try {
    const offer = await made.createOffer();
    // Each track in stereo: a browser decodes Opus in mono unless its
    // offer asks for stereo.
    offer.sdp = offer.sdp.replace(/^(a=fmtp:\d+ (?:(?!stereo=)[^\r\n])*useinbandfec=1)/gm,
                                  '$1;stereo=1');
    await made.setLocalDescription(offer);
    const answer = await fetch(withKey('whep'), {
      method: 'POST', headers: {'Content-Type': 'application/sdp'}, body: offer.sdp,
    });
    if (made !== peer) return;
    if (answer.status !== 201) {
      say('peer', answer.status === 403 ? 'tavrin refused this page\'s key.' :
                  'tavrin cannot take this browser now: ' + await answer.text());
      return retry(made, connecting);
    }
    peerUrl = answer.headers.get('Location') || '';
    await made.setRemoteDescription({type: 'answer', sdp: await answer.text()});
  } catch (error) {
    if (made !== peer) return;
    say('peer', 'Cannot ask tavrin for the sound: ' + error.message);
    retry(made, connecting);
  }
}

function retry(made, connecting) {
  clearTimeout(connecting);
  setTimeout(() => {
    if (made === peer) {
      endPeer();
      connect();
    }
  }, 2000);
}

function unreachable() {
  say('peer', 'Cannot reach tavrin at ' + location.hostname + ': is UDP blocked?');
  endPeer();
  setTimeout(connect, 1000);
}

let disconnectedSince = 0;

function followConnection(made) {
  if (made !== peer) return;
  if (made.connectionState === 'connected') {
    disconnectedSince = 0;
    say('peer', '');
  } else if (made.connectionState === 'failed') {
    unreachable();
  } else if (made.connectionState === 'disconnected') {
    disconnectedSince = performance.now();
    setTimeout(() => {
      if (made === peer && disconnectedSince > 0 &&
          performance.now() - disconnectedSince >= kMostDisconnectedMs) {
        unreachable();
      }
    }, kMostDisconnectedMs);
  }
}

function endPeer() {
  if (peer === null) return;
  peer.close();
  peer = null;
  if (peerUrl) fetch(withKey(peerUrl), {method: 'DELETE', keepalive: true}).catch(() => {});
  peerUrl = '';
}

addEventListener('pagehide', endPeer);

// --- Playing.

function play(slot, track) {
  let player = players[slot];
  if (!player) {
    player = players[slot] = new Audio();
    player.autoplay = true;
    document.body.append(player);
  }
  player.srcObject = new MediaStream([track]);
  const sender = senders.find((each) => each.slot === slot);
  if (sender) applyVolume(sender);
  player.play().then(() => { playing = true; }, () => {
    // The browser wants a tap first.
    if (!playing) $('listen').style.display = 'block';
  });
}

$('listen').addEventListener('click', () => {
  $('listen').style.display = 'none';
  playing = true;
  for (const player of players) if (player) player.play().catch(() => {});
});

// --- What the browser reports: the latency its jitter buffer holds (over
// the last second, of the sender heard most) and the audio it concealed.

let lastStats = new Map();

async function showFigures() {
  if (peer === null || peer.connectionState !== 'connected') return;
  const report = await peer.getStats();
  let latencyMs = -1;
  let concealed = 0;
  const now = new Map();
  report.forEach((stats) => {
    if (stats.type !== 'inbound-rtp' || stats.kind !== 'audio') return;
    now.set(stats.id, stats);
    concealed += (stats.concealedSamples || 0) / 48;
    const before = lastStats.get(stats.id);
    if (!before) return;
    const emitted = stats.jitterBufferEmittedCount - before.jitterBufferEmittedCount;
    if (emitted <= 0) return;
    const delayMs = 1000 * (stats.jitterBufferDelay - before.jitterBufferDelay) / emitted;
    latencyMs = Math.max(latencyMs, delayMs);
  });
  lastStats = now;
  $('latency').textContent = latencyMs >= 0 ? Math.round(latencyMs) + ' ms' : '–';
  $('concealed').textContent = Math.round(concealed) + ' ms';
}

setInterval(showFigures, 1000);
followStatus();
