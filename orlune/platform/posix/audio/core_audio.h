// Core Audio: wave formats, the device enumerator, the device, the audio
// client and the capture client, with their flags and result codes.
#pragma once

#include "com.h"

// Under the extensible tag the sample type is given by SubFormat, not by wFormatTag:
// PulseEngine::MixFormat describes its float samples that way.
constexpr WORD WAVE_FORMAT_PCM = 0x0001;
constexpr WORD WAVE_FORMAT_IEEE_FLOAT = 0x0003;
constexpr WORD WAVE_FORMAT_EXTENSIBLE = 0xFFFE;

#pragma pack(push, 1)
// Packing to one byte keeps this at 18 bytes and WAVEFORMATEXTENSIBLE at 40; with natural
// alignment both would be padded, and code that steps over the header by its size would misread
// what follows.
struct WAVEFORMATEX {
  WORD wFormatTag;
  WORD nChannels;
  DWORD nSamplesPerSec;
  // nSamplesPerSec times nBlockAlign: 44,100 frames of 8 bytes make 352,800.
  DWORD nAvgBytesPerSec;
  // Bytes in one frame across its channels: two 32-bit samples take 8.
  WORD nBlockAlign;
  WORD wBitsPerSample;
  // Bytes that follow this structure: 40 - 18 = 22 when it heads a WAVEFORMATEXTENSIBLE.
  WORD cbSize;
};

struct WAVEFORMATEXTENSIBLE {
  WAVEFORMATEX Format;
  union {
    WORD wValidBitsPerSample;
    WORD wSamplesPerBlock;
    WORD wReserved;
  } Samples;
  // One bit per speaker, so the bits set should match nChannels: 0x3 for stereo.
  DWORD dwChannelMask;
  GUID SubFormat;
};
#pragma pack(pop)

extern const GUID KSDATAFORMAT_SUBTYPE_PCM;
extern const GUID KSDATAFORMAT_SUBTYPE_IEEE_FLOAT;

enum EDataFlow { eRender = 0, eCapture = 1, eAll = 2 };
enum ERole { eConsole = 0, eMultimedia = 1, eCommunications = 2 };

enum AUDCLNT_SHAREMODE { AUDCLNT_SHAREMODE_SHARED = 0, AUDCLNT_SHAREMODE_EXCLUSIVE = 1 };

constexpr DWORD AUDCLNT_STREAMFLAGS_LOOPBACK = 0x00020000;

// Bits that combine: for a hole in the recording PulseEngine::TakePacket sets both the silent and
// the discontinuity bit, 0x3.
enum _AUDCLNT_BUFFERFLAGS {
  AUDCLNT_BUFFERFLAGS_DATA_DISCONTINUITY = 0x1,
  AUDCLNT_BUFFERFLAGS_SILENT = 0x2,
  AUDCLNT_BUFFERFLAGS_TIMESTAMP_ERROR = 0x4,
};

// A success code, so FAILED does not catch it: a reader has to compare for it to know that no
// frames came.
constexpr HRESULT AUDCLNT_S_BUFFER_EMPTY = 0x08890001;
// The failure codes have the top bit set, so they are written unsigned and cast, and come out
// negative, which is what FAILED tests.
constexpr HRESULT AUDCLNT_E_NOT_INITIALIZED = static_cast<HRESULT>(0x88890001u);
constexpr HRESULT AUDCLNT_E_ALREADY_INITIALIZED = static_cast<HRESULT>(0x88890002u);
constexpr HRESULT AUDCLNT_E_WRONG_ENDPOINT_TYPE = static_cast<HRESULT>(0x88890003u);
// What PulseEngine answers from Open, Start, Stop and TakePacket once its stream or connection is
// no longer ready.
constexpr HRESULT AUDCLNT_E_DEVICE_INVALIDATED = static_cast<HRESULT>(0x88890004u);
constexpr HRESULT AUDCLNT_E_NOT_STOPPED = static_cast<HRESULT>(0x88890005u);
constexpr HRESULT AUDCLNT_E_OUT_OF_ORDER = static_cast<HRESULT>(0x88890007u);
constexpr HRESULT AUDCLNT_E_UNSUPPORTED_FORMAT = static_cast<HRESULT>(0x88890008u);
constexpr HRESULT AUDCLNT_E_INVALID_SIZE = static_cast<HRESULT>(0x88890009u);
constexpr HRESULT AUDCLNT_E_SERVICE_NOT_RUNNING = static_cast<HRESULT>(0x88890010u);

constexpr DWORD DEVICE_STATE_ACTIVE = 0x1;

struct PROPERTYKEY {
  GUID fmtid;
  DWORD pid;
};

