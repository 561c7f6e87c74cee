// The module's interface as an application sees it through the host's broker: the handle
// types, the sample descriptor, the end-of-sample callback, and every entry of a provider's two
// tables with what it does. The module checks its own entries against these types.
//
// Each provider (Pan and Volume, Light HRTF, Full HRTF) registers its own two tables; an
// application finds an entry by its name in them (host/k3d_client.h resolves them all).
// Entries use the K3D_STDCALL convention (stdcall on 32-bit Windows) and may be called from
// any application thread. While a provider is active, the host's timer thread runs its
// streaming service every 50 ms, which feeds the playing samples and calls their end-of-sample
// callbacks, and its position update every 100 ms (K3D_3D_auto_update_position).
//
// Units: positions in distance units (metres at distance factor 1) on DirectSound's
// left-handed axes, +x right, +y up, +z ahead; velocities in distance units per millisecond;
// angles in degrees; times in milliseconds; offsets and lengths in bytes. A volume is a linear
// gain sent as 33.3 x log10(gain) dB: 1 and above is 0 dB, 0.5 is -10 dB, 0.1 is -33.3 dB,
// 0.001 and below (negative gains too) is -100 dB, silence.
//
// Failures: K3D_startup and K3D_shutdown keep their refusals in the provider's own text
// (K3D_error); every other entry that fails sets the host's error text (khost_last_error) and
// returns 0, null or the code it documents.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/types.h"

// Handles are checked by every entry: one it does not take (another provider's sample or
// listener where a provider's own is needed, a listener where a sample is needed, or any
// other pointer) is ignored exactly as a null handle is.
using H3DSAMPLE = void*;  // address of a sample slot
using H3DOBJECT = void*;  // a sample handle, the listener handle, or null
using K3D_EOS_CALLBACK = void(K3D_STDCALL*)(U32 user);

inline constexpr char K3D_AUDIO_TABLE[] = "KVR 3D audio services";
inline constexpr char K3D_SAMPLE_TABLE[] = "KVR 3D sample services";

// Provider attribute tokens (PROVIDER_query_attribute), the provider preference token
// (K3D_set_provider_preference) and the sample attribute token (K3D_3D_sample_query_attribute).
enum : S32 {
  K3D_ATTR_NAME = -100,           // const char*, the provider's name
  K3D_ATTR_VERSION = -101,        // 0x102
  K3D_ATTR_MAX_SAMPLES = 0,       // 64 or 32 once the provider has been activated; 0 before
  K3D_ATTR_MUTE_AT_MAX = 1,       // the preference below
  K3D_PREF_MUTE_AT_MAX = 1,       // a U32: non-zero (the default) silences a sample beyond its
                                  // maximum distance, 0 holds it at the level there; voices
                                  // made after the change follow it
  K3D_SAMPLE_ATTR_DS_BUFFER = 2,  // the sample's IDirectSound3DBuffer
};

// Result codes of K3D_startup, K3D_shutdown and K3D_activate (each with its text: see the
// entries).
enum : S32 {
  K3D_RESULT_OK = 0,
  K3D_RESULT_ALREADY = 2,         // already started, or already active
  K3D_RESULT_NO_DIRECTSOUND = 4,  // the host has no DirectSound output, or it gives no listener
  K3D_RESULT_REFUSED = 8,         // not started, not active, or the 3D algorithm is refused
};
// What the preference entries always return.
inline constexpr S32 K3D_PREFERENCE_RESULT = -1;

// Speaker types of K3D_set_3D_speaker_type and K3D_3D_speaker_type; any other DirectSound
// configuration c is the type c + K3D_SPEAKER_OTHER_OFFSET.
enum : S32 {
  K3D_SPEAKER_STEREO = 0,
  K3D_SPEAKER_HEADPHONES = 1,
  K3D_SPEAKER_SURROUND = 2,
  K3D_SPEAKER_QUAD = 3,
  K3D_SPEAKER_5_1 = 4,
  K3D_SPEAKER_7_1 = 5,
  K3D_SPEAKER_LAYOUTS = 6,  // how many named layouts there are
  K3D_SPEAKER_OTHER_OFFSET = 128,
};

