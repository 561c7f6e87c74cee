/*
 * Turns each traced call into a real call through the module's client and judges the answer. A
 * closure from dispatch_table passes one of the client's function pointers to invoke, which takes
 * the parameter types from it, converts the traced arguments, makes the call and compares the
 * result. The Context carries state between calls: handles learned from earlier results are looked
 * up for later arguments, so calls must be made in trace order. Pointers handed to the module
 * point into the Context, which has to outlive their use.
 */
#include "tools/k3dplay/replay_calls.h"

#include <cmath>
#include <type_traits>

#include "entry/trace_keys.h"
#include "host/k3dhost.h"

namespace k3dplay::replaying {

std::mutex ends_mutex;
// The callback tests this under ends_mutex, so setting or clearing it needs the same lock. Ends
// that arrive while it is null are dropped.
std::vector<std::pair<U32, std::uint64_t>>* ends_seen = nullptr;

float float_of(const TraceValue& v) {
  if (v.kind == TraceValue::Text) {
    if (v.text == "inf") return INFINITY;
    if (v.text == "-inf") return -INFINITY;
    return NAN;
  }
  return static_cast<float>(v.number);
}

namespace {

void K3D_STDCALL replay_end_of_sample(U32 user) {
  std::lock_guard lock(ends_mutex);
  if (ends_seen) ends_seen->push_back({user, khost_now_us()});
}

// A name with no mapping, such as one whose creating call gave null in the replay, becomes the
// foreign address rather than null.
void* handle_of(const TraceValue& v, Context& c) {
  if (v.kind == TraceValue::Null) return nullptr;
  const auto found = c.handles.find(v.text);
  return found != c.handles.end() ? found->second : c.foreign;
}

// The conversion is picked at compile time by the parameter's type; a type with no branch stops
// the build at the static_assert.
template <class T>
T argument(const TraceValue& v, Context& c, std::size_t index) {
  if constexpr (std::is_same_v<T, S32>) {
    return static_cast<S32>(std::llround(v.number));
  } else if constexpr (std::is_same_v<T, U32>) {
    // Rounding goes through long long, so a value above the signed 32-bit range, such as
    // 4000000000, arrives intact.
    return static_cast<U32>(std::llround(v.number));
  } else if constexpr (std::is_same_v<T, float>) {
    return float_of(v);
  } else if constexpr (std::is_same_v<T, void*>) {
    return handle_of(v, c);
  } else if constexpr (std::is_same_v<T, K3D_EOS_CALLBACK>) {
    return v.kind == TraceValue::Null ? nullptr : &replay_end_of_sample;
  } else if constexpr (std::is_same_v<T, const void*>) {
    if (v.kind == TraceValue::Null) return nullptr;
    if (v.kind == TraceValue::Object) {
      c.preference = static_cast<U32>(v.fields.at(trace_key::U32_VALUE));
      return &c.preference;
    }
    return &c.unknown_preference;
  } else if constexpr (std::is_same_v<T, const K3DSampleInfo*>) {
    if (v.kind == TraceValue::Null) return nullptr;
    K3DSampleInfo& i = c.info;
    i.format = static_cast<S32>(v.fields.at(trace_key::FORMAT));
    i.length = static_cast<U32>(v.fields.at(trace_key::LENGTH));
    i.rate = static_cast<U32>(v.fields.at(trace_key::RATE));
    i.bits = static_cast<S32>(v.fields.at(trace_key::BITS));
    i.channels = static_cast<S32>(v.fields.at(trace_key::CHANNELS));
    i.data = nullptr;
    // Cleared first, so that a descriptor without data does not leave the previous one's key
    // behind.
    c.last_data.reset();
    if (v.has(trace_key::PCM) || !v.data.empty()) {
      // The reader has checked the PCM's length against the descriptor's and that silence
      // standing in is not beyond reason.
      const auto pcm =
          v.has(trace_key::PCM) ? static_cast<std::uint32_t>(v.fields.at(trace_key::PCM)) : 0;
      // The same address, pcm and length finds the earlier buffer with its contents untouched. Map
      // nodes do not move, so adding other keys leaves pointers already given out valid.
      const Context::DataKey key{v.data, pcm, i.length};
      auto [at, made] = c.data.try_emplace(key);
      if (made) {
        const std::vector<unsigned char>* stored = pcm ? c.reader->pcm(pcm) : nullptr;
        if (stored && stored->size() == i.length)
          at->second = *stored;
        else
          at->second.assign(i.length, 0);
      }
      // Never null for data that was not: a length of 0 is the module's to judge.
      if (at->second.empty()) at->second.push_back(0);
      i.data = at->second.data();
      c.last_data = key;
    }
    return &c.info;
  } else if constexpr (std::is_same_v<T, float*>) {
    // Each output gets the slot of its own position, so outputs of one call do not overlap; with 8
    // slots, a float* must be among the first eight arguments.
    return v.kind == TraceValue::Null ? nullptr : &c.outs[index];
  } else {
    static_assert(sizeof(T) == 0, "an argument type the replay does not know");
  }
}

template <class R, class... A, std::size_t... I>
Outcome invoke(R (*f)(A...), const TraceCall& call, Context& c, std::index_sequence<I...>) {
  Outcome o;
  if constexpr (std::is_void_v<R>) {
    f(argument<A>(call.args[I], c, I)...);
  } else {
    // Arguments are made in order: the descriptor and the outputs share the context.
    std::tuple<A...> args{argument<A>(call.args[I], c, I)...};
    const R r = std::apply(f, args);
    const TraceValue& traced = call.result;
    if constexpr (std::is_same_v<R, void*>) {
      o.handle = r;
      // Addresses differ between runs, so only null against non-null is compared. The new handle
      // is filed under the traced name for later calls.
      if (traced.kind == TraceValue::Text && r) c.handles[traced.text] = r;
      o.differs = (traced.kind == TraceValue::Null) != (r == nullptr);
    } else if constexpr (std::is_same_v<R, S32> || std::is_same_v<R, U32>) {
      o.differs = traced.kind != TraceValue::Number || traced.number != static_cast<double>(r);
    } else if constexpr (std::is_same_v<R, float>) {
      const float t = float_of(traced);
      // NaN never equals itself, so two NaN results have to be matched separately.
      o.differs = !(t == r || (std::isnan(t) && std::isnan(r)));
    }
  }
  return o;
}

template <class R, class... A>
Outcome invoke(R (*f)(A...), const TraceCall& call, Context& c) {
  return invoke(f, call, c, std::index_sequence_for<A...>{});
}

}  // namespace

const std::vector<Dispatch>& dispatch_table() {
  static const std::vector<Dispatch> table = [] {
    std::vector<Dispatch> t;
#define K3D_REPLAY_SKIP(...)
// The member is read from the client at call time, so the table, built once, holds no client. Push
// order follows the service lists, audio before sample, and must stay in step with entry_index.
#define K3D_REPLAY_ENTRY(entry, member)                                   \
  t.push_back([](const K3DClient& k, const TraceCall& call, Context& c) { \
    return invoke(k.member, call, c);                                     \
  });
    K3D_AUDIO_SERVICES(K3D_REPLAY_SKIP, K3D_REPLAY_SKIP, K3D_REPLAY_ENTRY)
    K3D_SAMPLE_SERVICES(K3D_REPLAY_SKIP, K3D_REPLAY_SKIP, K3D_REPLAY_ENTRY)
#undef K3D_REPLAY_ENTRY
#undef K3D_REPLAY_SKIP
    return t;
  }();
  return table;
}

int entry_index(const char* name) { return trace_entry_index(name); }

}  // namespace k3dplay::replaying
