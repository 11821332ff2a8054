/*
 * Tests the Media Foundation decode without touching the real libraries. A test scripts a fake
 * platform with results per call, a delivered format and a list of reads, then runs
 * read_media_foundation over it. The fake answers from that script, and tests check the decoded
 * floats, the error text, the call log and how often each handed-out object was released. The
 * script has to be filled in before the decode starts, because buffers point into it while
 * reading. A fake also keeps its log, its objects and its place in the script, so cases run in a
 * loop build a new one each time.
 */
#include "tb/mf_audio.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <map>
#include <optional>

namespace tb::mf_audio {
namespace {

namespace fs = std::filesystem;
using Object = MediaFoundation::Object;

constexpr std::int32_t OK = 0;
constexpr std::int32_t S_FALSE = 1;
constexpr auto NOT_SUPPORTED = static_cast<std::int32_t>(0xC00D36C4u);  // unsupported byte stream
constexpr auto CHANGED_MODE = static_cast<std::int32_t>(0x80010106u);   // thread in another apartment
// Used without parentheses this is the constant; googletest's FAIL is a function-like macro and
// expands only when a parenthesis follows.
constexpr auto FAIL = static_cast<std::int32_t>(0x80004005u);
constexpr auto INVALID_ARG = static_cast<std::int32_t>(0x80070057u);

// One ReadSample as the fake answers it.
struct Read {
  // Takes only the flags and bytes, so a script can be written as a list of pairs. The results and
  // the maximum are changed on a finished Read where a test needs them.
  Read(std::uint32_t f, std::optional<std::vector<std::uint8_t>> b) : flags(f), bytes(std::move(b)) {}
  std::uint32_t flags = 0;
  std::optional<std::vector<std::uint8_t>> bytes;  // a sample holding these bytes, or no sample
  std::int32_t hr = OK;
  std::int32_t lock_hr = OK;
  std::int32_t unlock_hr = OK;
  std::optional<std::uint32_t> maximum;  // reported buffer size; the byte count when unset
};

// Media Foundation as a script: results per call, the delivered format, the reads.
// It logs every call and counts each object it hands out and each release.
class FakeMediaFoundation final : public MediaFoundation {
 public:
  // Script
  bool load_fails = false;
  std::int32_t co_initialize = OK;
  // Some calls use a finer key than their name, so that one use can fail alone:
  // "SetStreamSelection(all)", "SetGUID(major)", "GetUINT32(rate)".
  std::map<std::string, std::int32_t> results;  // by call name; OK when absent
  std::uint32_t channels = 2, rate = 44100, bits = 16;
  // Buffers keep pointers to these elements, so the vector must not change once a decode has
  // begun.
  std::vector<Read> reads;

  // Record
  std::vector<std::string> log;
  fs::path url;

  // Objects handed out, each released exactly once, and nothing else released.
  bool released_exactly_once(std::string* why) const {
    // Zero releases is a leak and two is a double release. Only the first offender is described in
    // `why`, which stays untouched when the result is true.
    for (const auto& o : objects_)
      if (o.releases != 1) {
        *why = o.kind + " released " + std::to_string(o.releases) + " times";
        return false;
      }
    // Looked at after the objects, so a wrong count on a known object is the one reported when
    // both happen.
    if (stray_releases_ > 0) {
      *why = "released an object it never got";
      return false;
    }
    return true;
  }
  std::size_t objects() const { return objects_.size(); }

