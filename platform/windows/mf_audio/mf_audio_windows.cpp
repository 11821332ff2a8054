// Windows: the reader's platform calls on the system's COM and Media Foundation
// libraries, loaded from the system folder at each decode.
#include <windows.h>
#include <mfapi.h>
#include <mfidl.h>
#include <mfreadwrite.h>

#include <cstring>
#include <optional>

#include "tb/mf_audio.h"

namespace tb::mf_audio {

namespace {

// Copies the bytes as they stand, with no swapping, so win::Guid has to hold them in the memory
// order of a Windows GUID. The assertion keeps the copy at 16 bytes.
GUID to_guid(const win::Guid& g) {
  static_assert(sizeof(GUID) == 16);
  GUID out;
  std::memcpy(&out, g.data.data(), sizeof out);
  return out;
}

// An unchecked cast: the handle must really be a T, or null, which stays null.
template <typename T>
T* as(MediaFoundation::Object object) {
  return static_cast<T*>(object);
}

// Forwards each call to the system and turns its types into those of the interface. load() must
// have succeeded before the free functions are used, because their pointers start as null and are
// called without a check.
class SystemMediaFoundation final : public MediaFoundation {
 public:
  // Opens all three libraries before looking up any function. An exception on the way leaves the
  // remaining pointers unset. Calling it again replaces the libraries and fetches every pointer
  // anew.
  void load() override {
    ole32_.emplace(win::SharedLibrary::open_system(L"ole32"));
    mfplat_.emplace(win::SharedLibrary::open_system(L"mfplat"));
    mfreadwrite_.emplace(win::SharedLibrary::open_system(L"mfreadwrite"));
    // A lookup by name knows nothing of parameters, so the type written here must match the
    // system's declaration, including WINAPI.
    co_initialize_ex_ = ole32_->function<HRESULT(WINAPI*)(LPVOID, DWORD)>("CoInitializeEx");
    co_uninitialize_ = ole32_->function<void(WINAPI*)()>("CoUninitialize");
    mf_startup_ = mfplat_->function<HRESULT(WINAPI*)(ULONG, DWORD)>("MFStartup");
    mf_create_media_type_ = mfplat_->function<HRESULT(WINAPI*)(IMFMediaType**)>("MFCreateMediaType");
    mf_shutdown_ = mfplat_->function<HRESULT(WINAPI*)()>("MFShutdown");
    create_reader_ = mfreadwrite_->function<HRESULT(WINAPI*)(LPCWSTR, IMFAttributes*, IMFSourceReader**)>(
        "MFCreateSourceReaderFromURL");
  }

  std::int32_t co_initialize_ex(void* reserved, std::uint32_t concurrency) override {
    // HRESULT is a signed 32-bit value, so failures remain negative for the caller.
    return co_initialize_ex_(reserved, concurrency);
  }
  void co_uninitialize() override { co_uninitialize_(); }
  std::int32_t mf_startup(std::uint32_t version, std::uint32_t flags) override { return mf_startup_(version, flags); }
  std::int32_t mf_create_media_type(Object* type) override {
    // The call needs a typed pointer to write to, so a local takes the result. Starting at null,
    // it gives the caller null if the call fails without writing, and `type` is assigned in either
    // case.
    IMFMediaType* made = nullptr;
    const HRESULT hr = mf_create_media_type_(&made);
    *type = made;
    return hr;
  }
  // The system function returns a result, but the interface has no room for one, so it is dropped.
  void mf_shutdown() override { mf_shutdown_(); }
  std::int32_t mf_create_source_reader_from_url(const std::filesystem::path& url, Object attributes,
                                                Object* reader) override {
    IMFSourceReader* made = nullptr;
    // On Windows a path holds wide characters, so c_str() fits LPCWSTR directly. Null attributes
    // pass through as null.
    const HRESULT hr = create_reader_(url.c_str(), as<IMFAttributes>(attributes), &made);
    *reader = made;
    return hr;
  }