// What a slot and a new voice start with (K3D_allocate_3D_sample_handle).
inline constexpr U32 K3D_DEFAULT_PLAYBACK_RATE = 22050;  // Hz
inline constexpr float K3D_DEFAULT_MAX_DISTANCE = 200.0f;
inline constexpr float K3D_DEFAULT_MIN_DISTANCE = 1.0f;
inline constexpr float K3D_DEFAULT_CONE_ANGLE = 360.0f;
// As a linear gain it is above 1, so the cone's outside is not attenuated.
inline constexpr float K3D_DEFAULT_CONE_OUTER_VOLUME = 127.0f;
// How much of a sample's data its voice holds ahead of what is heard, in bytes.
inline constexpr U32 K3D_VOICE_BYTES = 32768;

// Sample status words (K3D_3D_sample_status). EOS_SIGNALLED is only ever added to
// SAMPLE_PLAYING: the end-of-sample callback has been called and the sample plays out its
// last data, still counted as playing by the entries that look at the low byte alone.
enum : U32 {
  SAMPLE_FREE = 1,  // not allocated
  SAMPLE_DONE = 2,  // allocated, not playing: new, ended, or played to its end
  SAMPLE_PLAYING = 4,
  SAMPLE_STOPPED = 8,  // stopped by K3D_stop_3D_sample, resumable where it was
  EOS_SIGNALLED = 0x100,
  SAMPLE_STATE_MASK = 0xFF,  // the low byte: the state without EOS_SIGNALLED
};
// A SAMPLE_FREE slot is left alone by every sample entry but K3D_set_3D_EOS and the 3D object
// entries (position, velocity, orientation); its getters read 0, its status SAMPLE_FREE.

// What K3D_set_3D_sample_data reads: the first six 32-bit fields (on 32-bit Windows), during
// the call only. The PCM data itself is not copied: it must stay in place, unchanged, for as
// long as the sample may play it: until it is given other data or released, or its provider
// is deactivated.
struct K3DSampleInfo {
  S32 format;  // 1 = linear PCM
  const void* data;
  U32 length;    // bytes
  U32 rate;      // Hz, 100..100000 (what a DirectSound buffer plays)
  S32 bits;      // 8 (unsigned samples) or 16 (signed, little-endian)
  S32 channels;  // 1
};
#if defined(__i386__) || defined(_M_IX86)
static_assert(offsetof(K3DSampleInfo, channels) == 20);
#endif

// Shapes shared by several entries.
using K3D_sample_fn = void(K3D_STDCALL*)(H3DSAMPLE sample);

// Entry types of "KVR 3D audio services": each entry's type is its name with _fn.

// A provider attribute by its token (K3D_ATTR_*); 0 for any other token.
using PROVIDER_query_attribute_fn = std::intptr_t(K3D_STDCALL*)(S32 token);

// Counts a start: K3D_RESULT_OK the first time (and the first time after the count is back
// at 0), K3D_RESULT_ALREADY and "Already started" (K3D_error) otherwise; the count goes up
// either way. Independent of activation.
using K3D_startup_fn = S32(K3D_STDCALL*)();

// The provider's own text of its last startup or shutdown refusal, or null; not the host's
// error text.
using K3D_error_fn = const char*(K3D_STDCALL*)();

// Counts a start down: K3D_RESULT_OK, or K3D_RESULT_REFUSED and "Not initialized"
// (K3D_error) when there is none. Deactivates nothing.
using K3D_shutdown_fn = S32(K3D_STDCALL*)();

// Sets a provider preference from the U32 that value points to (K3D_PREF_MUTE_AT_MAX is
// the only one); always returns K3D_PREFERENCE_RESULT.
using K3D_set_provider_preference_fn = S32(K3D_STDCALL*)(S32 token, const void* value);