  void load() override {
    // Logged before the throw, so a failed load still leaves its trace in the log.
    log.push_back("load");
    if (load_fails) throw win::LibraryError("mfplat.dll not found");
  }
  std::int32_t co_initialize_ex(void* reserved, std::uint32_t concurrency) override {
    // Pointer arguments are logged as 1 for null and 0 otherwise, which keeps addresses out of the
    // expected text.
    log.push_back("CoInitializeEx(" + std::to_string(reserved == nullptr) + "," + std::to_string(concurrency) + ")");
    return co_initialize;
  }
  void co_uninitialize() override { log.push_back("CoUninitialize"); }
  std::int32_t mf_startup(std::uint32_t version, std::uint32_t flags) override {
    log.push_back("MFStartup(" + hex(version) + "," + std::to_string(flags) + ")");
    return result("MFStartup");
  }
  std::int32_t mf_create_media_type(Object* type) override {
    log.push_back("MFCreateMediaType");
    return hand_out(result("MFCreateMediaType"), "partial", type);
  }
  void mf_shutdown() override { log.push_back("MFShutdown"); }
  std::int32_t mf_create_source_reader_from_url(const fs::path& path, Object attributes, Object* reader) override {
    // The path is kept in `url` instead of the log, so the expected log does not depend on how a
    // platform spells paths.
    log.push_back("MFCreateSourceReaderFromURL(" + std::to_string(attributes == nullptr) + ")");
    url = path;
    return hand_out(result("MFCreateSourceReaderFromURL"), "reader", reader);
  }
  // Released objects stay in the list, so a second release is counted on the same object instead
  // of reading freed memory. The 0 returned is fixed and says nothing of the count.
  std::uint32_t release(Object object) override {
    auto* o = find(object);
    log.push_back("Release(" + (o ? o->kind : std::string("?")) + ")");
    if (o)
      ++o->releases;
    else
      ++stray_releases_;
    return 0;
  }
  std::int32_t set_stream_selection(Object reader, std::uint32_t stream, std::int32_t selected) override {
    log.push_back("SetStreamSelection(" + kind(reader) + "," + hex(stream) + "," + std::to_string(selected) + ")");
    // Deselecting all streams and selecting one are the same call, so they get separate keys and
    // each can be made to fail.
    return result(stream == 0xFFFFFFFE ? "SetStreamSelection(all)" : "SetStreamSelection");
  }
  std::int32_t get_current_media_type(Object reader, std::uint32_t stream, Object* type) override {
    log.push_back("GetCurrentMediaType(" + kind(reader) + "," + hex(stream) + ")");
    return hand_out(result("GetCurrentMediaType"), "current", type);
  }
  std::int32_t set_current_media_type(Object reader, std::uint32_t stream, void* reserved, Object type) override {
    log.push_back("SetCurrentMediaType(" + kind(reader) + "," + hex(stream) + "," +
                  std::to_string(reserved == nullptr) + "," + kind(type) + ")");
    return result("SetCurrentMediaType");
  }
  std::int32_t read_sample(Object reader, std::uint32_t stream, std::uint32_t control, std::uint32_t* actual,
                           std::uint32_t* flags, std::int64_t* stamp, Object* sample) override {
    log.push_back("ReadSample(" + kind(reader) + "," + hex(stream) + "," + std::to_string(control) + ")");
    // A decode that misses the end of the stream gets a failure here instead of looping forever.
    // No output is written in this case.
    if (next_read_ >= reads.size()) return FAIL;  // read past the end of the script
    const Read& r = reads[next_read_];
    *actual = 0;
    *stamp = static_cast<std::int64_t>(next_read_) * 100000;
    *flags = r.flags;
    // A failed read or one without bytes hands out nothing and leaves `sample` as the caller set
    // it. The index in the name, as in "sample 1", lets the log tell reads apart and leads the
    // buffer back to its bytes.
    if (r.hr >= 0 && r.bytes) hand_out(OK, "sample " + std::to_string(next_read_), sample);
    // Moves on after a scripted failure too, so repeating the call would get the next entry, not
    // the same one.
    ++next_read_;
    return r.hr;
  }
  std::int32_t get_uint32(Object attributes, const win::Guid& key, std::uint32_t* value) override {
    const std::string name = key == channels_key_ ? "channels" : key == rate_key_ ? "rate" : key == bits_key_ ? "bits" : "?";
    log.push_back("GetUINT32(" + kind(attributes) + "," + name + ")");
    // An unknown key fails at once and leaves `value` alone. For a known key the value is written
    // even if the scripted result is a failure.
    if (name == "?") return INVALID_ARG;
    *value = name == "channels" ? channels : name == "rate" ? rate : bits;
    return result("GetUINT32(" + name + ")");
  }
  std::int32_t set_uint32(Object attributes, const win::Guid& key, std::uint32_t value) override {
    // A wrong key is not refused here. It appears as "?" and is caught only by a test that
    // compares the log.
    log.push_back("SetUINT32(" + kind(attributes) + "," + std::string(key == bits_key_ ? "bits" : "?") + "," +
                  std::to_string(value) + ")");
    return result("SetUINT32");
  }
  std::int32_t set_guid(Object attributes, const win::Guid& key, const win::Guid& value) override {
    const std::string k = key == major_ ? "major" : key == subtype_ ? "subtype" : "?";
    const std::string v = value == audio_ ? "audio" : value == pcm_ ? "pcm" : "?";
    log.push_back("SetGUID(" + kind(attributes) + "," + k + "," + v + ")");
    return result("SetGUID(" + k + ")");
  }
  std::int32_t convert_to_contiguous_buffer(Object sample, Object* buffer) override {
    log.push_back("ConvertToContiguousBuffer(" + kind(sample) + ")");
    const std::int32_t hr = result("ConvertToContiguousBuffer");
    // Returns before any object exists, so a failed conversion leaves only the sample to be
    // released.
    if (hr < 0) return hr;
    hand_out(OK, "buffer", buffer);
    // Drops the seven characters of "sample " and reads the rest as an index: "sample 1" gives 1,
    // hence reads[1]. Any other kind of object makes substr or stoul throw.
    find(*buffer)->read = &reads[std::stoul(kind(sample).substr(7))];
    return hr;
  }
  std::int32_t lock(Object buffer, std::uint8_t** data, std::uint32_t* maximum, std::uint32_t* length) override {
    log.push_back("Lock(" + kind(buffer) + ")");
    const Read* r = find(buffer)->read;
    // A failed lock writes none of the outputs. On success `data` points straight at the script's
    // bytes, and a scripted maximum may be smaller than the length, which a test uses.
    if (r->lock_hr < 0) return r->lock_hr;
    *data = const_cast<std::uint8_t*>(r->bytes->data());
    *length = static_cast<std::uint32_t>(r->bytes->size());
    *maximum = r->maximum.value_or(*length);
    return r->lock_hr;
  }
  std::int32_t unlock(Object buffer) override {
    // Logged before the result is known, so an unlock that fails still counts as having been
    // called.
    log.push_back("Unlock(" + kind(buffer) + ")");
    return find(buffer)->read->unlock_hr;
  }

