// The resamplers tavrin could steer, its own among them, side by side: each
// takes a minute of a 1 kHz stereo tone at 44,100 Hz in 10 ms blocks, its
// rate set before every block as the playback's control loop sets it,
// corrected by +500 and by -500 ppm. Prints, for each, the CPU it took (the
// thread's run time, ns) and the quality of what came out: the tone's
// frequency against the corrected one, and everything that is not the tone,
// against the tone.
#include <samplerate.h>
#include <soxr.h>
#include <speex/speex_resampler.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "process_usage.h"
#include "tavrin/playback/drift_resampler.h"

namespace {

constexpr int kRate = 44100;
constexpr int kBlockFrames = 441;
constexpr int kSeconds = 60;
constexpr double kToneHz = 1000;

// One block in, what came out appended to `out`; `ratio` is input frames per
// output frame.
using Step = std::function<void(const float* in, int frames, double ratio, std::vector<float>& out)>;

struct Contender {
  std::string name;
  std::function<Step()> make;
};

Step Speex(int quality) {
  auto* state = speex_resampler_init(2, kRate, kRate, quality, nullptr);
  std::shared_ptr<SpeexResamplerState> owner(state, speex_resampler_destroy);
  return [owner](const float* in, int frames, double ratio, std::vector<float>& out) {
    // As tavrin sets it: over the frame rate (a larger denominator overflows).
    speex_resampler_set_rate_frac(owner.get(), static_cast<uint32_t>(std::lround(ratio * kRate)),
                                  kRate, kRate, kRate);
    float buffer[2 * 2 * kBlockFrames];
    spx_uint32_t taken = static_cast<spx_uint32_t>(frames);
    spx_uint32_t made = 2 * kBlockFrames;
    speex_resampler_process_interleaved_float(owner.get(), in, &taken, buffer, &made);
    out.insert(out.end(), buffer, buffer + 2 * made);
  };
}

Step Soxr(unsigned long recipe) {
  const soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_I, SOXR_FLOAT32_I);
  const soxr_quality_spec_t quality = soxr_quality_spec(recipe, SOXR_VR);
  soxr_t state = soxr_create(2, 1, 2, nullptr, &io, &quality, nullptr);
  std::shared_ptr<soxr> owner(state, soxr_delete);
  return [owner](const float* in, int frames, double ratio, std::vector<float>& out) {
    soxr_set_io_ratio(owner.get(), ratio, 0);
    float buffer[2 * 2 * kBlockFrames];
    size_t taken = 0;
    size_t made = 0;
    soxr_process(owner.get(), in, static_cast<size_t>(frames), &taken, buffer, 2 * kBlockFrames,
                 &made);
    out.insert(out.end(), buffer, buffer + 2 * made);
  };
}

Step SampleRate(int converter) {
  SRC_STATE* state = src_new(converter, 2, nullptr);
  std::shared_ptr<SRC_STATE> owner(state, src_delete);
  return [owner](const float* in, int frames, double ratio, std::vector<float>& out) {
    float buffer[2 * 2 * kBlockFrames];
    SRC_DATA data = {};
    data.data_in = in;
    data.input_frames = frames;
    data.data_out = buffer;
    data.output_frames = 2 * kBlockFrames;
    data.src_ratio = 1 / ratio;
    src_process(owner.get(), &data);
    out.insert(out.end(), buffer, buffer + 2 * data.output_frames_gen);
  };
}

// It takes only what the frames it makes need: what it leaves waits for the
// next block.
Step Tavrins() {
  auto resampler = std::make_shared<DriftResampler>();
  auto waiting = std::make_shared<std::vector<float>>();
  return [resampler, waiting](const float* in, int frames, double ratio, std::vector<float>& out) {
    waiting->insert(waiting->end(), in, in + 2 * frames);
    resampler->SetRatio(ratio);
    float buffer[2 * 2 * kBlockFrames];
    size_t taken = waiting->size() / 2;
    size_t made = 2 * kBlockFrames;
    resampler->Process(waiting->data(), &taken, buffer, &made);
    waiting->erase(waiting->begin(), waiting->begin() + 2 * taken);
    out.insert(out.end(), buffer, buffer + 2 * made);
  };
}

