// libFuzzer target: the module's three providers, driven through the tables their PLG_Main
// registers, on the scripted DirectSound and the host's virtual clock, with faults injected
// between the calls.
//
// Input encoding. The input is read front to back as a list of operations; a read past its
// end gives zeros, so every input decodes. An operation is one opcode byte (modulo the
// number of operations, see Op) and its arguments, read as:
//   u8, u16, u32   little-endian unsigned
//   prov    u8 % 3: the provider the operation works on
//   slot    u8 v. Below 192: v % (capacity + 1), that slot of the provider, or null for the
//           value capacity; a provider never activated in this input has no handles yet:
//           always null. From 192 a handle the application got wrong: (v - 192) % 8 picks
//           a slot of the next or of the one after (index (v - 192) / 8), this provider's
//           listener, the next provider's listener, a pointer 4 bytes into one of this
//           provider's slots, the first address past its usable slots, a record of kind 2,
//           or a zeroed record the size of a slot.
//   obj     u8 % 4: 0 a slot (followed by a slot byte, so wrong handles too), 1 the
//           listener, 2 null, 3 a record whose kind is 2.
//   int     u8 tag: below 12 it picks 0, 1, -1, INT_MIN, INT_MAX, 16384, 32768, or, from the
//           slot's data length L, L, L - 1, L + 1, L / 2, L + 32768; otherwise a raw u32.
//   flt     u8 tag: below 16 it picks NaN, inf, -inf, 0, -0, 1, 0.5, 1e30, -1, 127, the
//           largest float and its negative, 1e38, -1e38, the smallest denormal, 3e38;
//           otherwise the bits of a raw u32.
//   desc    a sample descriptor: u8 shape (bit 0 null descriptor, bit 1 null data, bit 2 a
//           length below the data's size), u8 format (below 224: 1, else the byte - 224),
//           u16 data size (% 40001), u8 rate (below 200 from a table, else a raw u32), u8 bits
//           (below 128: 16, below 224: 8, else from a table of bad widths), u8 channels
//           (below 240: 1, else the byte - 240), and with shape bit 2 a u16 length. The data
//           is a buffer of exactly that size that lives until the end of the input.
//   buf     u8 % (buffers made so far + 1): 0 any buffer, else that buffer's id
// OUTPUT's bits 4 and 5 have the host close its output (the DirectSound object goes with it)
// and open it again, as the host may do while a provider is inactive.
// Opcodes and their arguments are those of Op below. The end-of-sample callback's client
// value names the provider, the slot and one of the actions of EosAction, which the callback
// then performs through the tables from the timer thread.
//
// Checks. After every operation each status word of an activated provider is 1, 2, 4, 8 or
// 0x104, each busy counter 0, each slot's voice a record its provider still lists, the
// host's outstanding blocks exactly those records, and no wrong handle's record written. After the input every provider is
// deactivated and the module unloaded; then no interface may be held or released twice, no
// call may have gone through a released interface, no timer may be left and no host memory
// block be out. A violation aborts, which libFuzzer reports as a crash.
//
// With K3D_FUZZ_WATCH=1 each input runs with the log at trace level and the trace on, both
// into files of this process's own in TMPDIR (made anew at each load), so that the wrapped
// entries, their warnings and the trace's writer meet the same inputs.
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "dsound/scripted/scripted_ds.h"
#include "host/k3d_client.h"
#include "host/k3dhost.h"
#include "provider/provider_state.h"
#include "sample/voice.h"

extern "C" U32 K3D_STDCALL PLG_Main(U32 provider, U32 up);

