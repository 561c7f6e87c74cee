// Stream output: the mix written into one looping stereo secondary buffer of another
// DirectSound object, a little ahead of that buffer's write cursor. What that DirectSound
// does with its buffers (the device, the primary buffer's format, the master volume) it does
// with the mix.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>

#include "dsound/openal/al_core.h"
#include "dsound/openal/al_os.h"

namespace aldsound::detail {
namespace {

// The ring holds a quarter of a second: far more than the lead, so that a pump held back by
// the scheduler finds its place again instead of overtaking the play cursor.
constexpr unsigned kRingMs = 250;
// Written ahead of the write cursor: one step of the cursors (Wine moves them by 32 to 40 ms at
// a time, the write cursor 10 ms ahead of the play cursor) and one of the pump's naps (5 ms, up
// to 16 ms where the system's timer is coarse), with some to spare.
constexpr unsigned kLeadMs = 50;
constexpr DWORD kFrameBytes = 4;  // stereo, 16-bit

std::string hr_text(HRESULT hr) {
  char b[16];
  std::snprintf(b, sizeof b, "0x%08lx", static_cast<unsigned long>(static_cast<U32>(hr)));
  return b;
}

bool copy_into(ds::IDirectSoundBuffer* b, DWORD at, const std::int16_t* pcm, DWORD bytes) {
  void* p1 = nullptr;
  void* p2 = nullptr;
  DWORD n1 = 0, n2 = 0;
  if (ds::failed(b->Lock(at, bytes, &p1, &n1, &p2, &n2, 0))) return false;
  const auto* src = reinterpret_cast<const std::uint8_t*>(pcm);
  if (p1) std::memcpy(p1, src, std::min(n1, bytes));
  if (p2 && n1 < bytes) std::memcpy(p2, src + n1, std::min(n2, bytes - n1));
  b->Unlock(p1, n1, p2, n2);
  return true;
}

}  // namespace

void Core::start_stream() {
  ds::IDirectSound* host = options_.stream_to;
  if (!host) throw Error("aldsound: stream mode needs a DirectSound object to play on");
  auto out = std::make_unique<StreamOutput>();
  const unsigned rate = options_.sample_rate;
  ds::WAVEFORMATEX format = ds::pcm_format(2, rate, 16);
  out->bytes = rate * kRingMs / 1000 * kFrameBytes;
  out->lead_bytes = rate * kLeadMs / 1000 * kFrameBytes;
  const ds::DSBUFFERDESC desc = ds::buffer_desc(
      ds::DSBCAPS_GLOBALFOCUS | ds::DSBCAPS_GETCURRENTPOSITION2, out->bytes, &format);
  HRESULT hr = host->CreateSoundBuffer(&desc, &out->buffer, nullptr);
  if (ds::failed(hr) || !out->buffer)
    throw Error("aldsound: the host's DirectSound made no stream buffer (" + hr_text(hr) + ")");
  const std::vector<std::int16_t> silence(out->bytes / 2, 0);
  DWORD play = 0, write = 0;
  if (!copy_into(out->buffer, 0, silence.data(), out->bytes) ||
      ds::failed(hr = out->buffer->Play(0, 0, ds::DSBPLAY_LOOPING)) ||
      ds::failed(hr = out->buffer->GetCurrentPosition(&play, &write))) {
    out->buffer->Release();
    throw Error("aldsound: the stream buffer does not play (" + hr_text(hr) + ")");
  }
  out->position = write - write % kFrameBytes;
  host->AddRef();
  out->host = host;
  // The most the pump renders at once: the whole lead.
  lead_frames_ = out->lead_bytes / kFrameBytes;
  stream_ = std::move(out);
  stream_->thread = std::thread([this] {
#if defined(_WIN32)
    // A pump held back is a gap in what is heard.
    os::raise_thread_priority();
#endif
    std::unique_lock lock(mutex_);
    while (!stream_->stop) {
      pump_stream(lock);
      if (!stream_->stop) stream_->wake.wait_for(lock, std::chrono::milliseconds(5));
    }
  });
}

unsigned Core::stream_lead_ms() const { return stream_ ? kLeadMs : 0; }

// The host's buffer is called without the core's mutex, so that an application thread holding
// the host's lock and waiting for the mutex never waits on the host's DirectSound through us.
void Core::pump_stream(std::unique_lock<std::mutex>& lock) {
  StreamOutput& s = *stream_;
  DWORD play = 0, write = 0;
  lock.unlock();
  const HRESULT hr = s.buffer->GetCurrentPosition(&play, &write);
  lock.lock();
  if (ds::failed(hr) || s.stop) return;
  const DWORD n = s.bytes;
  const DWORD safe = (write + n - play) % n;
  DWORD ahead = (s.position + n - play) % n;
  // Never more than the lead is written beyond the write cursor: further ahead in the ring
  // means behind, the cursors having jumped past (Wine's play cursor leaps ahead by its first
  // mix as soon as a buffer plays).
  if (ahead < safe || ahead > safe + 2 * s.lead_bytes) {
    // The write cursor passed what was written: on from where it is now.
    s.position = write - write % kFrameBytes;
    ahead = (s.position + n - play) % n;
    // Not while it starts: the first mix of a buffer that starts to play leaps ahead.
    if (s.written > 2 * s.lead_bytes) ++s.underruns;
  }
  const DWORD beyond = ahead >= safe ? ahead - safe : 0;
  if (beyond + kFrameBytes > s.lead_bytes) return;
  const DWORD bytes = (s.lead_bytes - beyond) / kFrameBytes * kFrameBytes;
  const std::size_t frames = bytes / kFrameBytes;
  s.mix.resize(frames * 2);
  s.pcm.resize(frames * 2);
  render_locked(s.mix.data(), frames);
  std::transform(s.mix.begin(), s.mix.end(), s.pcm.begin(), to_pcm16);
  const DWORD at = s.position;
  lock.unlock();
  const bool copied = copy_into(s.buffer, at, s.pcm.data(), bytes);
  lock.lock();
  if (copied) {
    s.position = (at + bytes) % n;
    s.written += bytes;
  }
}

void Core::stop_stream(std::unique_lock<std::mutex>& lock) {
  if (!stream_) return;
  stream_->stop = true;
  stream_->wake.notify_all();
  lock.unlock();
  if (stream_->thread.joinable()) stream_->thread.join();
  lock.lock();
  if (stream_->underruns > 0)
    std::fprintf(stderr, "aldsound: the stream fell behind its buffer's write cursor %zu time(s)\n",
                 stream_->underruns);
  stream_->buffer->Stop();
  stream_->buffer->Release();
  stream_->host->Release();
  stream_.reset();
}

}  // namespace aldsound::detail
