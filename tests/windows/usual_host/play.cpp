// kvrdx7.k3d dropped in beside a host built the platform's usual way: this folder holds the
// program, the usual host as kvr32.dll (host.cpp: only the twenty decorated names exported)
// and a copy of the module. The module must load against that host, bind every import, and
// play one moving sample on the system's DirectSound (Wine's) to its end-of-sample callback.
//
//   k3d-usual-host [MODULE]        (default: kvrdx7.k3d next to the program)
//
// One line per check; the exit status is 1 when any check failed.
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "entry/k3d_api.h"
#include "platform/dsound.h"
#include "tests/windows/common/win32.h"
#include "tests/windows/usual_host/usual_host.h"

namespace {

// Raised by each failed check; decides the last line and the exit status.
int failures = 0;

// Returns the condition, so that main can stop where later steps depend on it and carry on where
// they do not. The flush keeps the line if a later call crashes.
bool check(bool ok, const std::string& what) {
  if (!ok) ++failures;
  std::printf("%s  %s\n", ok ? "PASS" : "FAIL", what.c_str());
  std::fflush(stdout);
  return ok;
}

// What the module registered: provider -> table -> function name -> address.
std::vector<U32> providers;
// functions is keyed by handle and loses the order of registration; providers keeps it, which lets
// main test that the host's handle came first.
std::map<U32, std::map<std::string, std::map<std::string, std::intptr_t>>> functions;

// Both are set before the module loads and stay null until then. The host fetches them through
// usual_host_output when the module asks for its DirectSound.
ds::IDirectSound* direct_sound = nullptr;
ds::IDirectSoundBuffer* primary = nullptr;

// Opens DirectSound, sets the cooperative level and creates the 3D primary buffer, stopping at the
// first failure.
bool open_direct_sound() {
  using Create = HRESULT(K3D_STDCALL*)(const ds::GUID*, ds::IDirectSound**, ds::IUnknown*);
  const auto create = reinterpret_cast<Create>(win32::find_direct_sound_create());
  if (!create || ds::failed(create(nullptr, &direct_sound, nullptr)) || !direct_sound) return false;
  if (ds::failed(direct_sound->SetCooperativeLevel(win32::desktop_window(), ds::DSSCL_PRIORITY)))
    return false;
  const ds::DSBUFFERDESC desc =
      ds::buffer_desc(ds::DSBCAPS_PRIMARYBUFFER | ds::DSBCAPS_CTRL3D, 0, nullptr);
  return !ds::failed(direct_sound->CreateSoundBuffer(&desc, &primary, nullptr)) && primary;
}

template <class F>
F find(U32 provider, const char* table, const char* name) {
  // Indexing adds an empty table for an unknown provider or name, which would alter the sizes main
  // checks, so lookups come after that check. A name not found gives null.
  const auto& t = functions[provider][table];
  const auto it = t.find(name);
  return it == t.end() ? nullptr : reinterpret_cast<F>(it->second);
}

// Atomic because the callback may arrive on another thread while main polls.
std::atomic<int> ends{0};
std::atomic<U32> end_user{0};
void K3D_STDCALL on_end(U32 user) {
  // Stored before the count is raised, so once main sees ends above 0 the user value is there too.
  end_user = user;
  ++ends;
}

}  // namespace

// Called back by the host for each table the module registers, while main is inside plg_main. It
// is exported because the host finds it by name in the running program.
extern "C" __declspec(dllexport) void usual_host_registered(U32 provider, const char* name,
                                                            S32 count,
                                                            const InterfaceEntry* entries) {
  // Has to be tested before the next line, whose indexing creates the provider's entry. A provider
  // registering a second table is thus listed once.
  if (functions.find(provider) == functions.end()) providers.push_back(provider);
  auto& table = functions[provider][name];
  // Only entries of the function kind are kept; other kinds are skipped.
  for (S32 i = 0; i < count; ++i)
    if (entries[i].kind == ENTRY_FUNCTION) table[entries[i].name] = entries[i].value;
}

