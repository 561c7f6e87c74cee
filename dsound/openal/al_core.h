// The renderer's core: the devices and their mix, the listener, the buffers' registry and
// the live output, behind one mutex that every object takes. The COM objects reach it only
// through the functions here; its state is its own.
#pragma once

#include <array>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "dsound/openal/al_device.h"
#include "dsound/openal/al_objects.h"
#include "dsound/openal/al_spatial.h"
#include "dsound/rules.h"

namespace aldsound::detail {

// Live output: blocks mixed by the core, queued on a streaming source of an output device.
struct LiveOutput {
  std::string name;
  ALCdevice* device = nullptr;
  ALCcontext* context = nullptr;
  unsigned rate = 0;  // the device's; the queued blocks are at this rate
  // The mix on its way to the device's rate, when the device runs at another rate.
  std::unique_ptr<RateConverter> converter;
  ALuint source = 0;
  std::vector<ALuint> buffers;
  std::vector<ALuint> idle;  // not queued
  Layout layout = Layout::Stereo;
  std::size_t block_frames = 0;
  std::thread thread;
  std::condition_variable wake;
  bool stop = false;
  std::vector<float> mix;
  std::vector<std::int16_t> pcm;
};

// Stream output: blocks mixed by the core, written into a looping secondary buffer of another
// DirectSound object ahead of its write cursor. Only the pump thread touches the buffer.
struct StreamOutput {
  ds::IDirectSound* host = nullptr;  // one reference held
  ds::IDirectSoundBuffer* buffer = nullptr;
  DWORD bytes = 0;       // the ring's size
  DWORD position = 0;    // where the next block is written
  DWORD lead_bytes = 0;  // kept written beyond the write cursor
  std::size_t underruns = 0;
  std::uint64_t written = 0;  // bytes so far
  std::thread thread;
  std::condition_variable wake;
  bool stop = false;
  std::vector<float> mix;
  std::vector<std::int16_t> pcm;
};

// Opens the output device (options.device, "" the default) and its context, asking for
// options.sample_rate unless 0; throws Error when there is none.
std::unique_ptr<LiveOutput> open_live_output(const Options& options);
// Closes what open_live_output opened.
void close_live_output(LiveOutput& out);

// A secondary buffer as its descriptor asks for it, once checked.
struct BufferRequest {
  DWORD flags = 0;
  DWORD bytes = 0;
  ds::WAVEFORMATEX format{};
  ds::GUID algorithm{};
};

class Core : public std::enable_shared_from_this<Core> {
 public:
  explicit Core(const Options& options);
  ~Core();
  Core(const Core&) = delete;
  Core& operator=(const Core&) = delete;

  std::mutex& mutex() { return mutex_; }
  // False once the renderer is gone: every object then fails safely.
  bool is_open() const { return open_; }
  const Options& options() const { return options_; }

  // The renderer's own two objects; null once released.
  void attach(DirectSoundObject* direct_sound, PrimaryObject* primary);
  DirectSoundObject* direct_sound() const { return direct_sound_; }
  PrimaryObject* primary() const { return primary_; }
  void forget_direct_sound() { direct_sound_ = nullptr; }
  void forget_primary() { primary_ = nullptr; }
  const std::vector<BufferObject*>& buffers() const { return buffers_; }

  DWORD speaker_config() const { return speaker_config_; }
  void set_speaker_config(DWORD config) { speaker_config_ = config; }
  void set_cooperative_level(DWORD level) { cooperative_level_ = level; }

  // CreateSoundBuffer: the descriptor checked, then the buffer made (the primary for a
  // primary descriptor).
  HRESULT create_buffer(const ds::DSBUFFERDESC* desc, ds::IDirectSoundBuffer** out);
  void destroy_buffer(BufferObject* buffer);

  LONG master_volume() const { return master_volume_; }
  void set_master_volume(LONG volume);
  // The listener's settings, latest values as its getters report them.
  const ListenerParams& listener() const { return listener_.latest; }
  // One listener setter: `set` is its rule from dsound/rules.h.
  template <typename Set>
  HRESULT set_listener(Set&& set) {
    const ds3d::SetResult r = set(listener_);
    if (r.changed) listener_unpushed_ = true;
    return r.hr;
  }
  // CommitDeferredSettings: the listener's and every buffer's held settings, in one update.
  void commit();

  // What buffers tell the core and ask of it.
  void sources_changed() { sources_unpushed_ = true; }
  std::uint64_t render_epoch() const { return render_epoch_; }
  // Re-reads the state and play cursor of every playing buffer not yet read this block.
  void refresh_cursors();
  std::size_t write_lead_bytes(const BufferObject& buffer) const;
  const MapBufferApi& map_api() const { return map_api_; }

