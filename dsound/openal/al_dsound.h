// A DirectSound 3D stand-in that renders for real through OpenAL Soft.
//
// The Renderer owns an IDirectSound object and its primary buffer (whose
// IDirectSound3DListener drives the listener). Secondary buffers become looping OpenAL
// sources over AL buffers of the same size and format, so what the module streams into
// them with Lock/Unlock is what gets mixed, and GetCurrentPosition reports where the
// mixer really is.
//
// Two ways to run:
//  - Offline: nothing plays by itself; render() pulls interleaved frames. Identical calls
//    give identical output, and a looping buffer at its own rate (with the renderer at that
//    rate too) advances its play cursor by exactly the frames rendered.
//  - Live: a pump thread renders blocks and queues them on an OpenAL output device (the
//    default one unless named), mixed at the device's own rate unless a rate is asked for.
//    Constructing a live Renderer throws aldsound::Error when no device can be opened.
//  - Stream: the same pump, but the mix goes into one looping stereo 16-bit secondary buffer
//    made on another DirectSound object (Options::stream_to, the host's on Windows), kept a
//    little ahead of that buffer's write cursor, so whatever that DirectSound does with its
//    buffers (device, format, volume) applies to the mix too.
//
// 3D algorithms. HRTF is a device-wide switch in OpenAL Soft, and so is its data set, so the
// renderer keeps up to three loopback devices: a panning one (output layout, HRTF off) and,
// once the first buffer of each HRTF algorithm is made, one HRTF device per data set
// (stereo, HRTF on). Each buffer's source lives on the device for its algorithm; the devices
// render the same stretch of time per block and their outputs are summed. A device none of
// whose buffers plays is not rendered at all. DS3DALG_DEFAULT and DS3DALG_NO_VIRTUALIZATION
// pan; DS3DALG_HRTF_FULL uses the data set Debian ships with OpenAL Soft (32 taps a
// response) and DS3DALG_HRTF_LIGHT a shorter cut of it made by the build (mhrcut), cheaper
// to mix. Both sets are asked for by name from hrtf_data_folder(), and the first renderer
// keeps OpenAL Soft from looking anywhere else (see setup_openal in al_device.cpp), so neither
// a user's OpenAL configuration nor a stray .mhr file changes which set a buffer gets; this
// needs the first renderer to be made before any other use of OpenAL in the process.
// OpenAL Soft only has HRTF tables for 44100 and 48000 Hz (openal_1_19.h): at any other rate
// the HRTF devices run at the nearer of the two and their mix is converted to the output
// rate (libsoxr), in step with the panning device. An HRTF request is answered with
// DS_NO_VIRTUALIZATION, and the buffer pans, only when OpenAL cannot do HRTF at all or the
// set is missing (said on stderr).
//
// Sources are resampled with OpenAL Soft's best resampler (the 24-tap band-limited sinc),
// offline and live: a 22050 Hz source at 48000 Hz stays within 1 dB to 8 kHz and its images
// stay more than 60 dB down. Light HRTF's sources get the 12-tap one, for half the cost
// (images more than 40 dB down).
//
// Panning. On a stereo or headphone output a panning buffer gets DirectSound's own stereo pan,
// worked out by the stand-in (the pan law: StereoPan in al_spatial.h); height changes only the
// distance. Distance, cone and volume attenuation are DirectSound's
// (inverse distance with rolloff, held or muted beyond the maximum; cone interpolated in
// gain). On mono, quad, 5.1 and 7.1 outputs, and for HRTF buffers, OpenAL Soft pans and
// attenuates. Doppler is the stand-in's for every buffer: DirectSound's formula (speed of sound
// 343.3 m/s over the distance factor, the velocities along the line between listener and
// source, times the Doppler factor), the heard frequency held within 100..100000 Hz, so that
// a voice never runs through its buffer faster than at 100000 Hz. Any float is a position: one
// out of float range (infinite or NaN) is infinitely far, heard as a far source is.
//
// HRTF output is two ears. With a multichannel layout the HRTF pair is added to front-left
// and front-right; with the mono layout its two ears are averaged into the one channel.
//
// Layout. If Options::layout is set, that is the output. Otherwise the layout follows the
// speaker configuration word (IDirectSound::SetSpeakerConfig): HEADPHONE -> Headphones,
// MONO -> Mono, STEREO -> Stereo, QUAD and SURROUND -> Quad, 5POINT1 -> Surround51,
// 7POINT1 -> Surround71. Offline, the layout is fixed by the first render() call (an output
// stream does not change its channel count); later speaker changes are stored and reported
// but not heard. Live, a change restarts the output stream in the new layout. Headphones
// renders like Stereo (panning buffers pan; HRTF buffers use HRTF either way). The geometry
// bits of the speaker word are stored but OpenAL Soft has no control for them.
//
// Cursors. The play cursor is AL_BYTE_OFFSET: everything before it has been mixed. The
// write cursor is where it is safe to write: it is ahead of the play cursor by what the next
// render block may take at the buffer's current frequency, doubled to cover Doppler shifts
// up to an octave, plus the resampler's look-ahead (so always at least one render block).
// The render block is the largest render() request so far offline (10 ms before the first),
// and the pump's block when live.
//
// Locks. Where OpenAL Soft can map a buffer persistently (AL_SOFTX_map_buffer), Lock hands out
// the AL buffer's own memory and Unlock uploads nothing, except for a lock that reaches from
// just behind the play cursor up to the write cursor, where the next render block reads: that
// one gets a staging copy, put in place by Unlock. Otherwise (or with Options::map_buffers
// false) Lock hands out a copy of the buffer and Unlock uploads what was locked.
//
// 3D settings given with DS3D_DEFERRED are held until CommitDeferredSettings, which applies
// every held setting of the listener and all buffers in one update. DS3D_IMMEDIATE settings
// take effect at once (and replace a held value for the same setting). Get methods report
// the latest value set, held or not. DSBCAPS_MUTE3DATMAXDISTANCE is evaluated before every
// render block from the applied positions.
//
// What is accepted is DirectSound's, from dsound/rules.h, which the scripted stand-in shares
// (tests/dsound/conformance holds both, and Wine's DirectSound, to it). Methods the module
// does not use answer DSERR_UNSUPPORTED (SetPan on a buffer without DSBCAPS_CTRLPAN,
// DirectSound's DSERR_CONTROLUNAVAIL). All objects count references
// per interface; objects still referenced when the Renderer goes away are reported on stderr
// and stay safe to call (they fail) and to release.
//
// Thread safety: every object and the Renderer share one mutex; any thread may call in.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include "platform/dsound.h"