  // Works for each kind of object handed out here, because COM interfaces begin with the IUnknown
  // functions. The object may be gone afterwards, so the handle must not be used again.
  std::uint32_t release(Object object) override { return as<IUnknown>(object)->Release(); }
  std::int32_t set_stream_selection(Object reader, std::uint32_t stream, std::int32_t selected) override {
    return as<IMFSourceReader>(reader)->SetStreamSelection(stream, selected);
  }
  std::int32_t get_current_media_type(Object reader, std::uint32_t stream, Object* type) override {
    // The returned type carries a reference of its own, which the caller has to release.
    IMFMediaType* got = nullptr;
    const HRESULT hr = as<IMFSourceReader>(reader)->GetCurrentMediaType(stream, &got);
    *type = got;
    return hr;
  }
  std::int32_t set_current_media_type(Object reader, std::uint32_t stream, void* reserved, Object type) override {
    return as<IMFSourceReader>(reader)->SetCurrentMediaType(stream, static_cast<DWORD*>(reserved),
                                                            as<IMFMediaType>(type));
  }
  std::int32_t read_sample(Object reader, std::uint32_t stream, std::uint32_t control, std::uint32_t* actual,
                           std::uint32_t* flags, std::int64_t* stamp, Object* sample) override {
    // DWORD and std::uint32_t are different types on Windows even at the same size, so locals
    // receive the values and are copied out.
    DWORD got_stream = 0, got_flags = 0;
    LONGLONG got_stamp = 0;
    // ReadSample may succeed without a sample, for a gap or at the end of the stream. `sample` is
    // then null, so success alone does not mean there is data.
    IMFSample* got = nullptr;
    const HRESULT hr =
        as<IMFSourceReader>(reader)->ReadSample(stream, control, &got_stream, &got_flags, &got_stamp, &got);
    *actual = got_stream;
    *flags = got_flags;
    *stamp = got_stamp;
    *sample = got;
    return hr;
  }
  // Reads from a media type only, as the cast shows. The value is 0 when the call fails without
  // writing one.
  std::int32_t get_uint32(Object attributes, const win::Guid& key, std::uint32_t* value) override {
    UINT32 got = 0;
    const HRESULT hr = as<IMFMediaType>(attributes)->GetUINT32(to_guid(key), &got);
    *value = got;
    return hr;
  }
  std::int32_t set_uint32(Object attributes, const win::Guid& key, std::uint32_t value) override {
    return as<IMFMediaType>(attributes)->SetUINT32(to_guid(key), value);
  }
  std::int32_t set_guid(Object attributes, const win::Guid& key, const win::Guid& value) override {
    return as<IMFMediaType>(attributes)->SetGUID(to_guid(key), to_guid(value));
  }
  std::int32_t convert_to_contiguous_buffer(Object sample, Object* buffer) override {
    // The buffer has its own reference, so it is released separately from the sample.
    IMFMediaBuffer* got = nullptr;
    const HRESULT hr = as<IMFSample>(sample)->ConvertToContiguousBuffer(&got);
    *buffer = got;
    return hr;
  }
  // The pointer is valid only until the matching unlock(). `length` counts the bytes in use and
  // `maximum` the bytes allocated.
  std::int32_t lock(Object buffer, std::uint8_t** data, std::uint32_t* maximum, std::uint32_t* length) override {
    BYTE* got = nullptr;
    DWORD got_maximum = 0, got_length = 0;
    const HRESULT hr = as<IMFMediaBuffer>(buffer)->Lock(&got, &got_maximum, &got_length);
    *data = got;
    *maximum = got_maximum;
    *length = got_length;
    return hr;
  }
  std::int32_t unlock(Object buffer) override { return as<IMFMediaBuffer>(buffer)->Unlock(); }

 private:
  // Empty until load(). The function pointers below lead into these libraries, so they must stay
  // open as long as any pointer is in use.
  std::optional<win::SharedLibrary> ole32_, mfplat_, mfreadwrite_;
  HRESULT(WINAPI* co_initialize_ex_)(LPVOID, DWORD) = nullptr;
  void(WINAPI* co_uninitialize_)() = nullptr;
  HRESULT(WINAPI* mf_startup_)(ULONG, DWORD) = nullptr;
  HRESULT(WINAPI* mf_create_media_type_)(IMFMediaType**) = nullptr;
  HRESULT(WINAPI* mf_shutdown_)() = nullptr;
  HRESULT(WINAPI* create_reader_)(LPCWSTR, IMFAttributes*, IMFSourceReader**) = nullptr;
};

}  // namespace

// Creating the object loads nothing; the libraries are opened only when load() is called.
std::unique_ptr<MediaFoundation> system_media_foundation() { return std::make_unique<SystemMediaFoundation>(); }

}  // namespace tb::mf_audio
