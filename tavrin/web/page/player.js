// The page's side: the audio context and its worklet (worklet.js) with
// tavrin's player (player.wasm), the worker that talks to tavrin
// (stream.js), and what the page shows. No audio passes through here.
'use strict';

const key = new URLSearchParams(location.search).get('key') || '';
const withKey = (path) => path + '?key=' + encodeURIComponent(key);
const $ = (id) => document.getElementById(id);

let context = null;
let gain = null;
let stream = null;  // the worklet's node
let worker = null;
let chosen = '*';

function say(trouble) {
  $('trouble').textContent = trouble;
  $('trouble').style.display = trouble ? 'block' : 'none';
}

async function start() {
  // The least latency the browser's output allows: a hint of 0 s has
  // Chromium render a quantum at a time (128 frames, 2.9 ms) into its
  // output, where 'interactive' had it render 512 at once, 8.7 ms later.
  context = new AudioContext({sampleRate: 44100, latencyHint: 0});
  const [module] = await Promise.all([
    WebAssembly.compileStreaming(fetch(withKey('player.wasm'))),
    context.audioWorklet.addModule(withKey('worklet.js')),
  ]);
  stream = new AudioWorkletNode(context, 'orlune-stream', {
    numberOfInputs: 0, outputChannelCount: [2], processorOptions: {module},
  });
  gain = context.createGain();
  gain.gain.value = Number($('volume').value);
  stream.connect(gain).connect(context.destination);
  stream.onprocessorerror = () => say('The player stopped with an error: reload the page.');
  stream.port.onmessage = (event) => {
    $('level').value = event.data.peak;
    $('gaps').textContent = event.data.gaps;
    $('latency').textContent =
        event.data.latencyMs > 0 ? Math.round(event.data.latencyMs) + ' ms' : '–';
  };

  // The worker and the worklet talk over a channel of their own.
  const channel = new MessageChannel();
  stream.port.postMessage({stream: channel.port1}, [channel.port1]);
  const scheme = location.protocol === 'https:' ? 'wss://' : 'ws://';
  worker = new Worker(withKey('stream.js'));
  worker.onmessage = (event) => shown(event.data);
  worker.postMessage({worklet: channel.port2, address: scheme + location.host + withKey('/stream'),
                      check: new URL(withKey('worklet.js'), location.href).href},
                     [channel.port2]);
  tellDevice();
  setInterval(tellDevice, 1000);
}

// What the browser holds past the worklet, for the player's target.
function tellDevice() {
  stream.port.postMessage({device: (context.outputLatency || 0) + (context.baseLatency || 0)});
}

function shown(message) {
  if (message.status) showSenders(message.status.senders);
  if ('trouble' in message) say(message.trouble);
}

function showSenders(senders) {
  const select = $('sender');
  const wanted = ['*', ...senders];
  const shownNow = [...select.options].map((option) => option.value);
  if (wanted.join('\n') !== shownNow.join('\n')) {
    select.length = 1;
    for (const sender of senders) select.add(new Option(sender, sender));
    select.value = wanted.includes(chosen) ? chosen : '*';
  }
  say(senders.length === 0 ? 'No sender is sending to tavrin now.' : '');
}

$('listen').addEventListener('click', async () => {
  $('listen').style.display = 'none';
  await context.resume();
});
$('volume').addEventListener('input', () => {
  if (gain) gain.gain.value = Number($('volume').value);
});
$('sender').addEventListener('change', () => {
  chosen = $('sender').value;
  worker.postMessage({listen: chosen});
});

(async () => {
  await start();
  // Plays at once where the browser allows it; else the button does.
  await context.resume().catch(() => {});
  if (context.state !== 'running') $('listen').style.display = 'block';
})();
