#pragma once
// mf_audio: decodes any audio file Windows itself can decode, in process, through the
// Media Foundation source reader in its synchronous 16-bit PCM mode. The audio tools
// call it on Windows when their own reader fails on a file.
//
// Each call loads the system libraries, initialises COM for the calling thread
// (multithreaded apartment), starts Media Foundation, decodes the whole first audio
// stream into memory and undoes all of it before it returns or fails. Nothing
// survives a call; calls on different threads are independent.
//
// Every platform call goes through MediaFoundation, one method per function or
// interface method the reader uses, so the steps run over a scripted fake in tests.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "tb/error.h"
#include "tb/win_binding.h"

namespace tb::mf_audio {

// Samples as the decoder delivered them, frame-major (all channels of frame 0, then
// frame 1, ...), at the file's own rate and channel count. Values lie in
// [-1, 32767/32768].
struct Decoded {
  std::vector<float> samples;  // frames() * channels values
  int channels = 0;
  int rate = 0;  // frames per second

  std::size_t frames() const { return channels > 0 ? samples.size() / static_cast<std::size_t>(channels) : 0; }
};

inline constexpr const char* UNSUPPORTED_FORMAT_MESSAGE = "Windows returned an unsupported PCM format.";
inline constexpr const char* FORMAT_CHANGE_MESSAGE = "The audio changes format during playback.";
inline constexpr const char* NOT_WINDOWS_MESSAGE = "Media Foundation decoding is only available on Windows.";

// "Windows could not decode this audio (Media Foundation 0x8007000E)." for the
// result `hr`, its unsigned 32-bit form as eight upper-case hexadecimal digits.
std::string decode_error_text(std::int32_t hr);

// A failed platform call: the decode error text and the result.
class DecodeError : public RuntimeError {
 public:
  explicit DecodeError(std::int32_t hr) : RuntimeError(decode_error_text(hr)), hr_(hr) {}
  std::int32_t hr() const { return hr_; }

 private:
  std::int32_t hr_;
};

// The platform calls of one decode. Objects are the platform's interface pointers
// (null when none); results are HRESULTs, negative for failure. One instance serves
// one call at a time.
class MediaFoundation {
 public:
  using Object = void*;
  virtual ~MediaFoundation() = default;

  // Loads ole32, mfplat and mfreadwrite (from the system folder) and finds the six
  // functions. Throws win::LibraryError / win::MissingSymbolError.
  virtual void load() = 0;

  // ole32
  virtual std::int32_t co_initialize_ex(void* reserved, std::uint32_t concurrency) = 0;
  virtual void co_uninitialize() = 0;
  // mfplat
  virtual std::int32_t mf_startup(std::uint32_t version, std::uint32_t flags) = 0;
  virtual std::int32_t mf_create_media_type(Object* type) = 0;
  virtual void mf_shutdown() = 0;
  // mfreadwrite
  virtual std::int32_t mf_create_source_reader_from_url(const std::filesystem::path& url, Object attributes,
                                                        Object* reader) = 0;

  // IUnknown::Release; the count is not used.
  virtual std::uint32_t release(Object object) = 0;
  // IMFSourceReader
  virtual std::int32_t set_stream_selection(Object reader, std::uint32_t stream, std::int32_t selected) = 0;
  virtual std::int32_t get_current_media_type(Object reader, std::uint32_t stream, Object* type) = 0;
  virtual std::int32_t set_current_media_type(Object reader, std::uint32_t stream, void* reserved, Object type) = 0;
  virtual std::int32_t read_sample(Object reader, std::uint32_t stream, std::uint32_t control, std::uint32_t* actual,
                                   std::uint32_t* flags, std::int64_t* stamp, Object* sample) = 0;
  // IMFAttributes of a media type
  virtual std::int32_t get_uint32(Object attributes, const win::Guid& key, std::uint32_t* value) = 0;
  virtual std::int32_t set_uint32(Object attributes, const win::Guid& key, std::uint32_t value) = 0;
  virtual std::int32_t set_guid(Object attributes, const win::Guid& key, const win::Guid& value) = 0;
  // IMFSample
  virtual std::int32_t convert_to_contiguous_buffer(Object sample, Object* buffer) = 0;
  // IMFMediaBuffer
  virtual std::int32_t lock(Object buffer, std::uint8_t** data, std::uint32_t* maximum, std::uint32_t* length) = 0;
  virtual std::int32_t unlock(Object buffer) = 0;
};

// This platform's Media Foundation: the system libraries on Windows (loaded by
// load()), nullptr elsewhere.
std::unique_ptr<MediaFoundation> system_media_foundation();

// Decodes `file` (relative paths are taken against the current folder, links
// resolved) into frames x channels floats at the file's rate.
// Throws RuntimeError(NOT_WINDOWS_MESSAGE) before any platform work when `platform`
// is not "win32"; the loader's error when a system library is missing; DecodeError
// for a failed platform call; RuntimeError(UNSUPPORTED_FORMAT_MESSAGE) for a
// delivered format that is not 16-bit with at least one channel and a rate of at
// least 1; RuntimeError(FORMAT_CHANGE_MESSAGE) when the format changes while
// reading; RuntimeError when a buffer reports more bytes than it holds or the bytes
// are not whole 16-bit frames. Every interface pointer obtained is released, Media
// Foundation shut down and COM uninitialised (each when started) however it ends.
Decoded read_media_foundation(const std::filesystem::path& file, MediaFoundation& mf,
                              std::string_view platform = win::current_platform());

// The same through system_media_foundation(); off Windows it throws
// RuntimeError(NOT_WINDOWS_MESSAGE).
Decoded read_media_foundation(const std::filesystem::path& file);

}  // namespace tb::mf_audio