// Non-zero connects the provider to the host's DirectSound output and starts its timers; 0
// stops them, stops every sample and frees the provider's DirectSound objects: every slot is
// free again. K3D_RESULT_OK on success; K3D_RESULT_ALREADY when already active,
// K3D_RESULT_NO_DIRECTSOUND when the host has no DirectSound (or it gives no 3D listener),
// K3D_RESULT_REFUSED when DirectSound will not render with this provider's 3D algorithm or
// when deactivating a provider that is not active, each with the host's error text.
// Threads calling it on one provider take turns: a second caller waits for the first and
// then finds the provider as the first left it. Only from inside the provider's own
// end-of-sample callback, which a deactivation on another thread waits for, is such a call
// refused (K3D_RESULT_ALREADY or K3D_RESULT_REFUSED) instead of waiting.
using K3D_activate_fn = S32(K3D_STDCALL*)(S32 enable);

// A free sample slot, lowest first, reading SAMPLE_DONE, volume 1.0, rate 22050 Hz, offset
// and length 0, loop count 1, no callback; null when every slot is taken or no voice could be
// made for it (host error text). A slot used before keeps its voice and the 3D settings it had
// (position, orientation, velocity, distances, cone, obstruction, occlusion, exclusion); a
// new voice starts at front (0, 0, 1), top (0, 1, 0), no velocity, distances 200 and 1, a
// cone of 360 degrees and no attenuation.
using K3D_allocate_3D_sample_handle_fn = H3DSAMPLE(K3D_STDCALL*)();

// Stops the sample and frees its slot for the next allocation; the handle then reads
// SAMPLE_FREE.
using K3D_release_3D_sample_handle_fn = K3D_sample_fn;

// Plays the sample's data from its beginning, also when it is playing; nothing without data.
// The loop count is not restored: a looping sample played through starts with what is left.
using K3D_start_3D_sample_fn = K3D_sample_fn;

// Stops a sample that is exactly SAMPLE_PLAYING (not one whose callback has been called):
// SAMPLE_STOPPED, its offset kept for K3D_resume_3D_sample.
using K3D_stop_3D_sample_fn = K3D_sample_fn;

// Plays on from the offset: for SAMPLE_DONE, SAMPLE_STOPPED and a sample whose callback has
// been called; nothing for one exactly SAMPLE_PLAYING or without data. What was copied ahead
// but not yet heard when it stopped is not played again.
using K3D_resume_3D_sample_fn = K3D_sample_fn;

// Stops the sample: SAMPLE_DONE, its voice rewound; the offset stays where it was.
using K3D_end_3D_sample_fn = K3D_sample_fn;

// Gives the sample new PCM data (see K3DSampleInfo for what is read and who owns it): 1, or 0
// with the host's error text when the descriptor is refused or no voice can be made (the
// sample then keeps the data, without a voice). The sample becomes SAMPLE_DONE with offset 0,
// loop count 1, the whole data as its loop block, volume 1.0, auto-update off and no
// callback; a playing voice is no longer fed, and plays on until the sample is started,
// resumed, ended or released. Data of another sample width gets a new voice, with the 3D
// defaults of K3D_allocate_3D_sample_handle; data of the same width keeps the voice, its 3D
// settings and the volume last sent to it, and plays at the new rate.
using K3D_set_3D_sample_data_fn = S32(K3D_STDCALL*)(H3DSAMPLE sample, const K3DSampleInfo* info);

// The sample's volume, a linear gain (the dB curve at the top of this file), multiplied by
// (1 - obstruction) x (1 - occlusion) x (1 - exclusion) on its way to DirectSound.
using K3D_set_3D_sample_volume_fn = void(K3D_STDCALL*)(H3DSAMPLE sample, float volume);

// The rate the voice plays at, in Hz, 100 to 100000 as for the data. A rate outside that, or
// one DirectSound refuses, is not taken: the sample plays on at its rate, which the rate
// entry keeps returning, and the host's error text says why.
using K3D_set_3D_sample_playback_rate_fn = void(K3D_STDCALL*)(H3DSAMPLE sample, S32 rate);