// The residual of the best fit of a sinusoid at `hz` to the left channel,
// against the tone's power (dB), over `frames` frames from `first`.
double ResidualDb(const std::vector<float>& out, size_t first, size_t frames, double hz) {
  const double w = 2 * M_PI * hz / kRate;
  double cc = 0, ss = 0, cs = 0, yc = 0, ys = 0, yy = 0;
  for (size_t n = 0; n < frames; ++n) {
    const double y = out[2 * (first + n)];
    const double c = std::cos(w * static_cast<double>(n));
    const double s = std::sin(w * static_cast<double>(n));
    cc += c * c;
    ss += s * s;
    cs += c * s;
    yc += y * c;
    ys += y * s;
    yy += y * y;
  }
  const double det = cc * ss - cs * cs;
  const double a = (yc * ss - ys * cs) / det;
  const double b = (ys * cc - yc * cs) / det;
  const double tone = a * yc + b * ys;
  return 10 * std::log10(std::max(yy - tone, 1e-30) / tone);
}

// The frequency whose sinusoid fits best, near `hz`, by golden-section search.
double FittedHz(const std::vector<float>& out, size_t first, size_t frames, double hz) {
  double low = hz - 2, high = hz + 2;
  const double golden = (std::sqrt(5.0) - 1) / 2;
  for (int i = 0; i < 60; ++i) {
    const double a = high - golden * (high - low);
    const double b = low + golden * (high - low);
    (ResidualDb(out, first, frames, a) < ResidualDb(out, first, frames, b) ? high : low) =
        (ResidualDb(out, first, frames, a) < ResidualDb(out, first, frames, b) ? b : a);
  }
  return (low + high) / 2;
}

void Measure(const Contender& contender, const std::vector<float>& tone) {
  for (const int ppm : {+500, -500}) {
    const double ratio = 1 + ppm * 1e-6;  // input frames per output frame
    Step step = contender.make();
    std::vector<float> out;
    out.reserve(tone.size() * 11 / 10);
    const int64_t before = CallingThreadRunTimeNs();
    for (size_t at = 0; at + 2 * kBlockFrames <= tone.size(); at += 2 * kBlockFrames) {
      step(&tone[at], kBlockFrames, ratio, out);
    }
    const int64_t ns = CallingThreadRunTimeNs() - before;
    const double expected = kToneHz * ratio;
    const size_t first = kRate, frames = 2 * kRate;  // two seconds, past the start
    const double hz = FittedHz(out, first, frames, expected);
    printf("| %s | %+d ppm | %.3f s | %.4f Hz (%+.5f%%) | %.1f dB |\n", contender.name.c_str(), ppm,
           static_cast<double>(ns) / 1e9, hz, (hz / expected - 1) * 100,
           ResidualDb(out, first, frames, hz));
  }
}

}  // namespace

int main() {
  std::vector<float> tone(2 * kRate * kSeconds);
  for (size_t n = 0; n < tone.size() / 2; ++n) {
    tone[2 * n] = tone[2 * n + 1] =
        static_cast<float>(0.5 * std::sin(2 * M_PI * kToneHz * static_cast<double>(n) / kRate));
  }
  const std::vector<Contender> contenders = {
      {"tavrin's own", Tavrins},
      {"speexdsp quality 3", [] { return Speex(3); }},
      {"speexdsp quality 5", [] { return Speex(5); }},
      {"speexdsp quality 7", [] { return Speex(7); }},
      {"soxr quick", [] { return Soxr(SOXR_QQ); }},
      {"soxr medium", [] { return Soxr(SOXR_MQ); }},
      {"soxr high", [] { return Soxr(SOXR_HQ); }},
      {"libsamplerate sinc fastest", [] { return SampleRate(SRC_SINC_FASTEST); }},
      {"libsamplerate sinc medium", [] { return SampleRate(SRC_SINC_MEDIUM_QUALITY); }},
  };
  printf("Resamplers, a minute of a 1 kHz stereo tone in 10 ms blocks, the rate set every block\n\n");
  printf("| resampler | correction | CPU per minute | tone's frequency (against the corrected) | "
         "all but the tone |\n|---|---|---|---|---|\n");
  for (const auto& contender : contenders) Measure(contender, tone);
  return 0;
}
