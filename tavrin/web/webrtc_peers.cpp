#include "tavrin/web/webrtc_peers.h"

#define GST_USE_UNSTABLE_API
#include <gst/app/gstappsink.h>
#include <gst/app/gstappsrc.h>
#include <gst/gst.h>
#include <gst/sdp/sdp.h>
#include <gst/webrtc/webrtc.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "tavrin/common/stream_format.h"
#include "tavrin/web/web_key.h"

namespace {

using Clock = std::chrono::steady_clock;

// A peer whose connection does not come up this soon after its answer, or
// that has lost it this long, is let go: ICE's consent to send lapses after
// 30 s without an answer to its checks.
constexpr auto kMostToConnect = std::chrono::seconds(20);
constexpr auto kMostDisconnected = std::chrono::seconds(10);
// A connected browser that has sent nothing this long (its reports come
// every few seconds, ICE's checks of consent every five) has vanished: ICE
// here would take some 50 s to call its connection failed.
constexpr auto kMostUnheard = std::chrono::seconds(15);
constexpr auto kCheckEvery = std::chrono::seconds(1);
// A sender's audio this much later than its frames' count says (a pause,
// a reconnection) starts a browser's track again at now.
constexpr GstClockTime kLateEnoughToStartAgain = 200 * GST_MSECOND;
constexpr int kOpusBitsPerSecond = 128000;

const char* kOpusCaps = "audio/x-opus,rate=48000,channels=2,channel-mapping-family=0";

// The payload type the offer gives Opus (each browser picks its own), or -1.
int OpusPayloadType(const GstSDPMessage* offer) {
  for (guint m = 0; m < gst_sdp_message_medias_len(offer); ++m) {
    const GstSDPMedia* media = gst_sdp_message_get_media(offer, m);
    for (guint a = 0; a < gst_sdp_media_attributes_len(media); ++a) {
      const GstSDPAttribute* attribute = gst_sdp_media_get_attribute(media, a);
      if (g_strcmp0(attribute->key, "rtpmap") != 0 || attribute->value == nullptr) continue;
      int type = -1;
      char encoding[32] = {};
      if (sscanf(attribute->value, "%d %31[^/]/48000", &type, encoding) == 2 &&
          g_ascii_strcasecmp(encoding, "opus") == 0) {
        return type;
      }
    }
  }
  return -1;
}

// The offer's audio m-lines that only receive: one for each sender it can hear.
int ReceivingAudioLines(const GstSDPMessage* offer) {
  int lines = 0;
  for (guint m = 0; m < gst_sdp_message_medias_len(offer); ++m) {
    const GstSDPMedia* media = gst_sdp_message_get_media(offer, m);
    if (g_strcmp0(gst_sdp_media_get_media(media), "audio") == 0) ++lines;
  }
  return lines;
}

GstClockTime RunningTime(GstElement* pipeline) {
  GstClock* clock = gst_element_get_clock(pipeline);
  if (clock == nullptr) return GST_CLOCK_TIME_NONE;
  const GstClockTime now = gst_clock_get_time(clock);
  gst_object_unref(clock);
  return now - gst_element_get_base_time(pipeline);
}

}  // namespace

// One browser's peer: a pipeline of its own, a payloader for each slot (its
// payload type is the browser's) into its webrtcbin.
struct Peer {
  std::string id;
  GstElement* pipeline = nullptr;
  GstElement* webrtc = nullptr;
  std::vector<GstElement*> slots;  // each slot's source, nullptr past the offer's lines
  // Audio goes to it only once its connection is up: webrtcbin would hold
  // what came before and send it all at once, seconds behind.
  std::atomic<bool> connected{false};
  Clock::time_point answeredAt{};
  Clock::time_point lostAt{};  // while its connection is down
  // When the browser last sent anything (ICE, DTLS, RTCP), as
  // Clock::time_point's count; stamped by its transport's thread.
  std::atomic<Clock::rep> lastHeard{0};
  bool heeded = false;  // its transport is listened to
  Clock::time_point LastHeard() const { return Clock::time_point(Clock::duration(lastHeard)); }
  WebRtcPeers::Answered answered;  // until it is answered
  // Each slot's timing, its encoder's thread's own: where its frames' times
  // fall on this pipeline's clock.
  struct Timing {
    bool started = false;
    uint64_t generation = 0;
    GstClockTimeDiff offset = 0;
  };
  std::vector<Timing> timings;