  // The output: its layout (offline: the one the first render fixed, or that it would fix),
  // channels, the HRTF devices and the mix.
  Layout layout() const;
  int channels() const { return pan_.channels; }
  // Creates the set's HRTF device on first use, at the rate with HRTF data nearest the
  // output's; false when OpenAL cannot do HRTF or the set is not in the data folder (said
  // once on stderr).
  bool ensure_hrtf(HrtfSet set);
  // The data set OpenAL Soft uses on the set's device ("" when there is none).
  std::string hrtf_in_use(HrtfSet set) const;
  int devices_mixed() const { return devices_mixed_; }
  // Offline render(): fixes the layout on first use and records the block size.
  void begin_offline_render(std::size_t frames);
  void render_locked(float* out, std::size_t frames);
  // Starts the pump on an output opened by open_live_output.
  void start_live(std::unique_ptr<LiveOutput> out);
  LiveRates live_rates() const;
  void stop_live(std::unique_lock<std::mutex>& lock);
  // Makes the stream buffer on options_.stream_to and starts its pump; throws Error.
  void start_stream();
  unsigned stream_lead_ms() const;
  void stop_stream(std::unique_lock<std::mutex>& lock);
  void close();  // renderer going away: AL objects released, objects keep failing safely

 private:
  // ---- devices (al_core.cpp) ----
  Layout wanted_layout() const;
  // Converts (or finds cached) options_.hrtf_file for the HRTF devices' rate; throws Error.
  void choose_hrtf_sets();
  std::string hrtf_set_for(HrtfSet set, unsigned rate) const;
  // Gives a device running at another rate than the output the converter of its mix; false
  // (said on stderr) when libsoxr cannot convert.
  bool convert_to_output(AlDevice& device);
  // Every device, open or not: the panning one first.
  std::array<AlDevice*, 1 + kHrtfSets> devices();
  HRESULT check_buffer(const ds::DSBUFFERDESC& desc, BufferRequest& request) const;
  HRESULT make_buffer(const BufferRequest& request, ds::IDirectSoundBuffer** out);
  void release_al(BufferObject& buffer);

  // ---- the mix (al_mixer.cpp) ----
  // Whether any buffer on the device is playing: an idle one is not rendered.
  bool busy(const AlDevice& device) const;
  // Renders `frames` output frames of a device, through its rate converter if it has one.
  void render_device(AlDevice& device, float* out, std::size_t frames);
  // For an idle device: false when it is left out; true when `out` got the next `frames`
  // of its converter, which still had some of the last sound to give.
  bool drain_idle(AlDevice& device, float* out, std::size_t frames);
  // Buffers without HRTF on a stereo or headphone output get DirectSound's pan from the
  // stand-in; the others are rendered by OpenAL Soft's own panning.
  bool pans_itself(const BufferObject& buffer) const;
  void push_source(BufferObject& buffer);
  void push_source_here(BufferObject& buffer);  // its context current
  void push_listener(AlDevice& device);
  // The applied listener's axes, worked out again only when it turns.
  const Axes& listener_axes_now();
  // Pushes what immediate and committed settings left behind, once before a render block.
  void push_unpushed();
  // Mutes or unmutes the DSBCAPS_MUTE3DATMAXDISTANCE buffers that crossed their maximum
  // distance: of those that moved or are new, or of every one when the listener moved.
  void update_distance_mutes(bool listener_moved);
  void set_layout(Layout layout);

  // ---- live output (al_live.cpp) ----
  void pump_live();
  // ---- stream output (al_stream.cpp) ----
  void pump_stream(std::unique_lock<std::mutex>& lock);

  std::mutex mutex_;
  const Options options_;
  bool open_ = true;
  DWORD speaker_config_;
  DWORD cooperative_level_ = 0;
  Layout active_layout_;
  bool layout_fixed_ = false;  // offline: the first render fixes it
  AlDevice pan_;
  std::array<AlDevice, kHrtfSets> hrtf_;  // indexed by index(HrtfSet)
  std::array<bool, kHrtfSets> hrtf_tried_{};
  std::array<std::string, kHrtfSets> user_hrtf_;  // names of options_.hrtf_file's sets, or ""
  std::vector<BufferObject*> buffers_;            // creation order keeps updates deterministic
  DirectSoundObject* direct_sound_ = nullptr;
  PrimaryObject* primary_ = nullptr;
  ds3d::ListenerSettings listener_;
  LONG master_volume_ = 0;
  std::size_t lead_frames_;
  MapBufferApi map_api_;  // empty: every buffer takes the copying path
  std::unique_ptr<LiveOutput> live_;
  std::unique_ptr<StreamOutput> stream_;
  std::uint64_t render_epoch_ = 1;  // bumped by every render block
  int devices_mixed_ = 0;           // by the latest block
  bool sources_unpushed_ = false;
  bool listener_unpushed_ = false;
  float pushed_rolloff_ = 1.0f;  // OpenAL keeps the listener's rolloff per source
  std::vector<float> hrtf_scratch_;
  Axes axes_ = listener_axes(ListenerParams{});
  Vec3 axes_front_ = ListenerParams{}.front, axes_top_ = ListenerParams{}.top;  // axes_'s
};

}  // namespace aldsound::detail