// The byte offset the data continues from at the next refill; what the voice holds already
// (up to 32768 bytes) plays first.
using K3D_set_3D_sample_offset_fn = void(K3D_STDCALL*)(H3DSAMPLE sample, S32 offset);

// How many passes to play, the current one included: 1 plays the data once, n > 1 plays the
// loop block (the whole data without one) n times, 0 repeats it until the sample is stopped.
// Counted down while the sample plays.
using K3D_set_3D_sample_loop_count_fn = void(K3D_STDCALL*)(H3DSAMPLE sample, S32 count);

// The byte offsets from which (moved to the nearest whole sample) and up to which the data
// loops; end -1 is the end of the data. The data before the block plays once, the block as
// many times as the loop count says, the data after it once.
using K3D_set_3D_sample_loop_block_fn = void(K3D_STDCALL*)(H3DSAMPLE sample, S32 start, S32 end);

// The status word; a playing sample whose data has all been copied and whose estimated end
// time has passed reads SAMPLE_DONE already. 0 for a null handle.
using K3D_3D_sample_status_fn = U32(K3D_STDCALL*)(H3DSAMPLE sample);

// The volume as set (0.0 for a free slot).
using K3D_3D_sample_volume_fn = float(K3D_STDCALL*)(H3DSAMPLE sample);

// The rate in Hz as set or given with the data (0 for a free slot).
using K3D_3D_sample_playback_rate_fn = S32(K3D_STDCALL*)(H3DSAMPLE sample);

// How far the data has been copied into the voice, in bytes: up to 32768 ahead of what is
// heard (0 for a free slot).
using K3D_3D_sample_offset_fn = S32(K3D_STDCALL*)(H3DSAMPLE sample);

// The data's length in bytes (0 for a free slot).
using K3D_3D_sample_length_fn = S32(K3D_STDCALL*)(H3DSAMPLE sample);

// The passes still to play, the current one included; 0 for one looping forever (and for a
// free slot).
using K3D_3D_sample_loop_count_fn = S32(K3D_STDCALL*)(H3DSAMPLE sample);

// The distances in distance units (maximum first) between which DirectSound attenuates the
// sample: full level up to the minimum, then min / (min + rolloff x (d - min)), and beyond
// the maximum silence or the level there ("Mute at maximum").
using K3D_set_3D_sample_distances_fn = void(K3D_STDCALL*)(H3DSAMPLE sample, float max_distance,
                                                          float min_distance);

// The distances as set, maximum first; each non-null pointer is written (nothing for a free
// slot).
using K3D_3D_sample_distances_fn = void(K3D_STDCALL*)(H3DSAMPLE sample, float* max_distance,
                                                      float* min_distance);

// How many samples are exactly SAMPLE_PLAYING (not stopped, nor played to their end).
using K3D_active_3D_sample_count_fn = S32(K3D_STDCALL*)();

// The provider's listener as a 3D object handle; it stays valid while the module is loaded.
using K3D_3D_open_listener_fn = H3DOBJECT(K3D_STDCALL*)();

// Does nothing: the listener handle stays usable.
using K3D_3D_close_listener_fn = void(K3D_STDCALL*)(H3DOBJECT object);

// Always null: there are no 3D objects besides the listener and the samples.
using K3D_3D_open_object_fn = H3DOBJECT(K3D_STDCALL*)();

// Does nothing (the same function as K3D_3D_close_listener).
using K3D_3D_close_object_fn = void(K3D_STDCALL*)(H3DOBJECT object);

// Places the listener or a sample, in distance units; kept by the module and sent at once.
// A voice a sample gets later keeps its own place until the next call.
using K3D_set_3D_position_fn = void(K3D_STDCALL*)(H3DOBJECT object, float x, float y, float z);

// The velocity as direction x magnitude, in distance units per millisecond (the direction
// is not normalised); the same as K3D_set_3D_velocity_vector with the products.
using K3D_set_3D_velocity_fn = void(K3D_STDCALL*)(H3DOBJECT object, float dx, float dy, float dz,
                                                  float magnitude);