  // Its answer, or why there is none, to the browser: once.
  void Reply(bool ok, const std::string& answerOrError) {
    if (!answered) return;
    const auto reply = std::move(answered);
    answered = nullptr;
    reply(ok, answerOrError, ok ? id : "");
  }

  ~Peer() {
    if (pipeline == nullptr) return;
    gst_element_set_state(pipeline, GST_STATE_NULL);
    for (GstElement* slot : slots) {
      if (slot != nullptr) gst_object_unref(slot);
    }
    gst_object_unref(webrtc);
    gst_object_unref(pipeline);
  }

  // An Opus frame of the slot's sender, sent on the slot's track.
  void Send(size_t slot, GstBuffer* frame, uint64_t generation) {
    if (!connected || slot >= slots.size() || slots[slot] == nullptr) return;
    const GstClockTime now = RunningTime(pipeline);
    if (!GST_CLOCK_TIME_IS_VALID(now)) return;
    Timing& timing = timings[slot];
    const GstClockTimeDiff pts = static_cast<GstClockTimeDiff>(GST_BUFFER_PTS(frame));
    const bool late = static_cast<GstClockTimeDiff>(now) - (pts + timing.offset) >
                      static_cast<GstClockTimeDiff>(kLateEnoughToStartAgain);
    GstBuffer* sent = gst_buffer_copy(frame);
    if (!timing.started || timing.generation != generation || late) {
      timing = {true, generation, static_cast<GstClockTimeDiff>(now) - pts};
      GST_BUFFER_FLAG_SET(sent, GST_BUFFER_FLAG_DISCONT);
    }
    GST_BUFFER_PTS(sent) = static_cast<GstClockTime>(pts + timing.offset);
    GST_BUFFER_DTS(sent) = GST_CLOCK_TIME_NONE;
    gst_app_src_push_buffer(GST_APP_SRC(slots[slot]), sent);
  }
};

// A slot's encoder: the stream's frames in, 48 kHz Opus frames of 10 ms out.
struct Encoder {
  GstElement* pipeline = nullptr;
  GstElement* source = nullptr;
  uint64_t framesIn = 0;  // the web thread's: the next frame's count
  std::atomic<uint64_t> generation{0};

  ~Encoder() {
    if (pipeline == nullptr) return;
    gst_element_set_state(pipeline, GST_STATE_NULL);
    gst_object_unref(source);
    gst_object_unref(pipeline);
  }
};

struct WebRtcPeers::Engine {
  explicit Engine(WebRtcSettings given) : settings(std::move(given)) {}

  bool Start(std::string* error);
  void Stop();
  void Answer(const std::string& offer, Answered answered);
  void Answering(std::shared_ptr<Peer> peer, GstSDPMessage* offer, int payloadType);
  void ConfigureIce(GstElement* webrtc) const;
  void WatchTheBrowser(const std::shared_ptr<Peer>& peer);
  void Described(const std::shared_ptr<Peer>& peer);
  void Gathered(const std::shared_ptr<Peer>& peer);
  void Fail(const std::shared_ptr<Peer>& peer, const std::string& why);
  void ConnectionChanged(const std::shared_ptr<Peer>& peer);
  static void HeedTheBrowser(Peer& peer);
  void Check();
  bool End(const std::string& id);
  Encoder* EncoderOf(int slot);
  void Encoded(size_t slot, uint64_t generation, GstSample* sample);
  // Runs `work` on GStreamer's thread.
  void OnLoop(std::function<void()> work);

  const WebRtcSettings settings;
  GMainContext* context = nullptr;
  GMainLoop* loop = nullptr;
  std::thread thread;
  mutable std::mutex peersMutex;  // peers, as the encoders' threads read it
  std::map<std::string, std::shared_ptr<Peer>> peers;
  std::vector<std::unique_ptr<Encoder>> encoders;  // the web thread's, by slot
};

namespace {

// What a peer's callbacks are handed: the engine, and the peer while it lasts.
struct PeerCall {
  WebRtcPeers::Engine* engine = nullptr;
  std::weak_ptr<Peer> peer;