 private:
  // What an Object handle points to in the fake. `kind` is the name shown in the log and
  // `releases` should end at exactly 1.
  struct FakeObject {
    std::string kind;
    int releases = 0;
    const Read* read = nullptr;  // a buffer's bytes
  };

  // Gives upper-case digits without prefix or padding, so 0x20070 is logged as "20070". Eight
  // digits and the terminator fit the array.
  static std::string hex(std::uint32_t v) {
    char text[16];
    std::snprintf(text, sizeof text, "%X", v);
    return text;
  }
  std::int32_t result(const std::string& call) const {
    const auto it = results.find(call);
    return it == results.end() ? OK : it->second;
  }
  // Fills `out` with a new object unless the call fails.
  std::int32_t hand_out(std::int32_t hr, const std::string& kind, Object* out) {
    // Only negative results are failures, as with HRESULT. A positive one such as S_FALSE still
    // hands out an object.
    if (hr < 0) return hr;
    objects_.push_back({kind});
    *out = &objects_.back();
    return hr;
  }
  // Compares addresses and never follows the handle, so an unknown pointer is harmless to look up.
  // Null matches nothing, which makes releasing null a stray release.
  FakeObject* find(Object object) {
    for (auto& o : objects_)
      if (&o == object) return &o;
    return nullptr;
  }
  std::string kind(Object object) {
    if (object == nullptr) return "null";
    const FakeObject* o = find(object);
    return o ? o->kind : "?";
  }

