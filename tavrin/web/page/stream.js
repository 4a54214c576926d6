// A worker of the page's: the WebSocket to tavrin, off the page's main
// thread, so that what the page does (drawing, a pause to collect its
// garbage) never holds up the audio. It hands the audio and the settings to
// play it by straight to the worklet (worklet.js) over a port of their own;
// the page hears only what it shows.
'use strict';

let socket = null;
let worklet = null;  // the port to the worklet
let address = '';
let check = '';
let chosen = '*';
let everOpened = false;

function connect() {
  socket = new WebSocket(address);
  socket.binaryType = 'arraybuffer';
  socket.onopen = () => {
    everOpened = true;
    worklet.postMessage({opened: true});
    socket.send('l ' + chosen);
  };
  socket.onmessage = (event) => {
    if (typeof event.data !== 'string') {
      worklet.postMessage(event.data, [event.data]);
      return;
    }
    const message = JSON.parse(event.data);
    if (message.play) {
      worklet.postMessage(message);
    } else {
      postMessage({status: message});
    }
  };
  socket.onclose = () => {
    socket = null;
    worklet.postMessage({closed: true});
    explainClose();
    setTimeout(connect, 1000);
  };
}

// Why the stream stopped: tavrin gone, or no longer taking this key.
async function explainClose() {
  let trouble = everOpened ? 'The stream stopped; connecting again…' : 'Connecting…';
  try {
    const answer = await fetch(check, {cache: 'no-store'});
    if (answer.status === 403) {
      trouble = 'tavrin no longer takes this page\'s key (it restarted with a new one): ' +
                'open the new address it printed.';
    }
  } catch (error) {
    trouble = 'tavrin cannot be reached (stopped, or the network is down); trying again…';
  }
  postMessage({trouble});
}

onmessage = (event) => {
  const message = event.data;
  if (message.worklet) {
    worklet = message.worklet;
    address = message.address;
    check = message.check;
    connect();
  } else if ('listen' in message) {
    chosen = message.listen;
    if (socket && socket.readyState === WebSocket.OPEN) socket.send('l ' + chosen);
  }
};