// The velocity in distance units per millisecond, for Doppler and for the position updates;
// read back as given, sent to DirectSound per second.
using K3D_set_3D_velocity_vector_fn = void(K3D_STDCALL*)(H3DOBJECT object, float x, float y,
                                                         float z);

// The front and top vectors (not normalised). The listener faces front; a sample's cone
// points along its front, and its top vector is only kept.
using K3D_set_3D_orientation_fn = void(K3D_STDCALL*)(H3DOBJECT object, float fx, float fy, float fz,
                                                     float tx, float ty, float tz);

// The position as kept; each non-null pointer is written (none for a handle that addresses
// nothing).
using K3D_3D_position_fn = void(K3D_STDCALL*)(H3DOBJECT object, float* x, float* y, float* z);

// The velocity as given, per millisecond; each non-null pointer is written.
using K3D_3D_velocity_fn = void(K3D_STDCALL*)(H3DOBJECT object, float* x, float* y, float* z);

// The front and top vectors as given; each non-null pointer is written.
using K3D_3D_orientation_fn = void(K3D_STDCALL*)(H3DOBJECT object, float* fx, float* fy, float* fz,
                                                 float* tx, float* ty, float* tz);

// Moves the object by its velocity x elapsed_ms (milliseconds) and sends the new position;
// nothing when no velocity component reaches 0.0001 in size.
using K3D_3D_update_position_fn = void(K3D_STDCALL*)(H3DOBJECT object, float elapsed_ms);

// Non-zero lets the provider's timer move the object by 100 ms of its velocity every
// 100 ms: the listener always, a sample while it is SAMPLE_PLAYING or SAMPLE_STOPPED (not once
// its callback has been called). New data and allocation turn it off for a sample.
using K3D_3D_auto_update_position_fn = void(K3D_STDCALL*)(H3DOBJECT object, S32 enable);

// Entry types of "KVR 3D sample services".

// Sets the sample's end-of-sample callback (null turns it off) and the value it is called
// with; returns the callback set before. It is called once per play-through on the host's
// timer thread, with no lock of the module's held (so it may call any sample entry), when the
// data has all been copied and its estimated end time has passed, or at the latest when the
// sample is marked done; the status then carries EOS_SIGNALLED until it is done. New data and
// allocation clear it.
using K3D_set_3D_EOS_fn = K3D_EOS_CALLBACK(K3D_STDCALL*)(U32 client, H3DSAMPLE sample,
                                                         K3D_EOS_CALLBACK callback);

// A sample attribute by its token: for K3D_SAMPLE_ATTR_DS_BUFFER the sample's
// IDirectSound3DBuffer, with no reference added: not to be released, and valid only while the
// sample keeps that voice. 0 for any other token, a free slot or a sample without a voice.
using K3D_3D_sample_query_attribute_fn = std::intptr_t(K3D_STDCALL*)(H3DSAMPLE sample, S32 token);

// There are no sample preferences: changes nothing and returns K3D_PREFERENCE_RESULT.
using K3D_3D_set_sample_preference_fn = S32(K3D_STDCALL*)(H3DSAMPLE sample, S32 token,
                                                          const void* value);

// The output's speaker layout (K3D_SPEAKER_*: 0 stereo, 1 headphones, 2 surround, 3 quad,
// 4 5.1, 5 7.1); any other value v sets the DirectSound speaker configuration v - 128. Nothing while the provider
// has no DirectSound object (before its first activation).
using K3D_set_3D_speaker_type_fn = void(K3D_STDCALL*)(S32 type);

// The speaker layout as K3D_set_3D_speaker_type numbers it, any other DirectSound
// configuration as that configuration + 128; 0 (stereo) without a DirectSound object or when
// DirectSound cannot tell.
using K3D_3D_speaker_type_fn = S32(K3D_STDCALL*)();

