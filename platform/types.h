// Basic types and calling convention shared by the module, the host and DirectSound.
#pragma once

#include <cstdint>

#if defined(_WIN32) && defined(__i386__)
#define K3D_STDCALL __attribute__((stdcall))
#else
#define K3D_STDCALL
#endif

#if defined(_WIN32)
#define K3D_EXPORT __declspec(dllexport)
#define K3D_IMPORT __declspec(dllimport)
#else
#define K3D_EXPORT __attribute__((visibility("default")))
#define K3D_IMPORT
#endif

using U32 = std::uint32_t;
using S32 = std::int32_t;
using DWORD = std::uint32_t;
using LONG = std::int32_t;
using HRESULT = std::int32_t;

// One entry of a table handed to the host's interface broker: 16 bytes on 32-bit Windows.
struct InterfaceEntry {
  S32 kind;             // ENTRY_FUNCTION, ENTRY_ATTRIBUTE or ENTRY_PREFERENCE
  const char* name;     // NUL-terminated
  std::intptr_t value;  // function address, or attribute/preference token
  S32 subtype;          // 0 for functions; value type code otherwise
};

enum : S32 { ENTRY_FUNCTION = 0, ENTRY_ATTRIBUTE = 1, ENTRY_PREFERENCE = 2 };
enum : S32 { VALUE_NUMBER = 2, VALUE_VERSION = 3, VALUE_TEXT = 7 };

#if defined(__i386__) || defined(_M_IX86)
static_assert(sizeof(InterfaceEntry) == 16, "interface entry must be 16 bytes");
#endif