struct IMMDevice : IUnknown {
  virtual HRESULT STDMETHODCALLTYPE Activate(REFIID iid, DWORD context, void* activationParams,
                                             void** object) = 0;
  // The device's endpoint id, in memory the caller frees with CoTaskMemFree.
  virtual HRESULT STDMETHODCALLTYPE GetId(LPWSTR* id) = 0;
};

// What a program hears of the devices. The platform calls it on a thread of
// its own; it must return at once and call back into no device.
struct IMMNotificationClient : IUnknown {
  virtual HRESULT STDMETHODCALLTYPE OnDeviceStateChanged(LPCWSTR deviceId, DWORD newState) = 0;
  virtual HRESULT STDMETHODCALLTYPE OnDeviceAdded(LPCWSTR deviceId) = 0;
  virtual HRESULT STDMETHODCALLTYPE OnDeviceRemoved(LPCWSTR deviceId) = 0;
  virtual HRESULT STDMETHODCALLTYPE OnDefaultDeviceChanged(EDataFlow flow, ERole role,
                                                           LPCWSTR defaultDeviceId) = 0;
  virtual HRESULT STDMETHODCALLTYPE OnPropertyValueChanged(LPCWSTR deviceId,
                                                           const PROPERTYKEY key) = 0;
};

struct IMMDeviceEnumerator : IUnknown {
  virtual HRESULT STDMETHODCALLTYPE GetDefaultAudioEndpoint(EDataFlow flow, ERole role,
                                                            IMMDevice** device) = 0;
  // The client is not referenced: it must stay valid until it is unregistered.
  virtual HRESULT STDMETHODCALLTYPE RegisterEndpointNotificationCallback(
      IMMNotificationClient* client) = 0;
  virtual HRESULT STDMETHODCALLTYPE UnregisterEndpointNotificationCallback(
      IMMNotificationClient* client) = 0;
};

// This declares fewer methods than the Windows interface, and virtual slots follow the order of
// declaration. Caller and implementation must therefore both be built against this header, and
// reordering methods means rebuilding both.
struct IAudioClient : IUnknown {
  // Durations count units of 100 ns. PulseEngine::Open turns 1,000,000 of them, 100 ms, into 4,410
  // frames or 35,280 bytes, and raises anything under two 10 ms periods to 7,056 bytes.
  virtual HRESULT STDMETHODCALLTYPE Initialize(AUDCLNT_SHAREMODE shareMode, DWORD streamFlags,
                                               REFERENCE_TIME bufferDuration,
                                               REFERENCE_TIME periodicity,
                                               const WAVEFORMATEX* format,
                                               LPCGUID sessionGuid) = 0;
  // The format comes back in memory that the caller frees with CoTaskMemFree.
  virtual HRESULT STDMETHODCALLTYPE GetMixFormat(WAVEFORMATEX** format) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetService(REFIID iid, void** service) = 0;
  virtual HRESULT STDMETHODCALLTYPE Start() = 0;
  virtual HRESULT STDMETHODCALLTYPE Stop() = 0;
};

struct IAudioCaptureClient : IUnknown {
  // The data stays valid only until ReleaseBuffer, which must come before the next packet is
  // fetched. devicePosition is the stream index of the packet's first frame, and counterPosition
  // the time that frame was recorded, in 100 ns units.
  virtual HRESULT STDMETHODCALLTYPE GetBuffer(BYTE** data, UINT32* framesToRead, DWORD* flags,
                                              UINT64* devicePosition,
                                              UINT64* counterPosition) = 0;
  virtual HRESULT STDMETHODCALLTYPE ReleaseBuffer(UINT32 framesRead) = 0;
};

extern const CLSID CLSID_MMDeviceEnumerator;
extern const IID IID_IMMDeviceEnumerator;
extern const IID IID_IMMDevice;
extern const IID IID_IAudioClient;
extern const IID IID_IAudioCaptureClient;
extern const IID IID_IMMNotificationClient;

// The device enumerator's class, named only by its id.
class MMDeviceEnumerator;

STANDIN_DECLARE_UUID(MMDeviceEnumerator, CLSID_MMDeviceEnumerator)
STANDIN_DECLARE_UUID(IMMDeviceEnumerator, IID_IMMDeviceEnumerator)
STANDIN_DECLARE_UUID(IMMDevice, IID_IMMDevice)
STANDIN_DECLARE_UUID(IAudioClient, IID_IAudioClient)
STANDIN_DECLARE_UUID(IAudioCaptureClient, IID_IAudioCaptureClient)
STANDIN_DECLARE_UUID(IMMNotificationClient, IID_IMMNotificationClient)
