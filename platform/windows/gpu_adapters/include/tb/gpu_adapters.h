#pragma once
// gpu_adapters: the graphics adapters of a Windows machine, as DXGI enumerates them,
// and the hardware adapter with the most dedicated video memory, for the model
// runtime's choice of inference device. Off Windows there is no adapter.
//
// Every DXGI call goes through Dxgi, so the steps run over a scripted fake in tests.
// Nothing is kept between calls; every call enumerates afresh. Thread-safe.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tb/win_binding.h"

namespace tb::gpu_adapters {

// One enumerated adapter.
struct Adapter {
  std::uint32_t index = 0;       // enumeration index: what preferred_adapter answers
  std::string name;              // description, UTF-8
  bool software = false;         // the software-adapter flag (0x2) is set
  std::uint64_t video_memory = 0;  // dedicated video memory, bytes

  friend bool operator==(const Adapter&, const Adapter&) = default;
};

// At most this many adapters are enumerated (indices 0..31).
inline constexpr std::uint32_t MAX_ADAPTERS = 32;
inline constexpr std::uint32_t SOFTWARE_FLAG = 0x2;

// An adapter whose lower-cased name holds one of these is never chosen.
inline constexpr std::string_view EXCLUDED_NAMES[] = {"software", "basic render", "warp", "parallels",
                                                      "remote display"};

// An adapter description in the platform's layout (DXGI_ADAPTER_DESC1).
struct Description {
  char16_t name[128];  // UTF-16, up to the first NUL (all 128 units when there is none)
  std::uint32_t vendor;
  std::uint32_t device;
  std::uint32_t subsystem;
  std::uint32_t revision;
  std::uintptr_t video_memory;
  std::uintptr_t system_memory;
  std::uintptr_t shared_memory;
  std::uint32_t luid_low;
  std::int32_t luid_high;
  std::uint32_t flags;
};

// The DXGI calls of one enumeration. Objects are the platform's interface pointers;
// results are HRESULTs, negative for failure. One instance serves one call at a time.
class Dxgi {
 public:
  using Object = void*;
  virtual ~Dxgi() = default;
  // Loads dxgi (from the system folder) and finds CreateDXGIFactory1.
  // Throws win::LibraryError / win::MissingSymbolError.
  virtual void load() = 0;
  virtual std::int32_t create_factory1(const win::Guid& iid, Object* factory) = 0;
  virtual std::int32_t enum_adapters1(Object factory, std::uint32_t index, Object* adapter) = 0;  // IDXGIFactory1
  virtual std::int32_t get_desc1(Object adapter, Description* description) = 0;                    // IDXGIAdapter1
  virtual std::uint32_t release(Object object) = 0;                                                // IUnknown
};

// This platform's DXGI: the system library on Windows (loaded by load()), nullptr elsewhere.
std::unique_ptr<Dxgi> system_dxgi();

// The adapters in enumeration order, software ones included. Empty when `platform`
// is not "win32" (nothing is called then), when dxgi or its factory function is
// missing, or when the factory cannot be created. Enumeration stops at the first
// failing index or after MAX_ADAPTERS; an adapter whose description cannot be read
// is left out. Every object obtained is released; errors of other kinds than the
// load failures reach the caller.
std::vector<Adapter> adapters(Dxgi& dxgi, std::string_view platform = win::current_platform());
std::vector<Adapter> adapters();  // through system_dxgi()

// The index of the adapter with the most dedicated video memory (the first enumerated
// on a tie) among those neither flagged as software nor named like an excluded one
// (any letter case); none when no adapter qualifies.
std::optional<std::uint32_t> preferred_adapter(Dxgi& dxgi, std::string_view platform = win::current_platform());
std::optional<std::uint32_t> preferred_adapter();  // through system_dxgi()

}  // namespace tb::gpu_adapters
