// The interface broker: provider handles and the named tables providers register.
#include <algorithm>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "host/internal.h"

using namespace khost_internal;

namespace {

// The broker's own copy of one registered entry. The name is a std::string, so the module's string
// may disappear after registration; the value stays a plain integer and is turned into an address
// only by khost_find_function.
struct Entry {
  S32 kind;
  std::string name;
  std::intptr_t value;
  S32 subtype;
};

// Held by pointer so that a table's name stays where it is while others come and go.
struct Table {
  std::string name;
  std::vector<Entry> entries;
};

// Listed only while it has at least one table: registering the first table adds it, unregistering
// the last removes it. A handle that was merely allocated is not found here.
struct Provider {
  HPROVIDER handle;
  std::vector<std::unique_ptr<Table>> tables;
};

struct Broker {
  std::mutex m;
  // Starts at 1 because 0 means "no provider", both in the registration check and in
  // khost_provider_at.
  HPROVIDER next_handle = 1;
  std::vector<Provider> providers;  // in order of first registration
};

// Allocated once and never deleted, so a call arriving during static destruction still finds a
// live mutex and list.
Broker& broker() {
  static Broker* b = new Broker;
  return *b;
}

// Caller holds the mutex. The result points into the vector, so it is good only until a provider
// is added or removed.
Provider* find_provider(Broker& b, HPROVIDER handle) {
  for (auto& p : b.providers)
    if (p.handle == handle) return &p;
  return nullptr;
}

const Table* find_table(Broker& b, HPROVIDER handle, const char* name) {
  if (!name) return nullptr;
  Provider* p = find_provider(b, handle);
  if (!p) return nullptr;
  for (auto& t : p->tables)
    if (t->name == name) return t.get();
  return nullptr;
}

}  // namespace

namespace khost_internal {

// Numbering starts over at 1, so a handle kept from before the reset can equal one given out after
// it.
void broker_reset() {
  Broker& b = broker();
  std::lock_guard lk(b.m);
  b.next_handle = 1;
  b.providers.clear();
}

HPROVIDER broker_alloc_handle() {
  Broker& b = broker();
  std::lock_guard lk(b.m);
  return b.next_handle++;
}

void broker_remove_provider(HPROVIDER provider) {
  Broker& b = broker();
  std::lock_guard lk(b.m);
  std::erase_if(b.providers, [&](const Provider& p) { return p.handle == provider; });
}

}  // namespace khost_internal

HPROVIDER K3D_STDCALL PLG_alloc_provider_handle(U32 reserved) {
  log_call(HostFn::PLG_alloc_provider_handle, num(reserved));
  return broker_alloc_handle();
}

S32 K3D_STDCALL PLG_register_interface(HPROVIDER provider, const char* name, S32 count,
                                       const InterfaceEntry* entries) {
  log_call(HostFn::PLG_register_interface, args(num(provider), name ? name : "0", num(count)));
  if (!name || !entries || count < 0) return 0;
  // Everything is copied: the caller's table only lives for this call.
  auto table = std::make_unique<Table>();
  table->name = name;
  table->entries.reserve(static_cast<std::size_t>(count));
  for (S32 i = 0; i < count; ++i) {
    const InterfaceEntry& e = entries[i];
    // The table is still local here, so a null name halfway through leaves nothing registered and
    // an existing table of that name unchanged. A count of 0 passes and registers an empty table.
    if (!e.name) return 0;
    table->entries.push_back(Entry{e.kind, e.name, e.value, e.subtype});
  }
  Broker& b = broker();
  std::lock_guard lk(b.m);
  // Only handles this run gave out; a module registering under a made-up number is a bug.
  if (provider == 0 || provider >= b.next_handle) return 0;
  // A handle can pass the range check and still be unlisted: after two allocations next_handle is
  // 3, so 1 and 2 are accepted whether or not they have tables yet.
  Provider* p = find_provider(b, provider);
  if (!p) {
    b.providers.push_back(Provider{provider, {}});
    // Taken after push_back, which may move the whole vector.
    p = &b.providers.back();
  }
  for (auto& t : p->tables) {
    if (t->name == table->name) {
      t->entries = std::move(table->entries);  // replaced where it stands
      return 1;
    }
  }
  p->tables.push_back(std::move(table));
  return 1;
}

