// The audio thread's side: plays the frames the page's worker (stream.js)
// hands it, as they come, and tells it every few milliseconds how much it
// has played, taken and still holds, so that tavrin sends what keeps it
// playing; the page hears the level and the gaps a few times a second.
//
// A browser may render several quanta at once and then none for as long
// (Chromium at a longer latency hint: 4, 11.6 ms). tavrin's answer to a
// report comes after the burst, so the worklet reports at the last quantum
// of a burst, when what it holds is what must last until the next: its
// length learnt from the burst before. Reports are at least kReportEvery
// quanta apart (each is a message each way, tavrin's cost), and at most
// kReportAtLeastEvery (a browser may blur its clock, or change its bursts).
const kReportEvery = 4;   // render quanta of 128 frames: 11.6 ms
const kReportAtLeastEvery = 8;
const kBurstGapMs = 2;    // a quantum this long after the one before starts a burst
const kShowEvery = 30;

class OrluneStream extends AudioWorkletProcessor {
  constructor() {
    super();
    this.chunks = [];
    this.offset = 0;       // frames of chunks[0] already played
    this.queued = 0;       // frames held, not yet played
    this.received = 0;
    this.played = 0;
    this.gaps = 0;
    this.sounding = false; // had frames to play at the last quantum
    this.peak = 0;
    this.quanta = 0;
    this.reportedAt = 0;   // the quantum of the last report
    this.lastQuantumMs = 0;
    this.inBurst = 0;      // quanta of the burst so far
    this.burstLength = 1;  // of the burst before
    this.stream = null;
    this.port.onmessage = (event) => {
      this.stream = event.data.stream;
      this.stream.onmessage = (message) => this.take(new Float32Array(message.data));
    };
  }

  take(chunk) {
    this.chunks.push(chunk);
    this.queued += chunk.length / 2;
    this.received += chunk.length / 2;
  }

  process(inputs, outputs) {
    const left = outputs[0][0];
    const right = outputs[0][1] || left;
    let frame = 0;
    while (frame < left.length && this.chunks.length > 0) {
      const chunk = this.chunks[0];
      const take = Math.min(left.length - frame, chunk.length / 2 - this.offset);
      for (let i = 0; i < take; ++i) {
        const l = chunk[2 * (this.offset + i)];
        const r = chunk[2 * (this.offset + i) + 1];
        left[frame + i] = l;
        right[frame + i] = r;
        this.peak = Math.max(this.peak, Math.abs(l), Math.abs(r));
      }
      frame += take;
      this.offset += take;
      this.queued -= take;
      if (this.offset * 2 >= chunk.length) {
        this.chunks.shift();
        this.offset = 0;
      }
    }
    if (frame < left.length) {
      left.fill(0, frame);
      right.fill(0, frame);
      if (this.sounding) ++this.gaps;
      this.sounding = false;
    } else {
      this.sounding = true;
    }
    this.played += left.length;
    ++this.quanta;
    if (this.stream && this.reportDue()) {
      this.reportedAt = this.quanta;
      this.stream.postMessage({played: this.played, received: this.received, queued: this.queued,
                               gaps: this.gaps});
    }
    if (this.quanta % kShowEvery === 0) {
      this.port.postMessage({peak: this.peak, gaps: this.gaps});
      this.peak = 0;
    }
    return true;
  }

  reportDue() {
    const nowMs = Date.now();
    if (nowMs - this.lastQuantumMs >= kBurstGapMs) {
      if (this.inBurst > 0) this.burstLength = this.inBurst;
      this.inBurst = 0;
    }
    this.lastQuantumMs = nowMs;
    ++this.inBurst;
    const since = this.quanta - this.reportedAt;
    return (this.inBurst >= this.burstLength && since >= kReportEvery) ||
           since >= kReportAtLeastEvery;
  }
}

registerProcessor('orlune-stream', OrluneStream);
