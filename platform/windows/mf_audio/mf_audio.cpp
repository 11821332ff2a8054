// The Media Foundation reader's steps over the platform calls: start-up, reader and
// format set-up, the read loop, the 16-bit conversion and the clean-up.
#include "tb/mf_audio.h"

#include <cstdio>
#include <exception>

namespace tb::mf_audio {

namespace fs = std::filesystem;

namespace {

constexpr std::uint32_t COINIT_MULTITHREADED = 0;
constexpr std::uint32_t MF_VERSION = 0x00020070;
constexpr std::uint32_t MFSTARTUP_FULL = 0;
// This and the next value are selectors that the source reader accepts in place of a stream
// number.
constexpr std::uint32_t ALL_STREAMS = 0xFFFFFFFE;
constexpr std::uint32_t FIRST_AUDIO_STREAM = 0xFFFFFFFD;
constexpr std::uint32_t CURRENT_MEDIA_TYPE_CHANGED = 0x20;
constexpr std::uint32_t END_OF_STREAM = 0x2;
constexpr std::uint32_t BITS_PER_SAMPLE = 16;

struct Guids {
  win::Guid major = win::Guid::parse("48eba18e-f8c9-4687-bf11-0a74c9f96a8f");         // MF_MT_MAJOR_TYPE
  win::Guid subtype = win::Guid::parse("f7e34c9a-42e8-4714-b74b-cb29d72c35e5");       // MF_MT_SUBTYPE
  win::Guid audio = win::Guid::parse("73647561-0000-0010-8000-00aa00389b71");         // MFMediaType_Audio
  win::Guid pcm = win::Guid::parse("00000001-0000-0010-8000-00aa00389b71");           // MFAudioFormat_PCM
  win::Guid channels_key = win::Guid::parse("37e48bf5-645e-4c5b-89de-ada9e29b696a");  // MF_MT_AUDIO_NUM_CHANNELS
  win::Guid rate_key = win::Guid::parse("5faeeae7-0290-4c31-9e8a-c534f68d9dba");      // ..._SAMPLES_PER_SECOND
  win::Guid bits_key = win::Guid::parse("f2deb57f-40fa-4764-aa33-ed4f2d1ff669");      // ..._BITS_PER_SAMPLE
};

void check(std::int32_t hr) {
  // Only negative results are failures; positive success codes pass.
  if (hr < 0) throw DecodeError(hr);
}

// What one call holds, given back in order however the call ends.
struct Session {
  MediaFoundation& mf;
  // Set only when the COM initialisation succeeded, because a refused one must not be balanced by
  // co_uninitialize.
  bool initialized = false;
  bool started = false;
  MediaFoundation::Object reader = nullptr;
  MediaFoundation::Object partial = nullptr;
  MediaFoundation::Object current = nullptr;

  Session(MediaFoundation& m, bool init) : mf(m), initialized(init) {}
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;
  ~Session() {
    // Interface pointers go first, while Media Foundation and COM are still running; then the two
    // are stopped in the reverse order of their start. Null pointers and unset flags skip whatever
    // was never reached.
    if (current) mf.release(current);
    if (partial) mf.release(partial);
    if (reader) mf.release(reader);
    if (started) mf.mf_shutdown();
    if (initialized) mf.co_uninitialize();
  }
};

// The objects of one read, released buffer first.
struct ReadObjects {
  MediaFoundation& mf;
  MediaFoundation::Object sample = nullptr;
  MediaFoundation::Object buffer = nullptr;