namespace {

enum Op : std::uint8_t {
  ACTIVATE,        // prov
  DEACTIVATE,      // prov
  ALLOCATE,        // prov
  RELEASE,         // prov slot
  SET_DATA,        // prov slot desc
  START,           // prov slot
  STOP,            // prov slot
  RESUME,          // prov slot
  END,             // prov slot
  SET_VOLUME,      // prov slot flt
  SET_RATE,        // prov slot int
  SET_OFFSET,      // prov slot int
  SET_LOOP_COUNT,  // prov slot int
  SET_LOOP_BLOCK,  // prov slot int int
  QUERY,           // prov u8 (which getter) slot / obj / int
  DISTANCES,       // prov slot flt flt
  POSITION,        // prov u8 (which setter) obj flt...
  UPDATE,          // prov u8 obj flt|int
  ACOUSTICS,       // prov u8 slot flt...
  FACTORS,         // prov u8 flt|int
  SET_EOS,         // prov slot u8 (EosAction, 0 = no callback)
  MISC,            // prov u8 ...: startup, shutdown, preferences, objects
  ADVANCE,         // u8: (v + 1) * 10 ms of virtual time
  INJECT,          // u8 method, u8 result, u8 times, buf
  LOSE,            // buf
  FREEZE,          // buf (toggles)
  SCRIPT,          // buf u8 (n % 57), n x (u16 play, u16 write)
  CURSORS,         // buf u8 (bit 0: back to automatic), u16 play, u16 write
  FAIL_ALLOC,      // u8: the nth allocation from now fails
  CLEAR_FAULTS,    //
  OUTPUT,          // u8: bit 0 output without DirectSound, bit 1 waveOut preferred,
                   //     bit 2 DirectSound not preferred, bit 3 lock preference off
  OP_COUNT
};

enum EosAction : std::uint8_t {
  EOS_NOTHING = 1,
  EOS_START,
  EOS_RELEASE,
  EOS_END,
  EOS_STOP,
  EOS_RESUME,
  EOS_NEW_DATA,    // 8-bit data in place of 16-bit, or the other way
  EOS_DEACTIVATE,  // the provider, from its own timer
  EOS_REACTIVATE,
  EOS_ACTION_COUNT
};

constexpr int MAX_OPS = 128;
constexpr std::uint32_t MAX_VIRTUAL_MS = 15000;

struct Totals {
  std::uint64_t inputs = 0;
  std::uint64_t calls = 0;
  std::uint64_t faults = 0;
  std::uint64_t virtual_ms = 0;
};
Totals totals;

void print_totals() {
  std::fprintf(stderr,
               "k3d_fuzz totals: %llu inputs, %llu table calls, %llu faults injected, "
               "%llu ms of virtual time\n",
               static_cast<unsigned long long>(totals.inputs),
               static_cast<unsigned long long>(totals.calls),
               static_cast<unsigned long long>(totals.faults),
               static_cast<unsigned long long>(totals.virtual_ms));
}

[[noreturn]] void violation(const std::string& what) {
  std::fprintf(stderr, "k3d_fuzz invariant violated: %s\n", what.c_str());
  std::abort();
}

// Reads the input; past its end everything is 0.
struct Reader {
  const std::uint8_t* p;
  std::size_t n;
  std::size_t at = 0;
  bool done() const { return at >= n; }
  std::uint8_t u8() { return at < n ? p[at++] : 0; }
  std::uint16_t u16() { return static_cast<std::uint16_t>(u8() | u8() << 8); }
  std::uint32_t u32() { return static_cast<std::uint32_t>(u16()) | std::uint32_t{u16()} << 16; }
};

// A record that is neither a sample nor a listener.
struct OtherObject {
  U32 kind = 2;
  U32 rest[15] = {};
};

// A record that looks like a slot of kind 0 with status 0, but is in no slot table.
struct FakeSlot {
  alignas(Sample3D) std::uint8_t bytes[sizeof(Sample3D)] = {};
};

// 16-bit and 8-bit data for the callbacks to switch between.
std::uint8_t eos_data[4096];

struct Harness {
  std::unique_ptr<scripted::System> sys;
  HPROVIDER module_handle = 0;
  K3DClient client[PROVIDER_COUNT];
  bool activated_once[PROVIDER_COUNT] = {};
  std::vector<std::unique_ptr<std::uint8_t[]>> data;  // lives until the module is unloaded
  K3DSampleInfo info{};
  OtherObject other;
  FakeSlot fake_slot;
  std::uint32_t virtual_ms = 0;
  bool output_available = true;
};
Harness* H = nullptr;

void count_call() { ++totals.calls; }

// A handle of the wrong kind, from the application's mistakes: the entries must ignore it
// (or, for a shared entry given another provider's slot, work on that slot).
H3DSAMPLE wrong_handle(int prov, int k) {
  ProviderState& p = providers[prov];
  const int index = k / 8;
  switch (k % 8) {
    case 0: return &providers[(prov + 1) % PROVIDER_COUNT].slots[index];
    case 1: return &providers[(prov + 2) % PROVIDER_COUNT].slots[index];
    case 2: return &p.listener_object;
    case 3: return &providers[(prov + 1) % PROVIDER_COUNT].listener_object;
    case 4: return reinterpret_cast<std::uint8_t*>(&p.slots[index]) + 4;
    case 5:
      return reinterpret_cast<std::uint8_t*>(p.slots) + sizeof(Sample3D) * p.variant->capacity;
    case 6: return &H->other;
    default: return H->fake_slot.bytes;
  }
}

H3DSAMPLE slot_handle(int prov, std::uint8_t v) {
  if (v >= 192) return wrong_handle(prov, v - 192);
  if (!H->activated_once[prov]) return nullptr;
  ProviderState& p = providers[prov];
  const int capacity = p.variant->capacity;
  const int k = v % (capacity + 1);
  return k == capacity ? nullptr : &p.slots[k];
}

// The harness itself reads only through handles that are slots of a table.
const Sample3D* real_slot(H3DSAMPLE s) {
  for (const ProviderState& p : providers) {
    for (const Sample3D& slot : p.slots) {
      if (s == &slot) return &slot;
    }
  }
  return nullptr;
}

U32 length_of(H3DSAMPLE s) { return real_slot(s) ? rd(real_slot(s)->length) : 0; }

S32 read_int(Reader& r, U32 length) {
  const std::uint8_t tag = r.u8();
  switch (tag) {
    case 0: return 0;
    case 1: return 1;
    case 2: return -1;
    case 3: return std::numeric_limits<S32>::min();
    case 4: return std::numeric_limits<S32>::max();
    case 5: return 16384;
    case 6: return 32768;
    case 7: return static_cast<S32>(length);
    case 8: return static_cast<S32>(length - 1);
    case 9: return static_cast<S32>(length + 1);
    case 10: return static_cast<S32>(length / 2);
    case 11: return static_cast<S32>(length + 32768);
    default: return static_cast<S32>(r.u32());
  }
}

float read_float(Reader& r) {
  static const float picks[] = {std::numeric_limits<float>::quiet_NaN(),
                                std::numeric_limits<float>::infinity(),
                                -std::numeric_limits<float>::infinity(),
                                0.0f,
                                -0.0f,
                                1.0f,
                                0.5f,
                                1e30f,
                                -1.0f,
                                127.0f,
                                std::numeric_limits<float>::max(),
                                -std::numeric_limits<float>::max(),
                                1e38f,
                                -1e38f,
                                std::numeric_limits<float>::denorm_min(),
                                3e38f};
  const std::uint8_t tag = r.u8();
  if (tag < 16) return picks[tag];
  const std::uint32_t bits = r.u32();
  float f;
  std::memcpy(&f, &bits, sizeof f);
  return f;
}

H3DOBJECT read_object(Reader& r, int prov) {
  switch (r.u8() % 4) {
    case 0: return slot_handle(prov, r.u8());
    case 1: count_call(); return H->client[prov].open_listener();
    case 2: return nullptr;
    default: return &H->other;
  }
}

const K3DSampleInfo* read_descriptor(Reader& r) {
  static const U32 rates[] = {22050, 11025, 44100, 8000, 0, 1, 0xFFFFFFFFu, 96000, 100, 200000};
  static const S32 bad_bits[] = {0, 4, 12, 24, -16, 32, 7, 9, -8, 1};
  const std::uint8_t shape = r.u8();
  const std::uint8_t format = r.u8();
  const U32 size = r.u16() % 40001u;
  const std::uint8_t rate = r.u8();
  const std::uint8_t bits = r.u8();
  const std::uint8_t channels = r.u8();
  U32 length = size;
  if (shape & 4) length = r.u16() % (size + 1);

  auto block = std::make_unique<std::uint8_t[]>(size);
  for (U32 i = 0; i < size; ++i) block[i] = static_cast<std::uint8_t>(i * 7 + 3);
  K3DSampleInfo& info = H->info;
  info.format = format < 224 ? 1 : format - 224;
  info.data = (shape & 2) ? nullptr : block.get();
  info.length = length;
  info.rate = rate < 200 ? rates[rate % 10] : r.u32();
  info.bits = bits < 128 ? 16 : bits < 224 ? 8 : bad_bits[bits % 10];
  info.channels = channels < 240 ? 1 : channels - 240;
  H->data.push_back(std::move(block));
  return (shape & 1) ? nullptr : &info;
}

int read_buffer_id(Reader& r) { return static_cast<int>(r.u8() % (H->sys->buffer_count() + 1)); }

void K3D_STDCALL on_eos(U32 user) {
  const int prov = static_cast<int>(user & 0xFF) % PROVIDER_COUNT;
  const std::uint8_t slot = static_cast<std::uint8_t>(user >> 8);
  const auto action = static_cast<EosAction>(user >> 16);
  K3DClient& c = H->client[prov];
  H3DSAMPLE s = slot_handle(prov, slot);
  count_call();
  switch (action) {
    case EOS_START: c.start(s); break;
    case EOS_RELEASE: c.release(s); break;
    case EOS_END: c.end(s); break;
    case EOS_STOP: c.stop(s); break;
    case EOS_RESUME: c.resume(s); break;
    case EOS_NEW_DATA: {
      const int bits = real_slot(s) && rd(real_slot(s)->bytes_per_sample) == 2 ? 8 : 16;
      K3DSampleInfo info{1, eos_data, sizeof eos_data, 22050, bits, 1};
      c.set_data(s, &info);
      count_call();
      c.start(s);
      break;
    }
    case EOS_DEACTIVATE: c.activate(0); break;
    case EOS_REACTIVATE:
      c.activate(0);
      count_call();
      if (c.activate(1) == 0) H->activated_once[prov] = true;
      break;
    default: break;
  }
}

void fault(Reader& r, Op op) {
  scripted::System& sys = *H->sys;
  if (op != CLEAR_FAULTS) ++totals.faults;
  switch (op) {
    case INJECT: {
      static const char* const methods[] = {"ds.CreateSoundBuffer",
                                            "buf.QueryInterface",
                                            "primary.QueryInterface",
                                            "buf.Lock",
                                            "buf.Unlock",
                                            "buf.Play",
                                            "buf.Stop",
                                            "buf.SetCurrentPosition",
                                            "buf.GetCurrentPosition",
                                            "buf.Restore",
                                            "buf.SetVolume",
                                            "buf.SetFrequency",
                                            "3d.SetPosition",
                                            "3d.SetConeAngles",
                                            "3d.SetMaxDistance",
                                            "listener.SetPosition",
                                            "listener.CommitDeferredSettings",
                                            "listener.GetRolloffFactor",
                                            "ds.GetSpeakerConfig",
                                            "ds.SetSpeakerConfig"};
      static const HRESULT results[] = {ds::DSERR_BUFFERLOST,   ds::DSERR_GENERIC,
                                        ds::DSERR_OUTOFMEMORY,  ds::E_NOINTERFACE,
                                        ds::DSERR_INVALIDPARAM, ds::DS_NO_VIRTUALIZATION,
                                        ds::DSERR_NODRIVER,     ds::DSERR_UNSUPPORTED};
      const char* method = methods[r.u8() % (sizeof methods / sizeof *methods)];
      const HRESULT result = results[r.u8() % (sizeof results / sizeof *results)];
      const int t = r.u8() % 6;
      const int id = read_buffer_id(r);
      sys.inject(method, result, t == 5 ? scripted::always : t + 1, id);
      break;
    }
    case LOSE:
      if (const int id = read_buffer_id(r)) sys.buffer(id).lose();
      break;
    case FREEZE:
      if (const int id = read_buffer_id(r)) sys.buffer(id).freeze(!sys.buffer(id).frozen());
      break;
    case SCRIPT: {
      const int id = read_buffer_id(r);
      // Enough readings to outlast the cursor reading's repetitions.
      std::vector<scripted::Cursors> readings(r.u8() % 57);
      for (scripted::Cursors& c : readings) c = {r.u16(), r.u16()};
      if (id) sys.buffer(id).script(readings);
      break;
    }
    case CURSORS: {
      const int id = read_buffer_id(r);
      const std::uint8_t how = r.u8();
      const DWORD play = r.u16(), write = r.u16();
      if (!id) break;
      if (how & 1) {
        sys.buffer(id).use_auto();
      } else {
        sys.buffer(id).set_cursors(play, write);
      }
      break;
    }
    case FAIL_ALLOC: khost_fail_allocation(r.u8() % 4 + 1); break;
    case CLEAR_FAULTS:
      sys.clear_injections();
      khost_fail_allocation(0);
      for (scripted::Buffer* b : sys.buffers()) {
        b->freeze(false);
        b->use_auto();
      }
      break;
    case OUTPUT: {
      const std::uint8_t how = r.u8();
      H->output_available = !(how & 1);
      sys.set_output_available(H->output_available);
      khost_set_preference(KSN_PREF_USE_WAVEOUT, (how & 2) ? 1 : 0);
      khost_set_preference(KSN_PREF_USE_DIRECTSOUND, (how & 4) ? 0 : 1);
      khost_set_preference(KSN_PREF_LOCK_PROTECTION, (how & 8) ? 0 : 1);
      if (how & 16) KSN_digital_handle_release(0);
      if (how & 32) KSN_digital_handle_reacquire(0);
      break;
    }
    default: break;
  }
}

void call(Reader& r, Op op) {
  const int prov = r.u8() % PROVIDER_COUNT;
  K3DClient& c = H->client[prov];
  count_call();
  switch (op) {
    case ACTIVATE:
      if (c.activate(1) == 0) H->activated_once[prov] = true;
      break;
    case DEACTIVATE: c.activate(0); break;
    case ALLOCATE: c.allocate(); break;
    case RELEASE: c.release(slot_handle(prov, r.u8())); break;
    case SET_DATA: {
      H3DSAMPLE s = slot_handle(prov, r.u8());
      c.set_data(s, read_descriptor(r));
      break;
    }
    case START: c.start(slot_handle(prov, r.u8())); break;
    case STOP: c.stop(slot_handle(prov, r.u8())); break;
    case RESUME: c.resume(slot_handle(prov, r.u8())); break;
    case END: c.end(slot_handle(prov, r.u8())); break;
    case SET_VOLUME: {
      H3DSAMPLE s = slot_handle(prov, r.u8());
      c.set_volume(s, read_float(r));
      break;
    }
    case SET_RATE: {
      H3DSAMPLE s = slot_handle(prov, r.u8());
      c.set_playback_rate(s, read_int(r, length_of(s)));
      break;
    }
    case SET_OFFSET: {
      H3DSAMPLE s = slot_handle(prov, r.u8());
      c.set_offset(s, read_int(r, length_of(s)));
      break;
    }
    case SET_LOOP_COUNT: {
      H3DSAMPLE s = slot_handle(prov, r.u8());
      c.set_loop_count(s, read_int(r, length_of(s)));
      break;
    }
    case SET_LOOP_BLOCK: {
      H3DSAMPLE s = slot_handle(prov, r.u8());
      const S32 start = read_int(r, length_of(s));
      c.set_loop_block(s, start, read_int(r, length_of(s)));
      break;
    }
    case QUERY: {
      const std::uint8_t which = r.u8();
      float f[6];
      H3DSAMPLE s = slot_handle(prov, r.u8());
      switch (which % 16) {
        case 0: c.status(s); break;
        case 1: c.volume(s); break;
        case 2: c.playback_rate(s); break;
        case 3: c.offset(s); break;
        case 4: c.length(s); break;
        case 5: c.loop_count(s); break;
        case 6: c.active_count(); break;
        case 7: c.distances(s, (which & 16) ? nullptr : &f[0], &f[1]); break;
        case 8: c.cone(s, &f[0], (which & 16) ? nullptr : &f[1], &f[2]); break;
        case 9:
          c.obstruction(s);
          c.occlusion(s);
          c.exclusion(s);
          break;
        case 10: c.sample_query_attribute(s, read_int(r, 0)); break;
        case 11:
          c.error();
          c.query_attribute(read_int(r, 0));
          break;
        case 12: c.speaker_type(); break;
        case 13:
          c.rolloff_factor();
          c.doppler_factor();
          c.distance_factor();
          break;
        case 14: {
          H3DOBJECT o = read_object(r, prov);
          c.position(o, &f[0], &f[1], (which & 16) ? nullptr : &f[2]);
          c.velocity(o, &f[0], &f[1], &f[2]);
          break;
        }
        default: {
          H3DOBJECT o = read_object(r, prov);
          c.orientation(o, &f[0], &f[1], &f[2], &f[3], (which & 16) ? nullptr : &f[4], &f[5]);
          break;
        }
      }
      break;
    }
    case DISTANCES: {
      H3DSAMPLE s = slot_handle(prov, r.u8());
      const float max_d = read_float(r);
      c.set_distances(s, max_d, read_float(r));
      break;
    }
    case POSITION: {
      const std::uint8_t which = r.u8();
      H3DOBJECT o = read_object(r, prov);
      float f[7];
      for (float& x : f) x = read_float(r);
      switch (which % 4) {
        case 0: c.set_position(o, f[0], f[1], f[2]); break;
        case 1: c.set_velocity(o, f[0], f[1], f[2], f[3]); break;
        case 2: c.set_velocity_vector(o, f[0], f[1], f[2]); break;
        default: c.set_orientation(o, f[0], f[1], f[2], f[3], f[4], f[5]); break;
      }
      break;
    }
    case UPDATE: {
      const std::uint8_t which = r.u8();
      H3DOBJECT o = read_object(r, prov);
      if (which & 1) {
        c.auto_update_position(o, read_int(r, 0));
      } else {
        c.update_position(o, read_float(r));
      }
      break;
    }
    case ACOUSTICS: {
      const std::uint8_t which = r.u8();
      H3DSAMPLE s = slot_handle(prov, r.u8());
      const float a = read_float(r), b = read_float(r), d = read_float(r);
      switch (which % 4) {
        case 0: c.set_obstruction(s, a); break;
        case 1: c.set_occlusion(s, a); break;
        case 2: c.set_exclusion(s, a); break;
        default: c.set_cone(s, a, b, d); break;
      }
      break;
    }
    case FACTORS: {
      const std::uint8_t which = r.u8();
      switch (which % 4) {
        case 0: c.set_rolloff_factor(read_float(r)); break;
        case 1: c.set_doppler_factor(read_float(r)); break;
        case 2: c.set_distance_factor(read_float(r)); break;
        default: c.set_speaker_type(read_int(r, 0)); break;
      }
      break;
    }
    case SET_EOS: {
      const std::uint8_t slot = r.u8();
      const std::uint8_t action = r.u8() % EOS_ACTION_COUNT;
      H3DSAMPLE s = slot_handle(prov, slot);
      const U32 user = static_cast<U32>(prov) | U32{slot} << 8 | U32{action} << 16;
      c.set_eos(user, s, action ? &on_eos : nullptr);
      break;
    }
    case MISC: {
      const std::uint8_t which = r.u8();
      switch (which % 6) {
        case 0: c.startup(); break;
        case 1: c.shutdown(); break;
        case 2: {
          const U32 value = static_cast<U32>(read_int(r, 0));
          c.set_provider_preference((which & 8) ? read_int(r, 0) : K3D_PREF_MUTE_AT_MAX,
                                    (which & 16) ? nullptr : &value);
          break;
        }
        case 3: {
          H3DSAMPLE s = slot_handle(prov, r.u8());
          const U32 value = 0;
          c.set_sample_preference(s, read_int(r, 0), &value);
          break;
        }
        case 4: c.close_listener(c.open_listener()); break;
        default: c.close_object(c.open_object()); break;
      }
      break;
    }
    default: break;
  }
}

void advance(Reader& r) {
  std::uint32_t ms = (r.u8() + 1u) * 10u;
  if (H->virtual_ms + ms > MAX_VIRTUAL_MS) ms = MAX_VIRTUAL_MS - H->virtual_ms;
  if (ms == 0) return;
  H->virtual_ms += ms;
  totals.virtual_ms += ms;
  khost_advance_ms(ms);
}

void check_slots(const char* when) {
  std::size_t records = 0;
  for (int prov = 0; prov < PROVIDER_COUNT; ++prov) {
    const ProviderState& p = providers[prov];
    std::set<const VoiceBuffer*> known;
    for (const VoiceBuffer* v = p.voice_list; v; v = v->next) known.insert(v);
    for (const VoiceBuffer* v = p.retired_voices; v; v = v->next) known.insert(v);
    records += known.size();
    if (!H->activated_once[prov]) continue;
    for (S32 i = 0; i < rd(p.slot_count); ++i) {
      const Sample3D& s = p.slots[i];
      // A voice no list holds has been freed, or will never be.
      if (rd(s.voice) && !known.count(rd(s.voice))) {
        violation("provider " + std::to_string(prov) + " slot " + std::to_string(i) +
                  " points at an unlisted voice record " + when);
      }
      const U32 st = rd(s.status);
      if (st != SAMPLE_FREE && st != SAMPLE_DONE && st != SAMPLE_PLAYING && st != SAMPLE_STOPPED &&
          st != (SAMPLE_PLAYING | EOS_SIGNALLED)) {
        violation("provider " + std::to_string(prov) + " slot " + std::to_string(i) + " status " +
                  std::to_string(st) + " " + when);
      }
      if (rd(s.busy) != 0) {
        violation("provider " + std::to_string(prov) + " slot " + std::to_string(i) + " busy " +
                  std::to_string(rd(s.busy)) + " " + when);
      }
    }
  }
  // A wrong handle never writes through: the records it points at stay as they were.
  const OtherObject other_as_made;
  if (std::memcmp(&H->other, &other_as_made, sizeof other_as_made) != 0) {
    violation("a record of kind 2 was written " + std::string(when));
  }
  for (std::uint8_t b : H->fake_slot.bytes) {
    if (b != 0) violation("a record outside the slot tables was written " + std::string(when));
  }
  for (const ProviderState& p : providers) {
    if (p.listener_object.object_kind != 1)
      violation("a listener record was written " + std::string(when));
  }
  // Voice records are the module's only host memory: each block is a listed record.
  if (static_cast<std::size_t>(khost_blocks_outstanding()) != records) {
    violation(std::to_string(khost_blocks_outstanding()) + " host blocks for " +
              std::to_string(records) + " voice records " + when);
  }
}

void begin_input() {
  for (int i = 0; i < PROVIDER_COUNT; ++i) {
    providers[i] = initial_provider_state(&provider_variants[i]);
  }
  H->sys = std::make_unique<scripted::System>();
  H->sys->set_clock([] { return khost_now_us(); });
  KHostOptions o{};
  o.clock = KHOST_CLOCK_VIRTUAL;
  o.open_output = &scripted::System::open_output;
  o.close_output = &scripted::System::close_output;
  o.output_user = H->sys.get();
  if (khost_startup(&o) != 0) violation("host did not start");
  H->module_handle = PLG_alloc_provider_handle(0);
  PLG_Main(H->module_handle, 1);
  if (khost_provider_count() != PROVIDER_COUNT) violation("providers not registered");
  for (int i = 0; i < PROVIDER_COUNT; ++i) {
    if (H->client[i].resolve(khost_provider_at(i)) != 0) violation("table entry missing");
    if (std::strcmp(H->client[i].name(), provider_variants[i].name) != 0) {
      violation("providers registered out of order");
    }
    H->activated_once[i] = false;
  }
  H->virtual_ms = 0;
  H->output_available = true;
}

void end_input() {
  scripted::System& sys = *H->sys;
  // The faults stay: deactivation has to come through them.
  for (int i = 0; i < PROVIDER_COUNT; ++i) {
    if (!rd(providers[i].active)) continue;
    count_call();
    if (H->client[i].activate(0) != 0) violation("deactivation failed");
    for (S32 k = 0; k < rd(providers[i].slot_count); ++k) {
      if (rd(providers[i].slots[k].status) != SAMPLE_FREE)
        violation("slot not free after deactivation");
    }
  }
  check_slots("after deactivation");
  PLG_Main(H->module_handle, 0);
  if (khost_timer_count() != 0) violation("timers left after unload");
  if (khost_blocks_outstanding() != 0) {
    violation(std::to_string(khost_blocks_outstanding()) + " host blocks outstanding after unload");
  }
  khost_shutdown();

  auto join = [](const std::vector<std::string>& v) {
    std::string out;
    for (const std::string& s : v) out += s + "; ";
    return out;
  };
  if (!sys.leaks().empty()) violation("interfaces held: " + join(sys.leaks()));
  if (!sys.over_releases().empty()) violation("released twice: " + join(sys.over_releases()));
  if (!sys.host_objects_untouched()) violation("host's DirectSound objects touched");
  // DirectSound refusing a parameter is the application's business (the module passes its
  // values on); anything else in the list is the module's fault.
  // The activation banner asks the primary buffer for its format, which the scripted one
  // does not tell.
  for (const std::string& e : sys.errors()) {
    if (e.rfind("refused: ", 0) != 0 && e.find("primary.GetFormat") == std::string::npos)
      violation(e);
  }
  H->sys.reset();
  H->data.clear();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  static Harness harness;
  H = &harness;
  const char* watch = std::getenv("K3D_FUZZ_WATCH");
  if (watch && std::strcmp(watch, "1") == 0) {
    const char* tmp = std::getenv("TMPDIR");
    const std::string base = std::string(tmp && *tmp ? tmp : "/tmp") + "/k3d-fuzz-%p";
    setenv("K3D_LOG", "trace", 1);
    setenv("K3D_LOGFILE", (base + ".log").c_str(), 1);
    setenv("K3D_TRACE", (base + ".jsonl").c_str(), 1);
  }
  for (std::size_t i = 0; i < sizeof eos_data; ++i) eos_data[i] = static_cast<std::uint8_t>(i);
  std::atexit(print_totals);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  ++totals.inputs;
  begin_input();
  Reader r{data, size};
  for (int n = 0; n < MAX_OPS && !r.done(); ++n) {
    const auto op = static_cast<Op>(r.u8() % OP_COUNT);
    if (op == ADVANCE) {
      advance(r);
    } else if (op >= INJECT) {
      fault(r, op);
    } else {
      call(r, op);
    }
    check_slots("after an operation");
  }
  end_input();
  return 0;
}