namespace aldsound {

enum class Layout { Mono, Stereo, Headphones, Quad, Surround51, Surround71 };

enum class Mode {
  Offline,  // render() pulls frames; no device needed
  Live,     // rendered onto OpenAL's default output device by a pump thread
  Stream,   // rendered into a secondary buffer of Options::stream_to by a pump thread
};

// The output rates a renderer takes, in Hz.
inline constexpr unsigned kMinSampleRate = 8000, kMaxSampleRate = 192000;

struct Options {
  // Offline: the output rate. Live: the rate to mix at, which the output device is asked
  // for; 0 mixes at whatever rate the device runs at (its ALC_FREQUENCY once opened). A
  // device that runs at another rate than the mix gets the mix converted (libsoxr).
  unsigned sample_rate = 48000;
  // Set: always this layout. Unset: follow the speaker configuration word.
  std::optional<Layout> layout;
  // The word GetSpeakerConfig starts with, as a real DirectSound reports it.
  DWORD speaker_config = ds::DSSPEAKER_STEREO_WIDE;
  Mode mode = Mode::Offline;
  // Lock hands out the AL buffer's own memory where OpenAL Soft can map it persistently
  // (AL_SOFTX_map_buffer), so Unlock uploads nothing; false, or without the extension: Lock
  // hands out a copy that Unlock uploads. Both are heard the same.
  bool map_buffers = true;
  // Live: OpenAL's output device by name (as ALC_ALL_DEVICES_SPECIFIER lists them); "" is the
  // default device.
  std::string device;
  // The HRTF data set for both HRTF algorithms: a .sofa or an .mhr, converted for the HRTF
  // device's rate through the cache (hrtf_cache.h); "" is the shipped set. A file that
  // cannot be used makes the constructor throw Error: never a quiet fallback.
  std::string hrtf_file;
  // Stream: the DirectSound object the mix plays on (the renderer keeps a reference to it
  // while it runs); the layout is stereo and the mix runs at sample_rate.
  ds::IDirectSound* stream_to = nullptr;
};

// Live: where the mix is made and what is converted on the way to the device.
struct LiveRates {
  std::string device;        // the device's name as OpenAL gives it
  unsigned device_rate = 0;  // what the device runs at
  unsigned mix_rate = 0;     // what the renderer mixes at
  // The mix converted to the device's rate by libsoxr (flat to 0.9 of the lower Nyquist
  // frequency, images and aliases below -128 dB); false: sent as mixed.
  bool converted = false;
};

// The rate an output device runs at when opened as the renderer opens it (0: it cannot be
// opened). "" is the default device.
unsigned output_device_rate(const std::string& device);

class Error : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Number of interleaved channels of a layout; channel order is OpenAL's (FL FR [FC LFE]
// [BL BR] [SL SR]; quad is FL FR BL BR).
int channel_count(Layout layout);
// The layout a speaker configuration word selects.
Layout layout_for_speaker_config(DWORD config);

namespace detail {
class Core;
}

class Renderer {
 public:
  // Throws Error when OpenAL cannot provide what was asked (bad rate, no live device).
  explicit Renderer(const Options& options = {});
  ~Renderer();
  Renderer(const Renderer&) = delete;
  Renderer& operator=(const Renderer&) = delete;