  explicit ReadObjects(MediaFoundation& m) : mf(m) {}
  ReadObjects(const ReadObjects&) = delete;
  ReadObjects& operator=(const ReadObjects&) = delete;
  ~ReadObjects() {
    // The buffer came from the sample, so it is given back before it.
    if (buffer) mf.release(buffer);
    if (sample) mf.release(sample);
  }
};

// Appends the bytes of the sample's contiguous buffer to `bytes`, unlocking the
// buffer even when the copy fails.
void append_sample(MediaFoundation& mf, ReadObjects& read, std::vector<std::uint8_t>& bytes) {
  // The buffer is stored in read at once, so its release is assured even if the lock below fails.
  check(mf.convert_to_contiguous_buffer(read.sample, &read.buffer));
  std::uint8_t* data = nullptr;
  std::uint32_t maximum = 0, length = 0;
  check(mf.lock(read.buffer, &data, &maximum, &length));
  // Holds a failure of the copy, such as running out of memory, until the buffer has been
  // unlocked.
  std::exception_ptr failed;
  try {
    // Never read past what the buffer holds.
    if (length > maximum || (data == nullptr && length > 0))
      throw RuntimeError("Media Foundation reported " + std::to_string(length) + " bytes in a buffer of " +
                         std::to_string(maximum) + ".");
    // With length 0 and a null pointer this is an empty range and appends nothing.
    bytes.insert(bytes.end(), data, data + length);
  } catch (...) {
    failed = std::current_exception();
  }
  const std::int32_t unlocked = mf.unlock(read.buffer);
  // The copy's failure takes precedence; the result of the unlock is reported only when the copy
  // succeeded.
  if (failed) std::rethrow_exception(failed);
  check(unlocked);
}

// Needs channels of at least 1, which the caller has checked, as the remainder below divides by
// it.
Decoded to_floats(const std::vector<std::uint8_t>& bytes, std::uint32_t channels, std::uint32_t rate) {
  if (bytes.size() % 2 != 0)
    throw RuntimeError("Media Foundation delivered " + std::to_string(bytes.size()) +
                       " bytes, not a whole number of 16-bit samples.");
  const std::size_t count = bytes.size() / 2;
  // For example, 10 bytes are 5 samples, which cannot be split into stereo frames.
  if (count % channels != 0)
    throw RuntimeError("Media Foundation delivered " + std::to_string(count) + " samples, not a whole number of " +
                       std::to_string(channels) + "-channel frames.");
  Decoded out;
  out.channels = static_cast<int>(channels);
  out.rate = static_cast<int>(rate);
  out.samples.resize(count);
  for (std::size_t i = 0; i < count; ++i) {
    // The low byte comes first: 00 80 gives 0x8000, which is -32768 as a signed value and -1.0
    // after the division. FF 7F gives 32767, just below 1.
    const auto v = static_cast<std::int16_t>(static_cast<std::uint16_t>(bytes[2 * i] | (bytes[2 * i + 1] << 8)));
    out.samples[i] = static_cast<float>(v) / 32768.0f;
  }
  return out;
}

}  // namespace

std::string decode_error_text(std::int32_t hr) {
  // Eight digits and the closing NUL.
  char digits[9];
  // Going through the unsigned type keeps the bit pattern: -2147024882 prints as 8007000E.
  std::snprintf(digits, sizeof digits, "%08X", static_cast<unsigned>(static_cast<std::uint32_t>(hr)));
  return std::string("Windows could not decode this audio (Media Foundation 0x") + digits + ").";
}

Decoded read_media_foundation(const fs::path& file, MediaFoundation& mf, std::string_view platform) {
  if (platform != win::PLATFORM_WINDOWS) throw RuntimeError(NOT_WINDOWS_MESSAGE);
  const Guids guid;
  // Comes before the session exists, so a missing library leaves nothing to undo.
  mf.load();
  // A thread already in a single-threaded apartment refuses; decoding works anyway,
  // and only a successful initialisation is balanced.
  Session s(mf, mf.co_initialize_ex(nullptr, COINIT_MULTITHREADED) >= 0);
  check(mf.mf_startup(MF_VERSION, MFSTARTUP_FULL));
  // Set only after the check, so a failed start is not followed by a shutdown.
  s.started = true;

  // A missing file is the reader's to report.
  const fs::path path = fs::weakly_canonical(fs::absolute(file));
  check(mf.mf_create_source_reader_from_url(path, nullptr, &s.reader));
  // Everything is switched off before the one stream is switched on; in the other order this call
  // would deselect the audio stream as well.
  check(mf.set_stream_selection(s.reader, ALL_STREAMS, 0));
  check(mf.set_stream_selection(s.reader, FIRST_AUDIO_STREAM, 1));

  // Ask for 16-bit PCM and nothing else, so rate and channels stay the file's.
  check(mf.mf_create_media_type(&s.partial));
  check(mf.set_guid(s.partial, guid.major, guid.audio));
  check(mf.set_guid(s.partial, guid.subtype, guid.pcm));
  check(mf.set_uint32(s.partial, guid.bits_key, BITS_PER_SAMPLE));
  check(mf.set_current_media_type(s.reader, FIRST_AUDIO_STREAM, nullptr, s.partial));
  // The requested type names no rate or channel count, so the complete type is read back from the
  // reader to learn them.
  check(mf.get_current_media_type(s.reader, FIRST_AUDIO_STREAM, &s.current));

  const auto integer = [&](const win::Guid& key) {
    std::uint32_t value = 0;
    // A missing attribute ends the decode with a DecodeError; the 0 above is never used as a
    // value.
    check(mf.get_uint32(s.current, key, &value));
    return value;
  };
  const std::uint32_t channels = integer(guid.channels_key);
  const std::uint32_t rate = integer(guid.rate_key);
  const std::uint32_t bits = integer(guid.bits_key);
  // The rate must also fit the result's int.
  if (bits != BITS_PER_SAMPLE || channels < 1 || rate < 1 || channels > 0x7fffffffu || rate > 0x7fffffffu)
    throw RuntimeError(UNSUPPORTED_FORMAT_MESSAGE);

  // Bytes of all reads are collected before conversion, so a sample or frame may be split between
  // two buffers; only the total has to be whole.
  std::vector<std::uint8_t> bytes;
  for (bool more = true; more;) {
    // Created anew for each read, so its sample and buffer are released before the next one and
    // memory held by the reader doesn't pile up.
    ReadObjects read(mf);
    std::uint32_t actual = 0, flags = 0;
    std::int64_t stamp = 0;
    check(mf.read_sample(s.reader, FIRST_AUDIO_STREAM, 0, &actual, &flags, &stamp, &read.sample));
    // Checked before the append, since bytes in a new format would be misread with the channels
    // and rate taken above. The sample just obtained is still released.
    if (flags & CURRENT_MEDIA_TYPE_CHANGED) throw RuntimeError(FORMAT_CHANGE_MESSAGE);
    // A successful read can come without a sample, at a gap or at the end of the stream; the loop
    // then simply goes on or ends.
    if (read.sample) append_sample(mf, read, bytes);
    // Evaluated after the append, so a sample that arrives together with the end flag is kept.
    more = (flags & END_OF_STREAM) == 0;
  }
  return to_floats(bytes, channels, rate);
}

Decoded read_media_foundation(const fs::path& file) {
  // Owned here, so it outlives the session inside the call, whose destructor still uses it.
  const auto mf = system_media_foundation();
  if (!mf) throw RuntimeError(NOT_WINDOWS_MESSAGE);
  return read_media_foundation(file, *mf);
}

#if !defined(_WIN32)
std::unique_ptr<MediaFoundation> system_media_foundation() { return nullptr; }
#endif

}  // namespace tb::mf_audio
