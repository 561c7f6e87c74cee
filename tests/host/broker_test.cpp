/*
 * Exercises the host's registry of provider tables from both sides: tables go in through the PLG_
 * calls that a module makes and are read back through the khost_ queries. Each test starts its own
 * host, takes a handle from PLG_alloc_provider_handle and registers under it, because a handle the
 * host never gave out is refused. Function values are made-up numbers such as 0x1234, so they may
 * be compared but not called. Shutdown is left to the fixture.
 */
#include <cstring>
#include <memory>
#include <string>

#include "tests/host/host_fixture.h"

namespace {

// Folds khost_find's found flag and out value into one number that a test can compare directly. A
// missing entry gives -1, so a table looked up this way must not store -1 as a real value.
std::intptr_t value_of(HPROVIDER p, const char* table, S32 kind, const char* name) {
  intptr_t v = -1;
  return khost_find(p, table, kind, name, &v) ? v : -1;
}

}  // namespace

using Broker = HostTest;

TEST_F(Broker, HandlesCountUpFromOne) {
  start();
  EXPECT_EQ(PLG_alloc_provider_handle(0), 1u);
  EXPECT_EQ(PLG_alloc_provider_handle(0), 2u);
  const InterfaceEntry e{ENTRY_FUNCTION, "f", 1, 0};
  ASSERT_EQ(PLG_register_interface(1, "T", 1, &e), 1);
  PLG_unregister_interface(1, nullptr, 0, nullptr);
  // Handles 1 and 2 are used up, so the next is 3 even though provider 1 has just removed its
  // tables. Reuse would let a stale handle reach another provider's tables.
  EXPECT_EQ(PLG_alloc_provider_handle(0), 3u) << "a freed provider's handle came back";
}

TEST_F(Broker, KeepsItsOwnCopyOfTableAndNames) {
  start();
  const HPROVIDER p = PLG_alloc_provider_handle(0);
  // The names and the entry array live on the heap so that they can be both overwritten and freed
  // before the host is asked again.
  auto table_name = std::make_unique<char[]>(32);
  auto entry_name = std::make_unique<char[]>(32);
  std::strcpy(table_name.get(), "KVR 3D audio services");
  std::strcpy(entry_name.get(), "K3D_startup");
  auto entries = std::make_unique<InterfaceEntry[]>(2);
  entries[0] = {ENTRY_FUNCTION, entry_name.get(), 0x1234, 0};
  // The negative value shows that the sign survives, and VALUE_TEXT shows that the subtype is
  // stored.
  entries[1] = {ENTRY_ATTRIBUTE, "Name", -100, VALUE_TEXT};
  ASSERT_EQ(PLG_register_interface(p, table_name.get(), 2, entries.get()), 1);

  // Overwriting comes before freeing: a host that kept the pointers would then most likely show
  // the wrong text, even when no memory checker is running.
  std::strcpy(table_name.get(), "garbage");
  std::strcpy(entry_name.get(), "garbage");
  entries[0] = {ENTRY_FUNCTION, "other", 0x9999, 0};
  entries.reset();
  entry_name.reset();
  table_name.reset();

  EXPECT_STREQ(khost_interface_name(p, 0), "KVR 3D audio services");
  EXPECT_EQ(khost_find_function(p, "KVR 3D audio services", "K3D_startup"),
            reinterpret_cast<void*>(0x1234));
  KHostEntry e{};
  ASSERT_EQ(khost_entry_at(p, "KVR 3D audio services", 1, &e), 1);
  EXPECT_EQ(e.kind, ENTRY_ATTRIBUTE);
  EXPECT_STREQ(e.name, "Name");
  EXPECT_EQ(e.value, -100);
  EXPECT_EQ(e.subtype, VALUE_TEXT);
  // The two entries sit at indexes 0 and 1, so index 2 is the first one past the end and is
  // reported as 0.
  EXPECT_EQ(khost_entry_at(p, "KVR 3D audio services", 2, &e), 0);
}

TEST_F(Broker, SameNameReplacesTheTableInPlace) {
  start();
  const HPROVIDER p = PLG_alloc_provider_handle(0);
  const InterfaceEntry first[] = {{ENTRY_FUNCTION, "f", 1, 0}, {ENTRY_FUNCTION, "g", 2, 0}};
  const InterfaceEntry other[] = {{ENTRY_FUNCTION, "h", 3, 0}};
  // Shorter than the first table on purpose. Merging the two would keep g and give a count of 2,
  // while replacing leaves only f with the value 10.
  const InterfaceEntry second[] = {{ENTRY_FUNCTION, "f", 10, 0}};
  ASSERT_EQ(PLG_register_interface(p, "A", 2, first), 1);
  ASSERT_EQ(PLG_register_interface(p, "B", 1, other), 1);
  ASSERT_EQ(PLG_register_interface(p, "A", 1, second), 1);

  ASSERT_EQ(khost_interface_count(p), 2);
  // A keeps index 0 although it was registered again after B. Removing and appending it would have
  // swapped the two.
  EXPECT_STREQ(khost_interface_name(p, 0), "A");
  EXPECT_STREQ(khost_interface_name(p, 1), "B");
  EXPECT_EQ(khost_entry_count(p, "A"), 1);
  EXPECT_EQ(value_of(p, "A", ENTRY_FUNCTION, "f"), 10);
  EXPECT_EQ(value_of(p, "A", ENTRY_FUNCTION, "g"), -1);
}