// Obstruction, occlusion and exclusion: fractions of the volume taken away, each multiplying
// the gain by (1 - value), with no filter of their own. The getters read them as set (0.0 for
// a free slot).
using K3D_set_3D_sample_obstruction_fn = void(K3D_STDCALL*)(H3DSAMPLE sample, float value);
using K3D_3D_sample_obstruction_fn = float(K3D_STDCALL*)(H3DSAMPLE sample);
using K3D_set_3D_sample_occlusion_fn = void(K3D_STDCALL*)(H3DSAMPLE sample, float value);
using K3D_3D_sample_occlusion_fn = float(K3D_STDCALL*)(H3DSAMPLE sample);
using K3D_set_3D_sample_exclusion_fn = void(K3D_STDCALL*)(H3DSAMPLE sample, float value);
using K3D_3D_sample_exclusion_fn = float(K3D_STDCALL*)(H3DSAMPLE sample);

// The sample's sound cone along its front vector: full level inside the inner angle, the
// outer volume (a linear gain, the dB curve above) beyond the outer one, angles in degrees
// rounded to whole ones. A new voice has 360, 360 and 127 (no attenuation).
using K3D_set_3D_sample_cone_fn = void(K3D_STDCALL*)(H3DSAMPLE sample, float inner, float outer,
                                                     float outer_volume);

// The cone as set; each non-null pointer is written (nothing for a free slot).
using K3D_3D_sample_cone_fn = void(K3D_STDCALL*)(H3DSAMPLE sample, float* inner, float* outer,
                                                 float* outer_volume);

// The listener's rolloff, Doppler and distance factors (distance factor: metres per distance
// unit; sound travels 343.3 m/s). DirectSound keeps them, not the module: the setters do
// nothing while the provider is inactive, and the getters read them from DirectSound (1.0
// while inactive).
using K3D_set_3D_rolloff_factor_fn = void(K3D_STDCALL*)(float factor);
using K3D_3D_rolloff_factor_fn = float(K3D_STDCALL*)();
using K3D_set_3D_doppler_factor_fn = void(K3D_STDCALL*)(float factor);
using K3D_3D_doppler_factor_fn = float(K3D_STDCALL*)();
using K3D_set_3D_distance_factor_fn = void(K3D_STDCALL*)(float factor);
using K3D_3D_distance_factor_fn = float(K3D_STDCALL*)();