  // Both objects are owned by the Renderer; no reference is added for the caller.
  ds::IDirectSound* direct_sound();
  // Answers QueryInterface for IID_IDirectSound3DListener.
  ds::IDirectSoundBuffer* primary();

  // The layout of the output (offline: the one the first render fixed, or that it would fix).
  Layout layout() const;
  int channels() const;
  unsigned sample_rate() const;
  Mode mode() const;
  // Whether HRTF buffers of both algorithms really get HRTF (false only when OpenAL cannot
  // do HRTF or a set is missing). Asking opens the HRTF devices, as the first HRTF buffers
  // would.
  bool hrtf_available() const;
  // Whether Lock hands out mapped AL memory (Options::map_buffers and the extension).
  bool maps_buffers() const;
  // The data set an algorithm's buffers are rendered with ("kvrdx7-light-48000"), or empty
  // when they pan. Asking opens that HRTF device.
  std::string hrtf_data_set(const ds::GUID& algorithm) const;
  // How many OpenAL devices the latest render block mixed (idle ones are left out).
  int devices_mixed() const;
  // Live only (empty offline): the device's rate and the mix's.
  LiveRates live_rates() const;
  // Stream only: how far ahead of the stream buffer's write cursor the mix is kept (ms).
  unsigned stream_lead_ms() const;
  // The rate the HRTF devices mix at (the one of 44100 and 48000 Hz nearest the output's);
  // their mix is converted to the output rate (libsoxr) when that differs.
  unsigned hrtf_rate() const;

  // Offline only (throws std::logic_error live): mixes the next `frames` frames into
  // `out`, frames x channels() interleaved samples. Floats are nominally within [-1, 1];
  // 16-bit output is clamped.
  void render(float* out, std::size_t frames);
  void render(std::int16_t* out, std::size_t frames);

 private:
  std::shared_ptr<detail::Core> core_;
};

// Where the renderer finds its HRTF data sets: the folder `hrtf` beside the program or
// library that holds the renderer, or else `kvr32/hrtf` below it (an installed
// libkvr32_openal.so); on Windows `hrtf` beside kvrdx7_render.dll. Empty if that cannot be
// told.
std::string hrtf_data_folder();

// Adaptors for the host stand-in's output hooks; `user` is a Renderer*. open_output hands
// out one new reference to each object (0 on success); close_output gives them back.
int open_output(void* user, ds::IDirectSound** direct_sound, ds::IDirectSoundBuffer** primary);
void close_output(void* user, ds::IDirectSound* direct_sound, ds::IDirectSoundBuffer* primary);

}  // namespace aldsound
