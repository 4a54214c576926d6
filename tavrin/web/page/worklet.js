// The audio thread's side: tavrin's own player (player.wasm, built from the
// C++ playout that `tavrin --play` plays by) plays each sender the page's
// worker (stream.js) hands over as it arrives, at the latency its policy
// holds, drift-corrected against this context's clock. The page hears the
// level, the latency and the gaps a few times a second.
'use strict';

const kShowEvery = 30;  // render quanta: 87 ms
// What tavrin sends: a kind, three zero bytes, the sender's number, then the
// body (its address, or its audio).
const kHeaderBytes = 8;
const kBegin = 1;
const kAudio = 2;
const kEnd = 3;
const kSpipe = 70;  // WASI's errno for a seek on a stream
// Firefox now and then delivers a new WebSocket's first messages late: in
// its first 0.7 s a stall of 70 to 250 ms, and then all at once. Played
// from the first, that would read as a link that held the audio back, and
// the latency would cover it for a minute or more; so the audio of a
// socket's first second is not played.
const kSettlingSeconds = 1;

class OrluneStream extends AudioWorkletProcessor {
  constructor(options) {
    super();
    const wasi = {
      // The player's clock is the context's: what it has rendered.
      clock_time_get: (id, precision, at) => {
        this.view().setBigUint64(at, BigInt(Math.round(currentFrame / sampleRate * 1e9)), true);
        return 0;
      },
      // What the player says on standard error, it says in the console.
      fd_write: (fd, iovs, count, written) => {
        let text = '';
        let total = 0;
        for (let i = 0; i < count; ++i) {
          const at = this.view().getUint32(iovs + 8 * i, true);
          const length = this.view().getUint32(iovs + 8 * i + 4, true);
          text += String.fromCharCode(...new Uint8Array(this.memory.buffer, at, length));
          total += length;
        }
        if (text.trim()) console.log(text.trim());
        this.view().setUint32(written, total, true);
        return 0;
      },
      fd_close: () => 0,
      fd_seek: () => kSpipe,
    };
    const instance = new WebAssembly.Instance(options.processorOptions.module,
                                              {wasi_snapshot_preview1: wasi});
    this.player = instance.exports;
    this.memory = this.player.memory;
    this.player._initialize();
    this.settings = '';  // tavrin's, as the player was started with them
    this.settledAt = 0;  // the frame from which the socket's audio is played
    this.device = 0;     // what the browser holds past the worklet, in seconds
    this.peak = 0;
    this.quanta = 0;
    this.port.onmessage = (event) => {
      if (event.data.stream) {
        event.data.stream.onmessage = (message) => this.take(message.data);
      } else if ('device' in event.data) {
        this.device = event.data.device;
        if (this.settings) this.player.tavrin_output_holds(this.device);
      }
    };
  }

  view() {
    if (!this.dataView || this.dataView.buffer !== this.memory.buffer) {
      this.dataView = new DataView(this.memory.buffer);
    }
    return this.dataView;
  }

  take(message) {
    if (message instanceof ArrayBuffer) return this.forwarded(message);
    if (message.opened) this.settledAt = currentFrame + kSettlingSeconds * sampleRate;
    if (message.closed && this.settings) this.player.tavrin_end_all();
    if (message.play) {
      const settings = JSON.stringify(message.play);
      if (settings === this.settings) return;
      this.player.tavrin_start(message.play.followLink ? 1 : 0, message.play.latencyMs);
      this.player.tavrin_output_holds(this.device);
      this.settings = settings;
    }
  }

  forwarded(buffer) {
    if (!this.settings || buffer.byteLength < kHeaderBytes) return;
    const header = new DataView(buffer, 0, kHeaderBytes);
    const kind = header.getUint8(0);
    const sender = header.getUint32(4, true);
    const body = new Uint8Array(buffer, kHeaderBytes);
    if (kind === kEnd) return this.player.tavrin_end(sender);
    if (kind === kAudio && currentFrame < this.settledAt) return;
    const at = this.player.tavrin_hand_buffer(body.length);
    new Uint8Array(this.memory.buffer, at, body.length).set(body);
    if (kind === kBegin) this.player.tavrin_begin(sender);
    if (kind === kAudio) this.player.tavrin_hand(sender);
  }

  process(inputs, outputs) {
    const left = outputs[0][0];
    const right = outputs[0][1] || left;
    if (this.settings) {
      const at = this.player.tavrin_render(left.length);
      const frames = new Float32Array(this.memory.buffer, at, 2 * left.length);
      for (let i = 0; i < left.length; ++i) {
        left[i] = frames[2 * i];
        right[i] = frames[2 * i + 1];
        this.peak = Math.max(this.peak, Math.abs(left[i]), Math.abs(right[i]));
      }
    }
    if (++this.quanta % kShowEvery === 0) {
      const playing = this.settings !== '';
      this.port.postMessage({peak: this.peak,
                             gaps: playing ? this.player.tavrin_gaps() : 0,
                             latencyMs: playing ? this.player.tavrin_latency_ms() : 0});
      this.peak = 0;
    }
    return true;
  }
}

registerProcessor('orlune-stream', OrluneStream);