// The two tables, entry by entry in the order they are registered; the module's registration
// and K3DClient are both made from these lists, so an entry cannot be in one and not the
// other. ATTRIBUTE and PREFERENCE rows give the name, the token and the value type;
// FUNCTION rows the entry (its name; its type is the name with _fn) and the K3DClient member
// it is resolved into.
#define K3D_AUDIO_SERVICES(ATTRIBUTE, PREFERENCE, FUNCTION)                  \
  ATTRIBUTE("Name", K3D_ATTR_NAME, VALUE_TEXT)                               \
  ATTRIBUTE("Version", K3D_ATTR_VERSION, VALUE_VERSION)                      \
  ATTRIBUTE("Maximum supported samples", K3D_ATTR_MAX_SAMPLES, VALUE_NUMBER) \
  ATTRIBUTE("Mute at maximum", K3D_ATTR_MUTE_AT_MAX, VALUE_NUMBER)           \
  PREFERENCE("Mute at maximum", K3D_PREF_MUTE_AT_MAX, VALUE_NUMBER)          \
  FUNCTION(PROVIDER_query_attribute, query_attribute)                        \
  FUNCTION(K3D_startup, startup)                                             \
  FUNCTION(K3D_error, error)                                                 \
  FUNCTION(K3D_shutdown, shutdown)                                           \
  FUNCTION(K3D_set_provider_preference, set_provider_preference)             \
  FUNCTION(K3D_activate, activate)                                           \
  FUNCTION(K3D_allocate_3D_sample_handle, allocate)                          \
  FUNCTION(K3D_release_3D_sample_handle, release)                            \
  FUNCTION(K3D_start_3D_sample, start)                                       \
  FUNCTION(K3D_stop_3D_sample, stop)                                         \
  FUNCTION(K3D_resume_3D_sample, resume)                                     \
  FUNCTION(K3D_end_3D_sample, end)                                           \
  FUNCTION(K3D_set_3D_sample_data, set_data)                                 \
  FUNCTION(K3D_set_3D_sample_volume, set_volume)                             \
  FUNCTION(K3D_set_3D_sample_playback_rate, set_playback_rate)               \
  FUNCTION(K3D_set_3D_sample_offset, set_offset)                             \
  FUNCTION(K3D_set_3D_sample_loop_count, set_loop_count)                     \
  FUNCTION(K3D_set_3D_sample_loop_block, set_loop_block)                     \
  FUNCTION(K3D_3D_sample_status, status)                                     \
  FUNCTION(K3D_3D_sample_volume, volume)                                     \
  FUNCTION(K3D_3D_sample_playback_rate, playback_rate)                       \
  FUNCTION(K3D_3D_sample_offset, offset)                                     \
  FUNCTION(K3D_3D_sample_length, length)                                     \
  FUNCTION(K3D_3D_sample_loop_count, loop_count)                             \
  FUNCTION(K3D_set_3D_sample_distances, set_distances)                       \
  FUNCTION(K3D_3D_sample_distances, distances)                               \
  FUNCTION(K3D_active_3D_sample_count, active_count)                         \
  FUNCTION(K3D_3D_open_listener, open_listener)                              \
  FUNCTION(K3D_3D_close_listener, close_listener)                            \
  FUNCTION(K3D_3D_open_object, open_object)                                  \
  FUNCTION(K3D_3D_close_object, close_object)                                \
  FUNCTION(K3D_set_3D_position, set_position)                                \
  FUNCTION(K3D_set_3D_velocity, set_velocity)                                \
  FUNCTION(K3D_set_3D_velocity_vector, set_velocity_vector)                  \
  FUNCTION(K3D_set_3D_orientation, set_orientation)                          \
  FUNCTION(K3D_3D_position, position)                                        \
  FUNCTION(K3D_3D_velocity, velocity)                                        \
  FUNCTION(K3D_3D_orientation, orientation)                                  \
  FUNCTION(K3D_3D_update_position, update_position)                          \
  FUNCTION(K3D_3D_auto_update_position, auto_update_position)

#define K3D_SAMPLE_SERVICES(ATTRIBUTE, PREFERENCE, FUNCTION)                      \
  ATTRIBUTE("DirectSound sample buffer", K3D_SAMPLE_ATTR_DS_BUFFER, VALUE_NUMBER) \
  FUNCTION(K3D_set_3D_EOS, set_eos)                                               \
  FUNCTION(K3D_3D_sample_query_attribute, sample_query_attribute)                 \
  FUNCTION(K3D_3D_set_sample_preference, set_sample_preference)                   \
  FUNCTION(K3D_set_3D_speaker_type, set_speaker_type)                             \
  FUNCTION(K3D_3D_speaker_type, speaker_type)                                     \
  FUNCTION(K3D_set_3D_sample_obstruction, set_obstruction)                        \
  FUNCTION(K3D_3D_sample_obstruction, obstruction)                                \
  FUNCTION(K3D_set_3D_sample_occlusion, set_occlusion)                            \
  FUNCTION(K3D_3D_sample_occlusion, occlusion)                                    \
  FUNCTION(K3D_set_3D_sample_exclusion, set_exclusion)                            \
  FUNCTION(K3D_3D_sample_exclusion, exclusion)                                    \
  FUNCTION(K3D_set_3D_sample_cone, set_cone)                                      \
  FUNCTION(K3D_3D_sample_cone, cone)                                              \
  FUNCTION(K3D_set_3D_rolloff_factor, set_rolloff_factor)                         \
  FUNCTION(K3D_3D_rolloff_factor, rolloff_factor)                                 \
  FUNCTION(K3D_set_3D_doppler_factor, set_doppler_factor)                         \
  FUNCTION(K3D_3D_doppler_factor, doppler_factor)                                 \
  FUNCTION(K3D_set_3D_distance_factor, set_distance_factor)                       \
  FUNCTION(K3D_3D_distance_factor, distance_factor)