extern "C" __declspec(dllexport) void usual_host_output(void** d, void** p) {
  *d = direct_sound;
  *p = primary;
}

int main(int argc, char** argv) {
  std::string folder = win32::loaded_module_path(nullptr);
  // Keeps the path up to and including the last separator. Without a separator, find_last_of gives
  // npos, npos + 1 is 0 and the whole string is erased, leaving a relative name.
  folder.erase(folder.find_last_of("\\/") + 1);
  const std::string module_path = argc > 1 ? argv[1] : folder + "kvrdx7.k3d";
  if (!check(open_direct_sound(), "the system's DirectSound opens with a 3D primary buffer"))
    return 1;

  std::string why;
  void* module = win32::load_library(module_path.c_str(), &why);
  if (!check(module != nullptr,
             "the module loads: " + module_path + (module ? "" : " (" + why + ")")))
    return 1;
  // Asks which kvr32.dll the loader really bound, since another one on the search path would make
  // the remaining checks say nothing about this host.
  const std::string host_path = win32::loaded_module_path("kvr32.dll");
  check(host_path == folder + "kvr32.dll",
        "its kvr32.dll is the usual host next to the program: " + host_path);
  void* host = win32::loaded_library("kvr32.dll");
  // Export lookup matches the name exactly, so the decorated form must be found and the
  // undecorated-prefix form must not.
  check(win32::library_function(host, "_KSN_lock@0") != nullptr &&
            win32::library_function(host, "KSN_lock@0") == nullptr,
        "that host has _KSN_lock@0 and no MinGW-style KSN_lock@0");

  using PlgMain = U32(K3D_STDCALL*)(U32, U32);
  using Alloc = U32(K3D_STDCALL*)(U32);
  const auto plg_main = reinterpret_cast<PlgMain>(win32::library_function(module, "_PLG_Main@8"));
  const auto alloc =
      reinterpret_cast<Alloc>(win32::library_function(host, "_PLG_alloc_provider_handle@4"));
  if (!check(plg_main && alloc, "the module's _PLG_Main@8 and the host's handle allocator"))
    return 1;
  // Drawn from the host first, because the module registers its tables under the handle it is
  // given.
  const U32 handle = alloc(0);
  // The registrations arrive during this call, so providers and functions can be examined as soon
  // as it returns.
  check(plg_main(handle, 1) == 1, "PLG_Main(up) returns 1");
  check(providers.size() == 3 && providers[0] == handle && functions[handle].size() == 2,
        "three providers registered, the host's own handle first with both tables (" +
            std::to_string(providers.size()) + " providers)");

  const char* a = K3D_AUDIO_TABLE;
  const auto startup = find<K3D_startup_fn>(handle, a, "K3D_startup");
  const auto shutdown = find<K3D_shutdown_fn>(handle, a, "K3D_shutdown");
  const auto activate = find<K3D_activate_fn>(handle, a, "K3D_activate");
  const auto error = find<K3D_error_fn>(handle, a, "K3D_error");
  const auto allocate =
      find<K3D_allocate_3D_sample_handle_fn>(handle, a, "K3D_allocate_3D_sample_handle");
  const auto release = find<K3D_sample_fn>(handle, a, "K3D_release_3D_sample_handle");
  const auto start = find<K3D_sample_fn>(handle, a, "K3D_start_3D_sample");
  const auto set_data = find<K3D_set_3D_sample_data_fn>(handle, a, "K3D_set_3D_sample_data");
  const auto set_position = find<K3D_set_3D_position_fn>(handle, a, "K3D_set_3D_position");
  const auto status = find<K3D_3D_sample_status_fn>(handle, a, "K3D_3D_sample_status");
  // The end-of-sample setter is in the other table, K3D_SAMPLE_TABLE, unlike the entries above.
  const auto set_eos = find<K3D_set_3D_EOS_fn>(handle, K3D_SAMPLE_TABLE, "K3D_set_3D_EOS");
  // Stops here if an entry is missing, since each of these pointers is called below without
  // another test.
  if (!check(startup && shutdown && activate && error && allocate && release && start && set_data &&
                 set_position && status && set_eos,
             "the entries an application plays with are in the tables"))
    return 1;

  startup();
  const S32 activated = activate(1);
  // Read straight after activation so that the text belongs to it; null is allowed for in the
  // message.
  const char* said = error();
  check(activated == 0, "activation on the host's DirectSound returns 0 (" +
                            std::to_string(activated) + (said ? std::string(", ") + said : "") +
                            ")");

  // 0.4 s of 440 Hz, 16-bit mono at 22050 Hz, passing from left to right.
  constexpr U32 rate = 22050;
  // 22050 * 4 / 10 = 8820 samples, which is 0.4 s. The vector lives until main returns, so the
  // data is valid for as long as the sample plays.
  std::vector<std::int16_t> pcm(rate * 4 / 10);
  for (std::size_t i = 0; i < pcm.size(); ++i)
    pcm[i] = static_cast<std::int16_t>(8000 * std::sin(2 * 3.14159265 * 440 * i / rate));
  // The length is in bytes: 8820 samples of 2 bytes make 17640.
  const K3DSampleInfo info{1, pcm.data(), static_cast<U32>(pcm.size() * 2), rate, 16, 1};
  H3DSAMPLE s = allocate();
  check(s != nullptr, "a sample handle");
  // A failed activation or a missing handle skips playing, but the shutdown below still runs.
  if (activated == 0 && s) {
    check(set_data(s, &info) == 1, "the sample takes 16-bit mono data");
    // The value 7 comes back as the callback's argument and is compared below. Set before start,
    // so that the end cannot be missed.
    set_eos(7, s, on_end);
    set_position(s, -3.0f, 0.0f, 1.0f);
    const auto t0 = std::chrono::steady_clock::now();
    start(s);
    // Negative means the end has not been seen; if it never is, the check below fails on it.
    double ended_at = -1;
    for (int step = 0; step < 100 && ended_at < 0; ++step) {  // 5 s at most
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      // Moves 0.4 to the right every 50 ms: step 7 is at x = -0.2 and step 8 at +0.2, so the sound
      // crosses the centre at about the time its 0.4 s run out.
      set_position(s, -3.0f + 0.4f * static_cast<float>(step), 0.0f, 1.0f);
      if (ends > 0)
        ended_at = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    }
    char line[128];
    std::snprintf(line, sizeof line,
                  "the end-of-sample callback came once, with its user value, "
                  "%.2f s after the start of 0.40 s",
                  ended_at);
    // The lower bound catches a callback that comes before the sound can have been played. Its
    // 0.05 s of slack allows for timing, and ends == 1 also catches a repeated callback.
    check(ends == 1 && end_user == 7 && ended_at >= 0.35, line);
    U32 st = 0;
    // The status is polled for up to 60 * 50 ms = 3 s, as it need not have changed by the time the
    // callback is seen. st keeps the last value for the message.
    for (int i = 0; i < 60 && (st = status(s)) != SAMPLE_DONE; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    check(st == SAMPLE_DONE, "then the sample is done (status " + std::to_string(st) + ")");
    release(s);
  }
  // activate(0) is called in either case, but its result counts only if activation had succeeded.
  check(activate(0) == 0 || activated != 0, "deactivation returns 0");
  shutdown();
  // The module is told to go down while still loaded and is then freed. The DirectSound objects it
  // was using are released only after that.
  plg_main(handle, 0);
  win32::free_library(module);
  primary->Release();
  direct_sound->Release();
  std::printf("usual host: %d failed\n", failures);
  return failures == 0 ? 0 : 1;
}