  // Handles are pointers to these elements. Appending to a deque does not move the existing ones,
  // while a growing vector would leave earlier handles dangling.
  std::deque<FakeObject> objects_;  // stable addresses
  int stray_releases_ = 0;
  std::size_t next_read_ = 0;
  // The published values, as bytes in memory, independent of the module's text.
  const win::Guid major_{{0x8e, 0xa1, 0xeb, 0x48, 0xc9, 0xf8, 0x87, 0x46, 0xbf, 0x11, 0x0a, 0x74, 0xc9, 0xf9, 0x6a, 0x8f}};
  const win::Guid subtype_{{0x9a, 0x4c, 0xe3, 0xf7, 0xe8, 0x42, 0x14, 0x47, 0xb7, 0x4b, 0xcb, 0x29, 0xd7, 0x2c, 0x35, 0xe5}};
  const win::Guid audio_{{0x61, 0x75, 0x64, 0x73, 0x00, 0x00, 0x10, 0x00, 0x80, 0x00, 0x00, 0xaa, 0x00, 0x38, 0x9b, 0x71}};
  const win::Guid pcm_{{0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10, 0x00, 0x80, 0x00, 0x00, 0xaa, 0x00, 0x38, 0x9b, 0x71}};
  const win::Guid channels_key_{{0xf5, 0x8b, 0xe4, 0x37, 0x5e, 0x64, 0x5b, 0x4c, 0x89, 0xde, 0xad, 0xa9, 0xe2, 0x9b, 0x69, 0x6a}};
  const win::Guid rate_key_{{0xe7, 0xea, 0xae, 0x5f, 0x90, 0x02, 0x31, 0x4c, 0x9e, 0x8a, 0xc5, 0x34, 0xf6, 0x8d, 0x9d, 0xba}};
  const win::Guid bits_key_{{0x7f, 0xb5, 0xde, 0xf2, 0xfa, 0x40, 0x64, 0x47, 0xaa, 0x33, 0xed, 0x4f, 0x2d, 0x1f, 0xf6, 0x69}};
};

// Builds sample bytes with the low byte first, whatever the byte order of the machine: 1 becomes
// 01 00 and -2 becomes FE FF. Going through uint16_t makes the shift work on the plain bit
// pattern.
std::vector<std::uint8_t> le16(std::initializer_list<std::int16_t> values) {
  std::vector<std::uint8_t> out;
  for (std::int16_t v : values) {
    const auto u = static_cast<std::uint16_t>(v);
    out.push_back(static_cast<std::uint8_t>(u & 0xff));
    out.push_back(static_cast<std::uint8_t>(u >> 8));
  }
  return out;
}

// The message of the failure a decode over `fake` ends with.
std::string failure_of(FakeMediaFoundation& fake) {
  try {
    // The platform name is passed in, so the decode path runs on whatever system builds the tests.
    read_media_foundation("a.wma", fake, "win32");
  } catch (const std::exception& e) {
    return e.what();
  }
  // Returned instead of failing here, so the caller's comparison shows that no exception came.
  return "(no failure)";
}

// These are bits of Read::flags and may be combined, as in EOS | 0x100.
constexpr std::uint32_t EOS = 0x2;
constexpr std::uint32_t CHANGED = 0x20;

// Every case ends with every object released once, whatever the outcome.
class MfAudio : public ::testing::Test {
 protected:
  // Looks only at `mf`. Tests that build further fakes have to check those themselves.
  void TearDown() override {
    std::string why;
    EXPECT_TRUE(mf.released_exactly_once(&why)) << why;
  }
  Decoded read() { return read_media_foundation("/music/song.m4a", mf, "win32"); }
  std::string failure() { return failure_of(mf); }
  bool logged(const std::string& call) const { return std::find(mf.log.begin(), mf.log.end(), call) != mf.log.end(); }
  FakeMediaFoundation mf;
};

TEST_F(MfAudio, DecodesTheFirstAudioStreamStepByStep) {
  // Four values at the default two channels are two frames. The second read has neither a sample
  // nor EOS, so the loop must go on to the third.
  mf.reads = {{0, le16({1, -1, 2, -2})}, {0x100, std::nullopt}, {EOS, std::nullopt}};
  const Decoded d = read();
  EXPECT_EQ(d.channels, 2);
  EXPECT_EQ(d.rate, 44100);
  EXPECT_EQ(d.samples, (std::vector<float>{1 / 32768.0f, -1 / 32768.0f, 2 / 32768.0f, -2 / 32768.0f}));
  // The whole order matters, not just the set of calls. Objects are released in reverse order of
  // creation, and all of them before MFShutdown and CoUninitialize.
  const std::vector<std::string> expected = {
      "load",
      "CoInitializeEx(1,0)",
      "MFStartup(20070,0)",
      "MFCreateSourceReaderFromURL(1)",
      "SetStreamSelection(reader,FFFFFFFE,0)",
      "SetStreamSelection(reader,FFFFFFFD,1)",
      "MFCreateMediaType",
      "SetGUID(partial,major,audio)",
      "SetGUID(partial,subtype,pcm)",
      "SetUINT32(partial,bits,16)",
      "SetCurrentMediaType(reader,FFFFFFFD,1,partial)",
      "GetCurrentMediaType(reader,FFFFFFFD)",
      "GetUINT32(current,channels)",
      "GetUINT32(current,rate)",
      "GetUINT32(current,bits)",
      "ReadSample(reader,FFFFFFFD,0)",
      "ConvertToContiguousBuffer(sample 0)",
      "Lock(buffer)",
      "Unlock(buffer)",
      "Release(buffer)",
      "Release(sample 0)",
      "ReadSample(reader,FFFFFFFD,0)",  // a tick without a sample: nothing appended
      "ReadSample(reader,FFFFFFFD,0)",
      "Release(current)",
      "Release(partial)",
      "Release(reader)",
      "MFShutdown",
      "CoUninitialize",
  };
  EXPECT_EQ(mf.log, expected);
  EXPECT_EQ(mf.url, fs::path("/music/song.m4a"));
}

TEST_F(MfAudio, ScalesSixteenBitSamplesByFullScale) {
  mf.channels = 1;
  mf.reads = {{EOS, le16({-32768, 32767, 0, 16384})}};
  const Decoded d = read();
  EXPECT_EQ(d.frames(), 4u);
  // Dividing by 32768 maps -32768 to exactly -1 and 16384 to 0.5, while 32767 stays just below 1.
  // These quotients are exact in a float, so comparing with equality is sound.
  EXPECT_EQ(d.samples, (std::vector<float>{-1.0f, 32767 / 32768.0f, 0.0f, 0.5f}));
}

TEST_F(MfAudio, EndOfStreamOnTheFirstReadGivesNoFrames) {
  // Three channels differ from the fake's default of two, which shows that the delivered count is
  // passed on even without samples.
  mf.channels = 3;
  mf.reads = {{EOS, std::nullopt}};
  const Decoded d = read();
  EXPECT_EQ(d.frames(), 0u);
  EXPECT_EQ(d.channels, 3);
}

TEST_F(MfAudio, TheSampleDeliveredWithEndOfStreamIsKept) {
  mf.channels = 1;
  // The last read carries both data and EOS, so the sample must be appended before the flag ends
  // the loop.
  mf.reads = {{0, le16({1})}, {EOS | 0x100, le16({2, 3})}};
  EXPECT_EQ(read().samples, (std::vector<float>{1 / 32768.0f, 2 / 32768.0f, 3 / 32768.0f}));
}

TEST(MfAudioError, TextIsTheUnsignedResultInEightUpperCaseDigits) {
  EXPECT_EQ(decode_error_text(NOT_SUPPORTED), "Windows could not decode this audio (Media Foundation 0xC00D36C4).");
  // -2147024894 has the same 32 bits as 0x80070002. The 0x1234 case checks the padding with zeros.
  EXPECT_EQ(decode_error_text(-2147024894), "Windows could not decode this audio (Media Foundation 0x80070002).");
  EXPECT_EQ(decode_error_text(0x1234), "Windows could not decode this audio (Media Foundation 0x00001234).");
}

TEST_F(MfAudio, AFailingReaderCreationIsTheDecodeErrorAfterTheCleanUp) {
  // Start-up has succeeded by this point, so both MFShutdown and CoUninitialize are due although
  // no reader exists.
  mf.results["MFCreateSourceReaderFromURL"] = NOT_SUPPORTED;
  EXPECT_EQ(failure(), "Windows could not decode this audio (Media Foundation 0xC00D36C4).");
  EXPECT_EQ(mf.log.back(), "CoUninitialize");
  EXPECT_TRUE(logged("MFShutdown"));
}

TEST_F(MfAudio, AFailedStartUpIsNotShutDownButCOMIsUninitialised) {
  // Only a start-up that succeeded is paired with MFShutdown. COM was initialised before it and
  // still has to be balanced.
  mf.results["MFStartup"] = FAIL;
  EXPECT_EQ(failure(), decode_error_text(FAIL));
  EXPECT_FALSE(logged("MFShutdown"));
  EXPECT_EQ(mf.log.back(), "CoUninitialize");
}

TEST_F(MfAudio, ASingleThreadedApartmentDecodesWithoutUninitialisingCOM) {
  // This result is negative, yet the decode goes on, since COM is usable on the thread in its
  // other mode. The failed call took no reference, so an uninitialise here would undo somebody
  // else's.
  mf.co_initialize = CHANGED_MODE;
  mf.reads = {{EOS, le16({5, 6})}};
  EXPECT_EQ(read().frames(), 1u);
  EXPECT_FALSE(logged("CoUninitialize"));
  EXPECT_EQ(mf.log.back(), "MFShutdown");
}

TEST_F(MfAudio, InitialisationThatReportsFalseIsStillBalanced) {
  // S_FALSE is a success code, and COM requires each successful CoInitializeEx to be matched by
  // one CoUninitialize.
  mf.co_initialize = S_FALSE;  // COM was already initialised on this thread
  mf.reads = {{EOS, std::nullopt}};
  read();
  EXPECT_EQ(mf.log.back(), "CoUninitialize");
}

TEST_F(MfAudio, RefusesDeliveredFormatsOtherThanSixteenBitPcm) {
  struct Case {
    std::uint32_t bits, channels, rate;
  };
  // The first three cases each break one field and the last breaks all three, which must still
  // give the same single message.
  for (const Case c : {Case{24, 2, 44100}, Case{16, 0, 44100}, Case{16, 2, 0}, Case{8, 0, 0}}) {
    FakeMediaFoundation fresh;
    fresh.bits = c.bits;
    fresh.channels = c.channels;
    fresh.rate = c.rate;
    EXPECT_EQ(failure_of(fresh), UNSUPPORTED_FORMAT_MESSAGE)
        << c.bits << " bits, " << c.channels << " channels, " << c.rate << " Hz";
    // The format is refused before any data is read. With no reads scripted, reading first would
    // give the error for FAIL instead.
    EXPECT_FALSE(std::find(fresh.log.begin(), fresh.log.end(), "ReadSample(reader,FFFFFFFD,0)") != fresh.log.end());
    std::string why;
    EXPECT_TRUE(fresh.released_exactly_once(&why)) << why;
  }
}

TEST_F(MfAudio, EachFailingPlatformCallIsTheDecodeErrorWithItsResult) {
  for (const char* call :
       {"SetStreamSelection(all)", "SetStreamSelection", "MFCreateMediaType", "SetGUID(major)", "SetGUID(subtype)",
        "SetUINT32", "SetCurrentMediaType", "GetCurrentMediaType", "GetUINT32(channels)", "GetUINT32(rate)",
        "GetUINT32(bits)", "ConvertToContiguousBuffer"}) {
    FakeMediaFoundation fresh;
    fresh.results[call] = INVALID_ARG;
    // One good sample is scripted so that the run gets as far as ConvertToContiguousBuffer, the
    // last call in the list.
    fresh.reads = {{EOS, le16({1, 2})}};
    EXPECT_EQ(failure_of(fresh), decode_error_text(INVALID_ARG)) << call;
    std::string why;
    EXPECT_TRUE(fresh.released_exactly_once(&why)) << call << ": " << why;
    // Whichever step failed, COM is uninitialised last, so the clean-up ran to its end.
    EXPECT_EQ(fresh.log.back(), "CoUninitialize") << call;
  }
}

TEST_F(MfAudio, AFormatChangeWhileReadingIsAnError) {
  // The first read is good, so the change arrives in mid-stream. The error replaces the whole
  // result, including the samples already decoded.
  mf.reads = {{0, le16({1, 2})}, {CHANGED, le16({3, 4})}};
  EXPECT_EQ(failure(), FORMAT_CHANGE_MESSAGE);
  // The sample delivered with the change is released, never read.
  EXPECT_FALSE(logged("ConvertToContiguousBuffer(sample 1)"));
  EXPECT_TRUE(logged("Release(sample 1)"));
}

TEST_F(MfAudio, FailuresInsideAReadReleaseThatReadsObjects) {
  // A null `message` stands for the decode error text of FAIL. `unlocked` tells whether the buffer
  // of the failing read was unlocked.
  struct Case {
    const char* what;
    Read read;
    const char* message;
    bool unlocked;
  };
  // Makes a good read of two samples, four bytes, and lets the given function break one part of
  // it. With the maximum set to 2 this gives the "4 bytes in a buffer of 2" case.
  const auto failing = [](auto spoil) {
    Read r(0, le16({1, 2}));
    spoil(r);
    return r;
  };
  const std::vector<Case> cases = {
      {"read fails", failing([](Read& r) { r.hr = FAIL; }), nullptr, false},
      {"lock fails", failing([](Read& r) { r.lock_hr = FAIL; }), nullptr, false},
      {"unlock fails", failing([](Read& r) { r.unlock_hr = FAIL; }), nullptr, true},
      {"length above maximum", failing([](Read& r) { r.maximum = 2; }),
       "Media Foundation reported 4 bytes in a buffer of 2.", true},
  };
  for (const auto& c : cases) {
    FakeMediaFoundation fresh;
    // A good read comes first, so the failure hits a decode that has already gone through one full
    // lock and release.
    fresh.reads = {{0, le16({7, 8})}, c.read};
    EXPECT_EQ(failure_of(fresh), c.message ? c.message : decode_error_text(FAIL)) << c.what;
    // The good read accounts for one Unlock, so a count of two means the failing read reached its
    // own. A failed lock must not be unlocked, but a bad length found after locking must be.
    const bool unlocked = std::count(fresh.log.begin(), fresh.log.end(), "Unlock(buffer)") == 2;
    EXPECT_EQ(unlocked, c.unlocked) << c.what;
    std::string why;
    EXPECT_TRUE(fresh.released_exactly_once(&why)) << c.what << ": " << why;
    EXPECT_EQ(fresh.log.back(), "CoUninitialize") << c.what;
  }
}

TEST_F(MfAudio, BytesThatAreNotWholeFramesAreAnErrorAfterTheCleanUp) {
  mf.channels = 1;
  // Three bytes cannot be split into two-byte samples, even for one channel.
  mf.reads = {{0, std::vector<std::uint8_t>{1, 2, 3}}, {EOS, std::nullopt}};
  EXPECT_EQ(failure(), "Media Foundation delivered 3 bytes, not a whole number of 16-bit samples.");
  EXPECT_EQ(mf.log.back(), "CoUninitialize");

  FakeMediaFoundation stereo;
  // Six bytes are three whole samples, but at the default two channels they make one and a half
  // frames, so the second check is the one that fails.
  stereo.reads = {{EOS, le16({1, 2, 3})}};
  EXPECT_EQ(failure_of(stereo), "Media Foundation delivered 3 samples, not a whole number of 2-channel frames.");
  std::string why;
  EXPECT_TRUE(stereo.released_exactly_once(&why)) << why;
}

TEST_F(MfAudio, ARelativePathIsResolvedAgainstTheCurrentFolder) {
  mf.reads = {{EOS, std::nullopt}};
  read_media_foundation("songs/../song.mp3", mf, "win32");
  // The "songs/.." part is resolved away, and the folder need not exist. The expectation is made
  // canonical too, so a current folder reached through a symbolic link still matches.
  EXPECT_EQ(mf.url, fs::weakly_canonical(fs::current_path() / "song.mp3"));
  EXPECT_TRUE(mf.url.is_absolute());
}

TEST_F(MfAudio, NothingIsTouchedOffWindowsOrWithoutTheLibraries) {
  try {
    read_media_foundation("a.mp3", mf, "linux");
    // With parentheses this is googletest's macro, reached only if the call above returns without
    // throwing.
    FAIL();
  } catch (const RuntimeError& e) {
    EXPECT_STREQ(e.what(), NOT_WINDOWS_MESSAGE);
  }
  // The platform is checked before load(), so not even that call is logged.
  EXPECT_TRUE(mf.log.empty());
  EXPECT_THROW(read_media_foundation("a.mp3"), RuntimeError);  // this build's own platform

  mf.load_fails = true;
  EXPECT_THROW(read_media_foundation("a.mp3", mf, "win32"), win::LibraryError);
  // A failed load is followed by no clean-up calls at all, since neither COM nor Media Foundation
  // was started.
  EXPECT_EQ(mf.log, std::vector<std::string>{"load"});
}

}  // namespace
}  // namespace tb::mf_audio