  // `work` on GStreamer's thread, if the peer is still there by then.
  using Work = std::function<void(WebRtcPeers::Engine&, const std::shared_ptr<Peer>&)>;
  void Later(Work work) const {
    engine->OnLoop([engine = engine, weak = peer, work = std::move(work)] {
      if (const auto live = weak.lock()) work(*engine, live);
    });
  }
};

void FreePeerCall(gpointer data, GClosure*) { delete static_cast<PeerCall*>(data); }
void FreePromiseCall(gpointer data) { delete static_cast<PeerCall*>(data); }

}  // namespace

bool WebRtcPeers::Engine::Start(std::string* error) {
  GError* failed = nullptr;
  if (!gst_init_check(nullptr, nullptr, &failed)) {
    *error = std::string("GStreamer cannot start: ") + (failed ? failed->message : "");
    g_clear_error(&failed);
    return false;
  }
  for (const char* element : {"webrtcbin", "opusenc", "rtpopuspay", "audioresample", "appsrc"}) {
    GstElementFactory* factory = gst_element_factory_find(element);
    if (factory == nullptr) {
      *error = std::string("GStreamer's ") + element +
               " is missing (Debian's gstreamer1.0-plugins-bad, -good, -base and "
               "gstreamer1.0-nice hold them)";
      return false;
    }
    gst_object_unref(factory);
  }
  encoders.resize(static_cast<size_t>(settings.slots));
  context = g_main_context_new();
  loop = g_main_loop_new(context, FALSE);
  GSource* check = g_timeout_source_new(
      static_cast<guint>(std::chrono::milliseconds(kCheckEvery).count()));
  g_source_set_callback(
      check,
      [](gpointer engine) -> gboolean {
        static_cast<Engine*>(engine)->Check();
        return G_SOURCE_CONTINUE;
      },
      this, nullptr);
  g_source_attach(check, context);
  g_source_unref(check);
  thread = std::thread([this] {
    g_main_context_push_thread_default(context);
    g_main_loop_run(loop);
    g_main_context_pop_thread_default(context);
  });
  return true;
}

void WebRtcPeers::Engine::Stop() {
  if (loop == nullptr) return;
  g_main_loop_quit(loop);
  thread.join();
  {
    std::lock_guard<std::mutex> lock(peersMutex);
    peers.clear();
  }
  encoders.clear();
  g_main_loop_unref(loop);
  g_main_context_unref(context);
  loop = nullptr;
}

