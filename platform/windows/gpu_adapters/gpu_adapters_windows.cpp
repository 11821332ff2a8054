// Windows: the enumeration's calls on the system's DXGI library, loaded from the
// system folder at each enumeration.
#include <windows.h>
#include <dxgi.h>

#include <cstddef>
#include <cstring>
#include <optional>

#include "tb/gpu_adapters.h"

namespace tb::gpu_adapters {

namespace {

// get_desc1 copies the whole structure as raw bytes, so the sizes must agree and the fields used
// here must sit at the same offsets. A mismatch stops the build instead of giving wrong memory
// sizes or flags.
static_assert(sizeof(Description) == sizeof(DXGI_ADAPTER_DESC1));
static_assert(offsetof(Description, video_memory) == offsetof(DXGI_ADAPTER_DESC1, DedicatedVideoMemory));
static_assert(offsetof(Description, luid_low) == offsetof(DXGI_ADAPTER_DESC1, AdapterLuid));
static_assert(offsetof(Description, flags) == offsetof(DXGI_ADAPTER_DESC1, Flags));

class SystemDxgi final : public Dxgi {
 public:
  void load() override {
    // Must run before create_factory1, which calls through create_. The library is kept in dxgi_
    // because the function pointer is only usable while it stays loaded.
    dxgi_.emplace(win::SharedLibrary::open_system(L"dxgi"));
    create_ = dxgi_->function<HRESULT(WINAPI*)(REFIID, void**)>("CreateDXGIFactory1");
  }
  std::int32_t create_factory1(const win::Guid& iid, Object* factory) override {
    GUID id;
    // The sixteen bytes are already in the memory order of GUID, so no field needs swapping.
    std::memcpy(&id, iid.data.data(), sizeof id);
    void* made = nullptr;
    const HRESULT hr = create_(id, &made);
    *factory = made;
    return hr;
  }
  std::int32_t enum_adapters1(Object factory, std::uint32_t index, Object* adapter) override {
    IDXGIAdapter1* got = nullptr;
    const HRESULT hr = static_cast<IDXGIFactory1*>(factory)->EnumAdapters1(index, &got);
    *adapter = got;
    return hr;
  }
  std::int32_t get_desc1(Object adapter, Description* description) override {
    DXGI_ADAPTER_DESC1 desc{};
    const HRESULT hr = static_cast<IDXGIAdapter1*>(adapter)->GetDesc1(&desc);
    // Copied on failure too; desc starts zeroed, so the caller gets defined values either way.
    std::memcpy(description, &desc, sizeof desc);
    return hr;
  }
  // Works for factory and adapter alike, since both interfaces derive from IUnknown by single
  // inheritance.
  std::uint32_t release(Object object) override { return static_cast<IUnknown*>(object)->Release(); }

 private:
  std::optional<win::SharedLibrary> dxgi_;
  HRESULT(WINAPI* create_)(REFIID, void**) = nullptr;
};

}  // namespace

std::unique_ptr<Dxgi> system_dxgi() { return std::make_unique<SystemDxgi>(); }

}  // namespace tb::gpu_adapters