TEST_F(Broker, UnregisterOneTableOrAllOfAProvider) {
  start();
  const HPROVIDER p1 = PLG_alloc_provider_handle(0);
  const HPROVIDER p2 = PLG_alloc_provider_handle(0);
  const InterfaceEntry e[] = {{ENTRY_FUNCTION, "f", 1, 0}};
  // Listed by first registration, not by handle.
  PLG_register_interface(p2, "A", 1, e);
  PLG_register_interface(p1, "A", 1, e);
  PLG_register_interface(p1, "B", 1, e);
  PLG_register_interface(p2, "B", 1, e);
  // Four tables but two providers: each provider is counted once, however many tables it has.
  ASSERT_EQ(khost_provider_count(), 2);
  EXPECT_EQ(khost_provider_at(0), p2);
  EXPECT_EQ(khost_provider_at(1), p1);

  EXPECT_EQ(PLG_unregister_interface(p1, "A", 0, nullptr), 1);
  // -1 means that there is no such table, which differs from the 0 of a registered table without
  // entries.
  EXPECT_EQ(khost_entry_count(p1, "A"), -1);
  EXPECT_EQ(khost_entry_count(p1, "B"), 1);
  EXPECT_EQ(PLG_unregister_interface(p1, "A", 0, nullptr), 0);

  // A null name removes both A and B of p2 in one call.
  EXPECT_EQ(PLG_unregister_interface(p2, nullptr, 0, nullptr), 1);
  EXPECT_EQ(khost_interface_count(p2), 0);
  ASSERT_EQ(khost_provider_count(), 1);
  // p1 moves up from index 1 to 0 once p2 has no tables left, so an index must not be kept across
  // an unregister.
  EXPECT_EQ(khost_provider_at(0), p1);
  EXPECT_EQ(khost_entry_count(p1, "B"), 1) << "another provider's table went too";
  EXPECT_EQ(khost_provider_at(1), 0u);
}

TEST_F(Broker, FindMatchesKindAndName) {
  start();
  const HPROVIDER p = PLG_alloc_provider_handle(0);
  // The same name appears under two kinds with different values, so a search by name alone would
  // return 1 for both.
  const InterfaceEntry e[] = {
      {ENTRY_ATTRIBUTE, "Mute at max", 1, VALUE_NUMBER},
      {ENTRY_PREFERENCE, "Mute at max", 2, VALUE_NUMBER},
      {ENTRY_FUNCTION, "K3D_error", 0x40, 0},
  };
  ASSERT_EQ(PLG_register_interface(p, "T", 3, e), 1);
  EXPECT_EQ(value_of(p, "T", ENTRY_ATTRIBUTE, "Mute at max"), 1);
  EXPECT_EQ(value_of(p, "T", ENTRY_PREFERENCE, "Mute at max"), 2);
  EXPECT_EQ(value_of(p, "T", ENTRY_FUNCTION, "Mute at max"), -1);
  EXPECT_EQ(khost_find_function(p, "T", "Mute at max"), nullptr);
  EXPECT_NE(khost_find_function(p, "T", "K3D_error"), nullptr);
  EXPECT_EQ(khost_find_function(p, "other table", "K3D_error"), nullptr);
  EXPECT_EQ(khost_find_function(p + 1, "T", "K3D_error"), nullptr);
  // The out pointer is optional: with null, the call only tells whether the entry exists.
  EXPECT_EQ(khost_find(p, "T", ENTRY_FUNCTION, "K3D_error", nullptr), 1);
}

TEST_F(Broker, BadRegistrationsAreRefusedAndLeaveNothing) {
  start();
  const HPROVIDER p = PLG_alloc_provider_handle(0);
  const InterfaceEntry good{ENTRY_FUNCTION, "f", 1, 0};
  const InterfaceEntry unnamed{ENTRY_FUNCTION, nullptr, 1, 0};
  // Each case spoils one argument of an otherwise good registration, so a wrong acceptance points
  // at a single check. p is the only handle given out here, which makes p + 1 unknown to the host.
  struct Case {
    const char* what;
    HPROVIDER provider;
    const char* name;
    S32 count;
    const InterfaceEntry* entries;
  } cases[] = {
      {"null name", p, nullptr, 1, &good},   {"null entries", p, "T", 1, nullptr},
      {"negative count", p, "T", -1, &good}, {"entry without a name", p, "T", 1, &unnamed},
      {"provider 0", 0, "T", 1, &good},      {"handle never given out", p + 1, "T", 1, &good},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(PLG_register_interface(c.provider, c.name, c.count, c.entries), 0) << c.what;
    // Checked after every case, because a refused call must not leave a half-registered provider
    // for the next one.
    EXPECT_EQ(khost_provider_count(), 0) << c.what;
  }
  // A count of 0 is valid, unlike -1 above: the table exists and is empty.
  EXPECT_EQ(PLG_register_interface(p, "empty", 0, &good), 1);
  EXPECT_EQ(khost_entry_count(p, "empty"), 0);
}