void WebRtcPeers::Engine::OnLoop(std::function<void()> work) {
  auto* held = new std::function<void()>(std::move(work));
  g_main_context_invoke_full(
      context, G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        (*static_cast<std::function<void()>*>(data))();
        return G_SOURCE_REMOVE;
      },
      held, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

void WebRtcPeers::Engine::Answer(const std::string& offer, Answered answered) {
  OnLoop([this, offer, answered = std::move(answered)] {
    {
      std::lock_guard<std::mutex> lock(peersMutex);
      if (peers.size() >= static_cast<size_t>(settings.mostBrowsers)) {
        return answered(false, "too many browsers listen already", "");
      }
    }
    GstSDPMessage* sdp = nullptr;
    gst_sdp_message_new(&sdp);
    const int payloadType =
        gst_sdp_message_parse_buffer(reinterpret_cast<const guint8*>(offer.data()),
                                     static_cast<guint>(offer.size()), sdp) == GST_SDP_OK
            ? OpusPayloadType(sdp)
            : -1;
    if (payloadType < 0 || ReceivingAudioLines(sdp) == 0) {
      gst_sdp_message_free(sdp);
      return answered(false, "the offer has no Opus audio to receive", "");
    }
    auto peer = std::make_shared<Peer>();
    peer->id = NewWebKey();
    peer->answered = answered;
    Answering(std::move(peer), sdp, payloadType);
  });
}

// The peer's ICE: UDP only, in the ports set if any. Not UPnP, which would
// ask the LAN's router to open those ports to the internet; and its checks
// as keepalives, answered or the connection is lost, so that a browser
// that vanished is let go.
void WebRtcPeers::Engine::ConfigureIce(GstElement* webrtc) const {
  GObject* ice = nullptr;
  g_object_get(webrtc, "ice-agent", &ice, nullptr);
  if (ice == nullptr) return;
  g_object_set(ice, "ice-tcp", FALSE, nullptr);
  if (settings.lowestPort > 0) {
    g_object_set(ice, "min-rtp-port", settings.lowestPort, "max-rtp-port", settings.highestPort,
                 nullptr);
  }
  GObject* agent = nullptr;
  g_object_get(ice, "agent", &agent, nullptr);
  if (agent != nullptr) {
    g_object_set(agent, "upnp", FALSE, "keepalive-conncheck", TRUE, nullptr);
    g_object_unref(agent);
  }
  g_object_unref(ice);
}

// The peer's pipeline, its slots linked to webrtcbin's pads in the offer's
// order, then the offer set and the answer asked for.
void WebRtcPeers::Engine::Answering(std::shared_ptr<Peer> peer, GstSDPMessage* offer,
                                    int payloadType) {
  const int lines = std::min(ReceivingAudioLines(offer), settings.slots);
  std::string description = "webrtcbin name=peer bundle-policy=max-bundle";
  for (int slot = 0; slot < lines; ++slot) {
    // Each track's SSRC set before the answer, which announces it: one the
    // payloader picked later would leave the announced one silent, and
    // RTCP would end it (a BYE), and the browser's track with it.
    const std::string pt = std::to_string(payloadType);
    const std::string ssrc = std::to_string(g_random_int());
    description += " appsrc name=slot" + std::to_string(slot) +
                   " is-live=true format=time max-bytes=20000 leaky-type=downstream caps=\"" +
                   kOpusCaps + "\" ! rtpopuspay pt=" + pt + " ssrc=" + ssrc +
                   " ! application/x-rtp,media=audio,encoding-name=OPUS,clock-rate=48000,payload=" +
                   pt + ",ssrc=(uint)" + ssrc + " ! peer.sink_" + std::to_string(slot);
  }
  GError* failed = nullptr;
  peer->pipeline = gst_parse_launch(description.c_str(), &failed);
  if (peer->pipeline == nullptr || failed != nullptr) {
    const std::string why = failed != nullptr ? failed->message : "no pipeline";
    g_clear_error(&failed);
    gst_sdp_message_free(offer);
    return Fail(peer, "cannot make a peer: " + why);
  }
  peer->webrtc = gst_bin_get_by_name(GST_BIN(peer->pipeline), "peer");
  peer->slots.resize(static_cast<size_t>(lines));
  peer->timings.resize(static_cast<size_t>(lines));
  for (int slot = 0; slot < lines; ++slot) {
    peer->slots[slot] =
        gst_bin_get_by_name(GST_BIN(peer->pipeline), ("slot" + std::to_string(slot)).c_str());
  }
  ConfigureIce(peer->webrtc);
  if (!settings.stunServer.empty()) {
    g_object_set(peer->webrtc, "stun-server", settings.stunServer.c_str(), nullptr);
  }
  // Every transceiver only sends.
  for (int slot = 0; slot < lines; ++slot) {
    GstWebRTCRTPTransceiver* transceiver = nullptr;
    g_signal_emit_by_name(peer->webrtc, "get-transceiver", slot, &transceiver);
    if (transceiver == nullptr) continue;
    g_object_set(transceiver, "direction", GST_WEBRTC_RTP_TRANSCEIVER_DIRECTION_SENDONLY, nullptr);
    gst_object_unref(transceiver);
  }
  const auto onState = [](GstElement*, GParamSpec*, gpointer data) {
    static_cast<PeerCall*>(data)->Later(
        [](WebRtcPeers::Engine& engine, const auto& peer) { engine.ConnectionChanged(peer); });
  };
  g_signal_connect_data(peer->webrtc, "notify::connection-state", G_CALLBACK(+onState),
                        new PeerCall{this, peer}, FreePeerCall, GConnectFlags(0));
  const auto onGathering = [](GstElement* webrtc, GParamSpec*, gpointer data) {
    GstWebRTCICEGatheringState state;
    g_object_get(webrtc, "ice-gathering-state", &state, nullptr);
    if (state != GST_WEBRTC_ICE_GATHERING_STATE_COMPLETE) return;
    static_cast<PeerCall*>(data)->Later(
        [](WebRtcPeers::Engine& engine, const auto& peer) { engine.Gathered(peer); });
  };
  g_signal_connect_data(peer->webrtc, "notify::ice-gathering-state", G_CALLBACK(+onGathering),
                        new PeerCall{this, peer}, FreePeerCall, GConnectFlags(0));
  WatchTheBrowser(peer);
  if (gst_element_set_state(peer->pipeline, GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE) {
    gst_sdp_message_free(offer);
    return Fail(peer, "cannot start a peer");
  }
  {
    std::lock_guard<std::mutex> lock(peersMutex);
    peers[peer->id] = peer;
  }
  peer->answeredAt = Clock::now();

  GstWebRTCSessionDescription* remote =
      gst_webrtc_session_description_new(GST_WEBRTC_SDP_TYPE_OFFER, offer);
  GstPromise* set = gst_promise_new_with_change_func(
      [](GstPromise* promise, gpointer data) {
        const bool ok = gst_promise_get_reply(promise) == nullptr ||
                        !gst_structure_has_field(gst_promise_get_reply(promise), "error");
        gst_promise_unref(promise);
        static_cast<PeerCall*>(data)->Later([ok](WebRtcPeers::Engine& engine, const auto& peer) {
          if (!ok) return engine.Fail(peer, "the offer was refused");
          engine.Described(peer);
        });
      },
      new PeerCall{this, peer}, FreePromiseCall);
  g_signal_emit_by_name(peer->webrtc, "set-remote-description", remote, set);
  gst_webrtc_session_description_free(remote);
}

// The browser's reports of what it receives (RTCP): when it says it leaves
// (a BYE), its peer is let go. One of its sources that falls silent is no
// sign of leaving: Chromium's page opened some seconds before the first
// sender reports from a source that falls silent once the sound comes, and
// times out 5 to 7 s later. A browser that vanished without a word is let
// go once nothing of it is heard (Check).
void WebRtcPeers::Engine::WatchTheBrowser(const std::shared_ptr<Peer>& peer) {
  GstElement* rtpbin = gst_bin_get_by_name(GST_BIN(peer->webrtc), "rtpbin");
  if (rtpbin == nullptr) return;
  const auto onBye = [](GstElement*, guint, guint, gpointer data) {
    static_cast<PeerCall*>(data)->Later(
        [](WebRtcPeers::Engine& engine, const auto& peer) { engine.End(peer->id); });
  };
  g_signal_connect_data(rtpbin, "on-bye-ssrc", G_CALLBACK(+onBye), new PeerCall{this, peer},
                        FreePeerCall, GConnectFlags(0));
  gst_object_unref(rtpbin);
}

// The offer is set: the answer made, then set on this thread, after which
// ICE gathers.
void WebRtcPeers::Engine::Described(const std::shared_ptr<Peer>& peer) {
  GstPromise* made = gst_promise_new_with_change_func(
      [](GstPromise* promise, gpointer data) {
        GstWebRTCSessionDescription* answer = nullptr;
        const GstStructure* reply = gst_promise_get_reply(promise);
        if (reply != nullptr) {
          gst_structure_get(reply, "answer", GST_TYPE_WEBRTC_SESSION_DESCRIPTION, &answer, nullptr);
        }
        gst_promise_unref(promise);
        // Freed whether or not the peer is still there to take it.
        const std::shared_ptr<GstWebRTCSessionDescription> held(
            answer, [](GstWebRTCSessionDescription* made) {
              if (made != nullptr) gst_webrtc_session_description_free(made);
            });
        static_cast<PeerCall*>(data)->Later([held](WebRtcPeers::Engine& engine, const auto& peer) {
          if (held == nullptr) return engine.Fail(peer, "no answer could be made");
          g_signal_emit_by_name(peer->webrtc, "set-local-description", held.get(), nullptr);
        });
      },
      new PeerCall{this, peer}, FreePromiseCall);
  g_signal_emit_by_name(peer->webrtc, "create-answer", nullptr, made);
}

// ICE has gathered every candidate: the answer, with them, goes to the browser.
void WebRtcPeers::Engine::Gathered(const std::shared_ptr<Peer>& peer) {
  if (!peer->answered) return;
  GstWebRTCSessionDescription* local = nullptr;
  g_object_get(peer->webrtc, "local-description", &local, nullptr);
  if (local == nullptr) return Fail(peer, "no answer was made");
  gchar* text = gst_sdp_message_as_text(local->sdp);
  const std::string answer = text;
  g_free(text);
  gst_webrtc_session_description_free(local);
  peer->Reply(true, answer);
}

void WebRtcPeers::Engine::Fail(const std::shared_ptr<Peer>& peer, const std::string& why) {
  {
    std::lock_guard<std::mutex> lock(peersMutex);
    peers.erase(peer->id);
  }
  peer->Reply(false, why);
}

void WebRtcPeers::Engine::ConnectionChanged(const std::shared_ptr<Peer>& peer) {
  GstWebRTCPeerConnectionState state;
  g_object_get(peer->webrtc, "connection-state", &state, nullptr);
  const bool connected = state == GST_WEBRTC_PEER_CONNECTION_STATE_CONNECTED;
  if (connected) peer->lostAt = {};
  if (!connected && peer->connected) peer->lostAt = Clock::now();
  peer->connected = connected;
  if (connected) HeedTheBrowser(*peer);
}

// Stamps the time of everything the browser sends, as its transport
// (webrtcbin's nicesrc, made once the connection is set up) receives it.
void WebRtcPeers::Engine::HeedTheBrowser(Peer& peer) {
  if (peer.heeded) return;
  peer.heeded = true;
  peer.lastHeard = Clock::now().time_since_epoch().count();
  GstIterator* elements = gst_bin_iterate_recurse(GST_BIN(peer.webrtc));
  GValue item = G_VALUE_INIT;
  while (gst_iterator_next(elements, &item) == GST_ITERATOR_OK) {
    auto* element = GST_ELEMENT(g_value_get_object(&item));
    GstElementFactory* factory = gst_element_get_factory(element);
    if (factory != nullptr &&
        g_strcmp0(gst_plugin_feature_get_name(GST_PLUGIN_FEATURE(factory)), "nicesrc") == 0) {
      GstPad* source = gst_element_get_static_pad(element, "src");
      gst_pad_add_probe(
          source, static_cast<GstPadProbeType>(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_BUFFER_LIST),
          [](GstPad*, GstPadProbeInfo*, gpointer heard) -> GstPadProbeReturn {
            static_cast<std::atomic<Clock::rep>*>(heard)->store(Clock::now().time_since_epoch().count());
            return GST_PAD_PROBE_OK;
          },
          &peer.lastHeard, nullptr);
      gst_object_unref(source);
    }
    g_value_reset(&item);
  }
  g_value_unset(&item);
  gst_iterator_free(elements);
}

// Lets go the peers that never connected, lost their connection a while, or
// whose browser has vanished.
void WebRtcPeers::Engine::Check() {
  const auto now = Clock::now();
  std::vector<std::shared_ptr<Peer>> gone;
  {
    std::lock_guard<std::mutex> lock(peersMutex);
    for (const auto& [id, peer] : peers) {
      const bool neverUp = !peer->connected && peer->lostAt == Clock::time_point{} &&
                           now - peer->answeredAt > kMostToConnect;
      const bool lost =
          peer->lostAt != Clock::time_point{} && now - peer->lostAt > kMostDisconnected;
      const bool vanished = peer->connected && now - peer->LastHeard() > kMostUnheard;
      if (neverUp || lost || vanished) gone.push_back(peer);
    }
    for (const auto& peer : gone) peers.erase(peer->id);
  }
  // One whose answer never came (its ICE never gathered) is refused now.
  for (const auto& peer : gone) {
    peer->Reply(false, "tavrin could not make its side of the connection");
  }
  // Each ends here, on this thread, as the last of it goes.
}

bool WebRtcPeers::Engine::End(const std::string& id) {
  std::shared_ptr<Peer> ended;
  {
    std::lock_guard<std::mutex> lock(peersMutex);
    const auto found = peers.find(id);
    if (found == peers.end()) return false;
    ended = found->second;
    peers.erase(found);
  }
  // Its pipeline is stopped on GStreamer's thread, not the caller's.
  OnLoop([ended = std::move(ended)] {});
  return true;
}

Encoder* WebRtcPeers::Engine::EncoderOf(int slot) {
  if (slot < 0 || static_cast<size_t>(slot) >= encoders.size()) return nullptr;
  auto& encoder = encoders[static_cast<size_t>(slot)];
  if (encoder != nullptr) return encoder.get();
  const std::string description =
      "appsrc name=source format=time max-bytes=200000 leaky-type=downstream "
      "caps=audio/x-raw,format=F32LE,layout=interleaved,rate=" +
      std::to_string(kStreamRate) +
      ",channels=2 ! audioconvert ! audioresample ! audio/x-raw,rate=48000 ! "
      "opusenc frame-size=10 audio-type=restricted-lowdelay bitrate=" +
      std::to_string(kOpusBitsPerSecond) + " ! appsink name=frames sync=false";
  GError* failed = nullptr;
  GstElement* pipeline = gst_parse_launch(description.c_str(), &failed);
  if (pipeline == nullptr || failed != nullptr) {
    g_clear_error(&failed);
    if (pipeline != nullptr) gst_object_unref(pipeline);
    return nullptr;
  }
  encoder = std::make_unique<Encoder>();
  encoder->pipeline = pipeline;
  encoder->source = gst_bin_get_by_name(GST_BIN(pipeline), "source");
  GstElement* frames = gst_bin_get_by_name(GST_BIN(pipeline), "frames");
  struct Call {
    Engine* engine = nullptr;
    Encoder* encoder = nullptr;
    size_t slot = 0;
  };
  GstAppSinkCallbacks callbacks = {};
  callbacks.new_sample = [](GstAppSink* sink, gpointer data) -> GstFlowReturn {
    GstSample* sample = gst_app_sink_pull_sample(sink);
    if (sample == nullptr) return GST_FLOW_EOS;
    const auto* call = static_cast<Call*>(data);
    call->engine->Encoded(call->slot, call->encoder->generation, sample);
    gst_sample_unref(sample);
    return GST_FLOW_OK;
  };
  gst_app_sink_set_callbacks(GST_APP_SINK(frames), &callbacks,
                             new Call{this, encoder.get(), static_cast<size_t>(slot)},
                             [](gpointer data) { delete static_cast<Call*>(data); });
  gst_object_unref(frames);
  gst_element_set_state(pipeline, GST_STATE_PLAYING);
  return encoder.get();
}

// An Opus frame of the slot's, to every peer.
void WebRtcPeers::Engine::Encoded(size_t slot, uint64_t generation, GstSample* sample) {
  GstBuffer* frame = gst_sample_get_buffer(sample);
  if (frame == nullptr) return;
  std::lock_guard<std::mutex> lock(peersMutex);
  for (const auto& [id, peer] : peers) peer->Send(slot, frame, generation);
}

WebRtcPeers::WebRtcPeers(WebRtcSettings settings)
    : engine_(std::make_unique<Engine>(std::move(settings))) {}

WebRtcPeers::~WebRtcPeers() { engine_->Stop(); }

bool WebRtcPeers::Start(std::string* error) { return engine_->Start(error); }

void WebRtcPeers::Answer(const std::string& offer, Answered answered) {
  engine_->Answer(offer, std::move(answered));
}

bool WebRtcPeers::End(const std::string& id) { return engine_->End(id); }

size_t WebRtcPeers::Browsers() const {
  std::lock_guard<std::mutex> lock(engine_->peersMutex);
  return engine_->peers.size();
}

void WebRtcPeers::Hand(int slot, const float* samples, size_t frames) {
  Encoder* encoder = engine_->EncoderOf(slot);
  if (encoder == nullptr || frames == 0) return;
  const size_t bytes = frames * kFrameBytes;
  GstBuffer* buffer = gst_buffer_new_allocate(nullptr, bytes, nullptr);
  gst_buffer_fill(buffer, 0, samples, bytes);
  GST_BUFFER_PTS(buffer) = gst_util_uint64_scale(encoder->framesIn, GST_SECOND, kStreamRate);
  GST_BUFFER_DURATION(buffer) = gst_util_uint64_scale(frames, GST_SECOND, kStreamRate);
  encoder->framesIn += frames;
  gst_app_src_push_buffer(GST_APP_SRC(encoder->source), buffer);
}

void WebRtcPeers::Begin(int slot) {
  if (Encoder* encoder = engine_->EncoderOf(slot)) ++encoder->generation;
}