// A null name removes every table of the provider; count and entries are not looked at.
S32 K3D_STDCALL PLG_unregister_interface(HPROVIDER provider, const char* name, S32 count,
                                         const InterfaceEntry* entries) {
  log_call(HostFn::PLG_unregister_interface,
           args(num(provider), name ? name : "0", num(count), entries ? "table" : "0"));
  Broker& b = broker();
  std::lock_guard lk(b.m);
  Provider* p = find_provider(b, provider);
  if (!p) return 0;
  if (name) {
    // An unchanged size means no table had that name; the call then reports 0.
    const auto before = p->tables.size();
    std::erase_if(p->tables, [&](const std::unique_ptr<Table>& t) { return t->name == name; });
    if (p->tables.size() == before) return 0;
  } else {
    p->tables.clear();
  }
  // A provider without tables leaves the list; registering again puts it at the end.
  if (p->tables.empty())
    std::erase_if(b.providers, [&](const Provider& q) { return q.handle == provider; });
  return 1;
}

int khost_provider_count(void) {
  Broker& b = broker();
  std::lock_guard lk(b.m);
  return static_cast<int>(b.providers.size());
}

// Indexes follow the list order and shift down when an earlier provider leaves.
HPROVIDER khost_provider_at(int index) {
  Broker& b = broker();
  std::lock_guard lk(b.m);
  if (index < 0 || static_cast<std::size_t>(index) >= b.providers.size()) return 0;
  return b.providers[static_cast<std::size_t>(index)].handle;
}

int khost_interface_count(HPROVIDER provider) {
  Broker& b = broker();
  std::lock_guard lk(b.m);
  Provider* p = find_provider(b, provider);
  return p ? static_cast<int>(p->tables.size()) : 0;
}

// The pointer outlives the lock: it holds until this table is removed, even if its entries are
// replaced or other tables come and go.
const char* khost_interface_name(HPROVIDER provider, int index) {
  Broker& b = broker();
  std::lock_guard lk(b.m);
  Provider* p = find_provider(b, provider);
  if (!p || index < 0 || static_cast<std::size_t>(index) >= p->tables.size()) return nullptr;
  return p->tables[static_cast<std::size_t>(index)]->name.c_str();
}

// -1 means no such table, while 0 is a table registered without entries.
int khost_entry_count(HPROVIDER provider, const char* table) {
  Broker& b = broker();
  std::lock_guard lk(b.m);
  const Table* t = find_table(b, provider, table);
  return t ? static_cast<int>(t->entries.size()) : -1;
}

// The name in out points into the stored entry, so it ends when the table is replaced or removed.
// On failure out is not written.
int khost_entry_at(HPROVIDER provider, const char* table, int index, KHostEntry* out) {
  Broker& b = broker();
  std::lock_guard lk(b.m);
  const Table* t = find_table(b, provider, table);
  if (!t || !out || index < 0 || static_cast<std::size_t>(index) >= t->entries.size()) return 0;
  const Entry& e = t->entries[static_cast<std::size_t>(index)];
  *out = KHostEntry{e.kind, e.name.c_str(), e.value, e.subtype};
  return 1;
}

// Kind and name must both match, and the first of any duplicates wins. A null value pointer just
// asks whether the entry exists.
int khost_find(HPROVIDER provider, const char* table, int32_t kind, const char* name,
               intptr_t* value) {
  if (!name) return 0;
  Broker& b = broker();
  std::lock_guard lk(b.m);
  const Table* t = find_table(b, provider, table);
  if (!t) return 0;
  for (const Entry& e : t->entries) {
    if (e.kind == kind && e.name == name) {
      if (value) *value = e.value;
      return 1;
    }
  }
  return 0;
}

// Null also comes back for a function registered with value 0, so it does not prove the entry is
// absent.
void* khost_find_function(HPROVIDER provider, const char* table, const char* name) {
  intptr_t value = 0;
  if (!khost_find(provider, table, ENTRY_FUNCTION, name, &value)) return nullptr;
  return reinterpret_cast<void*>(value);
}
