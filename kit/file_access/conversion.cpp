/*
 * Moves audio between files in blocks, so that only the in-memory loader holds a whole file at
 * once. The two decoding converters pull interleaved floats from one source class, which must be
 * opened, then given its target rate, then read until it delivers no frames. The raw wrapper skips
 * decoding and passes sample bytes straight to the file layer. The merger keeps its running sum in
 * the output file and reads it back for each further input. In the converters an error from the
 * copying takes precedence over one from closing the destination.
 */
#include "kit/file_access/conversion.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <vector>

#include "kit/file_access/audio_file_io.h"
#include "kit/file_access/fourcc.h"
#include "kit/file_access/pcm_audio_file.h"
#include "kit/file_access/platform_audio.h"
#include "kit/platform/log.h"
#include "kit/platform/resampler.h"

namespace {

constexpr std::uint32_t kAIFF = FourCC("AIFF");
constexpr std::uint32_t kWAVE = FourCC("WAVE");
// Sets the size of the resampler's input block, the AIFF conversion buffer and the merge blocks,
// in frames; buffers multiply it by the channel count.
constexpr std::uint32_t kBlockFrames = 65536;

// The logger is allocated once and never destroyed, so logging still works while other static
// objects are being torn down.
const kit::log::Logger& Log() {
  static const kit::log::Logger* l = new kit::log::Logger("CWFiles", "Conversion");
  return *l;
}

// A decodable audio file read as interleaved floats at a chosen rate: the
// conversion stream delivers the file's own rate, libsoxr converts.
class FloatSource {
 public:
  // The caller's pointer is set only after every step succeeded; on an error it stays as it was
  // and the half-built source is freed.
  static OSStatus Open(const CFileRef& ref, std::unique_ptr<FloatSource>& out) {
    const char* path = ref.IsValid() ? ref.GetPath() : nullptr;
    if (!path) return kCWParamErr;
    std::unique_ptr<FloatSource> s(new (std::nothrow) FloatSource);
    if (!s) return kCWMemFull;
    OSStatus status = kit::pal::ExtAudioFile::open(path, s->stream_);
    if (status != kCWNoErr) return status;
    AudioStreamBasicDescription file{};
    std::uint32_t size = sizeof file;
    status = s->stream_->get_property(kExtAudioFilePropertyFileDataFormat, &size, &file);
    size = sizeof s->frames_;
    if (status == kCWNoErr) status = s->stream_->get_property(kExtAudioFilePropertyFileLengthFrames, &size, &s->frames_);
    if (status != kCWNoErr) return status;
    s->rate_ = file.mSampleRate;
    s->channels_ = static_cast<int>(file.mChannelsPerFrame);
    // Asks for packed 32-bit floats at the file's own rate, so the stream decodes without changing
    // the rate. A stereo frame takes 4 * 2 = 8 bytes.
    AudioStreamBasicDescription client{};
    client.mSampleRate = file.mSampleRate;
    client.mFormatID = FourCC("lpcm");
    client.mFormatFlags = kAudioFormatFlagIsFloat | kAudioFormatFlagIsPacked;
    client.mChannelsPerFrame = file.mChannelsPerFrame;
    client.mBitsPerChannel = 32;
    client.mBytesPerFrame = client.mBytesPerPacket = 4 * file.mChannelsPerFrame;
    client.mFramesPerPacket = 1;
    status = s->stream_->set_property(kExtAudioFilePropertyClientDataFormat, sizeof client, &client);
    if (status != kCWNoErr) return status;
    out = std::move(s);
    return kCWNoErr;
  }

  std::int64_t frames() const { return frames_; }
  double rate() const { return rate_; }
  int channels() const { return channels_; }

  // Converts to `target` Hz from here on (not at all when it is the file's rate).
  OSStatus SetTargetRate(double target) {
    // With equal rates no resampler is made, and its absence is what makes Read take the direct
    // path.
    if (target == rate_) return kCWNoErr;
    try {
      kit::resample::Params p;
      p.source_rate_hz = rate_;
      p.target_rate_hz = target;
      p.channels = channels_;
      p.quality = kit::resample::kQualityMax;
      resampler_ = std::make_unique<kit::resample::StreamResampler>(p);
      // The input block exists only when resampling; the direct path decodes into the caller's
      // buffer.
      block_.resize(static_cast<std::size_t>(kBlockFrames) * static_cast<std::size_t>(channels_));
    } catch (const std::bad_alloc&) {
      return kCWMemFull;
    } catch (...) {
      return kCWParamErr;
    }
    return kCWNoErr;
  }

  // Up to `count` frames into `out`; *got becomes the frames delivered, 0 at
  // the end.
  OSStatus Read(float* out, std::uint32_t count, std::uint32_t* got) {
    *got = 0;
    // Without a resampler the stream fills the caller's buffer directly. The last argument is its
    // capacity in bytes, 4 for each float.
    if (!resampler_) {
      std::uint32_t frames = count;
      const OSStatus status = stream_->read(&frames, out, count * 4 * static_cast<std::uint32_t>(channels_));
      if (status == kCWNoErr) *got = frames;
      return status;
    }
    const auto channels = static_cast<std::size_t>(channels_);
    std::size_t produced = 0;
    // One fill may deliver fewer frames than wanted, so filling repeats until the request is met
    // or the source runs dry.
    while (produced < count) {
      // Frames handed before the last block of this fill, and where that block started.
      std::size_t earlier = 0, start = used_;
      bool first = true;
      // The resampler may ask for input several times within one fill. A repeated request means
      // the previous block was taken whole, so its frames are added to earlier before the next
      // block is loaded.
      auto input = [&](std::size_t) -> kit::resample::InputBlock {
        if (!first) {
          earlier += filled_ - start;
          used_ = filled_;
        }
        first = false;
        // The block is refilled only once it is used up, since Refill overwrites it. After the end
        // an empty block goes out with the end mark set, which lets the resampler flush its tail.
        if (used_ >= filled_ && !ended_) Refill();
        start = used_;
        return {block_.data() + used_ * channels, filled_ - used_, ended_};
      };
      kit::resample::StreamResampler::Fill fill;
      try {
        fill = resampler_->fill(out + produced * channels, count - produced, input);
      } catch (...) {
        return kCWParamErr;
      }
      // The consumed count covers all blocks of this fill, so earlier ones are subtracted. With
      // 536 frames left in the old block, a refill and 1000 consumed, used_ becomes 0 + (1000 -
      // 536) = 464. The min keeps the unsigned subtraction from wrapping.
      used_ = start + (fill.consumed - std::min(fill.consumed, earlier));
      produced += fill.produced;
      // A fill that neither takes nor gives frames would repeat forever, so it ends the loop as
      // well.
      if (fill.finished || (fill.produced == 0 && fill.consumed == 0)) break;
    }
    *got = static_cast<std::uint32_t>(produced);
    // Frames already made are delivered first. A decoding error held in status_ surfaces on a
    // later call that has none left; at a normal end that call gives 0 frames and no error.
    return produced > 0 ? kCWNoErr : status_;
  }

 private:
  // Loads the next decoded block. A failed read counts as an empty one, so it also sets ended_ and
  // no further read is tried.
  void Refill() {
    std::uint32_t frames = kBlockFrames;
    const OSStatus status = stream_->read(&frames, block_.data(), static_cast<std::uint32_t>(block_.size() * 4));
    used_ = 0;
    filled_ = status == kCWNoErr ? frames : 0;
    if (status != kCWNoErr) status_ = status;
    if (filled_ == 0) ended_ = true;
  }

  std::unique_ptr<kit::pal::ExtAudioFile> stream_;
  // Null while the file's own rate is kept.
  std::unique_ptr<kit::resample::StreamResampler> resampler_;
  std::vector<float> block_;
  // Both count frames, not samples. The unread part of block_ runs from used_ up to filled_.
  std::size_t filled_ = 0, used_ = 0;
  bool ended_ = false;
  // The decoding error that ended the input, kept until Read has no more frames to return.
  OSStatus status_ = kCWNoErr;
  // Length at the file's own rate; TargetLength turns it into output frames.
  std::int64_t frames_ = 0;
  double rate_ = 0;
  int channels_ = 0;
};

// Frames at `target` Hz of a source of `frames` at `rate`, in whole Hz as the
// converters count.
std::int64_t TargetLength(std::int64_t frames, double rate, double target) {
  // Fractions of a hertz and of a frame are dropped: 1000 frames from 48000 to 44100 Hz give 918,
  // not 918.75. A rate below 1 Hz gives 0, which avoids dividing by zero.
  const auto from = static_cast<std::int64_t>(rate), to = static_cast<std::int64_t>(target);
  return from > 0 ? frames * to / from : 0;
}

}  // namespace

// A table because the values follow no formula: 4 channels give 3, while 8 give 9.
int BusFormatForChannelCount(int channels) {
  switch (channels) {
    case 1: return 1;
    case 2: return 2;
    case 4: return 3;
    case 6: return 5;
    case 7: return 6;
    case 8: return 9;
    case 10: return 12;
    case 12: return 13;
    case 14: return 14;
    case 16: return 15;
    default: return 0;
  }
}

// The output length is worked out before the file is created, as creation takes it as an argument.
// Copying then stops at that length or when the source ends, whichever comes first.
OSStatus ConvertAudioFileToAIFF(const CFileRef& destination, const CFileRef& source, double sampleRate, int bits) {
  std::unique_ptr<FloatSource> in;
  OSStatus status = FloatSource::Open(source, in);
  if (status != kCWNoErr) return status;
  const double target = sampleRate == 0 ? 44100.0 : sampleRate;
  std::int64_t length = TargetLength(in->frames(), in->rate(), target);
  status = in->SetTargetRate(target);
  if (status != kCWNoErr) return status;
  std::vector<float> buffer;
  try {
    buffer.resize(static_cast<std::size_t>(kBlockFrames) * static_cast<std::size_t>(in->channels()));
  } catch (const std::bad_alloc&) {
    return kCWMemFull;
  }
  const int bus = BusFormatForChannelCount(in->channels());
  // The sample data of an AIFF file stays below 0x7F000000 bytes.
  const std::int64_t frameBytes = std::int64_t{GetNumChannelsForFormat(bus)} * (bits / 8);
  // For 16-bit stereo a frame is 4 bytes, so the limit is 532676608 frames. A depth under 8 bits
  // makes frameBytes 0, and the length becomes 0 instead of dividing by it.
  length = frameBytes >= 1 ? std::min<std::int64_t>(length, 0x7F000000 / frameBytes) : 0;
  CAudioFileIO out;
  status = out.CreateAndOpenCommon(destination, static_cast<long>(length), static_cast<TAudioBusFormat>(bus), 0, bits,
                                   static_cast<long>(target), kAIFF, true);
  if (status != kCWNoErr) return status;
  for (std::int64_t at = 0; at < length;) {
    std::uint32_t got = 0;
    // The last request is cut to what remains, so surplus frames from the resampler never run past
    // the length the file was created with.
    status = in->Read(buffer.data(), static_cast<std::uint32_t>(std::min<std::int64_t>(kBlockFrames, length - at)), &got);
    if (status != kCWNoErr || got == 0) break;
    status = out.Write(buffer.data(), static_cast<long>(at), static_cast<long>(got));
    if (status != kCWNoErr) break;
    at += got;
  }
  // The file is closed after a failed block too, and the earlier error is the one returned.
  const OSStatus closed = out.Close();
  return status != kCWNoErr ? status : closed;
}

// Everything that can fail early comes before the destination is created, because creating it
// erases an existing file. Bad arguments, an unreadable source or a lack of buffer memory
// therefore leave the old destination in place.
OSStatus ConvertAudioFileToLPCM(const CFileRef& destination, const CFileRef& source, std::uint32_t fileType,
                                double sampleRate, int bits, int (*progress)(float, CProgressBar*),
                                CProgressBar* bar) {
  if (fileType != kAIFF && fileType != kWAVE && fileType != FourCC("caff")) return kCWParamErr;
  if (bits < 8 || bits > 32 || bits % 8) return kCWParamErr;
  std::unique_ptr<FloatSource> in;
  OSStatus status = FloatSource::Open(source, in);
  if (status != kCWNoErr) return status;
  // Must stay ahead of creating the output, so that an empty source does not replace an existing
  // file.
  if (in->frames() <= 0) return kCWNoErr;
  const double target = sampleRate == 0 ? 44100.0 : sampleRate;
  const int channels = in->channels();

  AudioStreamBasicDescription client{};
  client.mSampleRate = target;
  client.mFormatID = FourCC("lpcm");
  // The flags 14 mean big-endian, signed and packed, for AIFF and CAF; 12 drops big-endian for
  // WAVE; 8 is packed alone, as 8-bit WAVE samples are unsigned.
  client.mFormatFlags = fileType != kWAVE ? 14u : bits == 8 ? 8u : 12u;
  // The file layer writes 32-bit samples as floats.
  if (bits == 32) client.mFormatFlags = (client.mFormatFlags & ~kAudioFormatFlagIsSignedInteger) | kAudioFormatFlagIsFloat;
  client.mBytesPerFrame = client.mBytesPerPacket = static_cast<std::uint32_t>((bits / 8) * channels);
  client.mFramesPerPacket = 1;
  client.mChannelsPerFrame = static_cast<std::uint32_t>(channels);
  client.mBitsPerChannel = static_cast<std::uint32_t>(bits);

  // This estimate only scales the progress fraction. The loop below runs until the source is dry
  // and does not stop at it.
  std::int64_t expected = TargetLength(in->frames(), in->rate(), target);
  const std::int64_t busBytes = std::int64_t{GetNumChannelsForFormat(BusFormatForChannelCount(channels))} * (bits / 8);
  if (busBytes >= 1) {
    const std::int64_t limit = fileType == kAIFF ? 0x7F000000LL : 0x7F00000000LL;
    expected = std::min<std::int64_t>({expected, limit / busBytes, 2147483647});
  }
  status = in->SetTargetRate(target);
  if (status != kCWNoErr) return status;

  // Aims at blocks of 64 KB: 16-bit stereo has 4 bytes a frame, hence 16384 frames. The lower
  // bound of 1 keeps very wide frames from giving an empty block.
  const std::uint32_t framesPerBlock = std::max<std::uint32_t>(65536 / client.mBytesPerFrame, 1);
  std::vector<std::uint8_t> bytes;
  std::vector<float> floats;
  try {
    bytes.resize(static_cast<std::size_t>(framesPerBlock) * client.mBytesPerFrame);
    floats.resize(static_cast<std::size_t>(framesPerBlock) * static_cast<std::size_t>(channels));
  } catch (const std::bad_alloc&) {
    return kCWMemFull;
  }
  std::unique_ptr<kit::pal::PcmAudioFile> out;
  const char* path = destination.IsValid() ? destination.GetPath() : nullptr;
  if (!path) return kCWParamErr;
  status = kit::pal::PcmAudioFile::create(path, fileType, client, kAudioFileFlagsEraseFile, out);
  if (status != kCWNoErr) return status;
  // The width is in bytes, negated for 32 bits because those samples stay floats.
  const int width = bits == 32 ? -4 : bits / 8;
  // Has to agree with the format flags above. At 8 bits it is true for WAVE, the unsigned case; at
  // other depths it is true for AIFF and CAF, the big-endian ones.
  const bool flag = bits == 8 ? fileType == kWAVE : fileType != kWAVE;
  const TConvertFloatToN convert = GetConvertFloatToN(width, flag);

  std::int64_t written = 0;
  for (;;) {
    std::uint32_t got = 0;
    status = in->Read(floats.data(), framesPerBlock, &got);
    if (status != kCWNoErr || got == 0) break;
    convert(floats.data(), bytes.data(), static_cast<long>(got) * channels);
    std::uint32_t packets = got;
    // A packet is one frame here, so written is both the frame count and the position for the next
    // block. The call may change packets, and the position advances by that value.
    status = out->write_packets(false, got * client.mBytesPerFrame, written, &packets, bytes.data());
    if (status != kCWNoErr) break;
    if (progress) progress(expected > 0 ? static_cast<float>(written) / static_cast<float>(expected) : 0.0f, bar);
    written += packets;
  }
  const OSStatus closed = out->close();
  return status != kCWNoErr ? status : closed;
}

// The source is opened before the arguments are checked, so an unreadable source is reported even
// when the arguments are bad too.
OSErr ConvertRawSampleDatatoAIFF(const CFileRef& destination, const CFileRef& source, int sampleRate, int channels,
                                 int bits) {
  CFileIO in;
  if (in.Open(source, 0) != kCWNoErr) return static_cast<OSErr>(kCWFileNotFound);
  // No metadata store describes raw files here: the arguments are what there is.
  // The AIFF is made for one or two channels; more would not hold the data.
  if (channels < 1 || channels > 2) return static_cast<OSErr>(kCWParamErr);
  // Depths between whole bytes round up: 12 bits take 2 bytes, so a stereo frame takes 4.
  const std::int64_t frameBytes = std::int64_t{channels} * ((bits + 7) / 8);
  if (sampleRate <= 0 || bits < 1 || bits > 32 || frameBytes <= 0) return static_cast<OSErr>(kCWParamErr);
  // Trailing bytes that do not fill a frame are dropped: 10 bytes at 4 a frame give 2 frames. A
  // source shorter than one frame ends in the error below.
  const std::int64_t frames = in.GetEOF() / frameBytes;
  if (frames == 0) return static_cast<OSErr>(kCWIOError);

  // The match goes by format and length; the samples themselves are not compared.
  if (destination.IsValid() && destination.Exists()) {
    CAudioFileIO existing(destination, 0);
    const AudioFileInfo& i = existing.mInfo;
    if (existing.IsOpen() && i.sampleRate == sampleRate && i.numChannels == channels && i.bitsPerSample == bits &&
        i.numFrames == frames) {
      return 0;
    }
  }
  CAudioFileIO out;
  OSStatus status = out.CreateAndOpenCommon(destination, static_cast<long>(frames),
                                            channels == 2 ? kAudioBusFormatStereo : kAudioBusFormatMono, 0, bits,
                                            sampleRate, kAIFF, true);
  if (status != kCWNoErr) return static_cast<OSErr>(status);
  // Thirty seconds of frames, 1323000 at 44100 Hz. The product is made in 64 bits so that a high
  // rate cannot overflow an int.
  const std::int64_t block = std::int64_t{30} * sampleRate;
  std::vector<std::uint8_t> buffer;
  try {
    // A source shorter than one block gets a buffer of just its own size.
    buffer.assign(static_cast<std::size_t>(std::min(block, frames) * frameBytes), 0);
  } catch (const std::bad_alloc&) {
    return static_cast<OSErr>(kCWMemFull);
  }
  for (std::int64_t at = 0; at < frames && status == kCWNoErr; at += block) {
    const std::int64_t n = std::min(block, frames - at);
    // The source is addressed in bytes and the output in frames, hence the factor frameBytes on
    // this side only.
    status = in.Read(buffer.data(), at * frameBytes, n * frameBytes, nullptr);
    if (status == kCWNoErr) status = out.WriteData(buffer.data(), static_cast<long>(at), static_cast<long>(n), true);
  }
  const OSStatus closed = out.Close();
  in.Close();
  return static_cast<OSErr>(status != kCWNoErr ? status : closed);
}

// Decodes the whole file into one float array, so memory grows with its length times its channels.
std::shared_ptr<AudioRepresentation> newAudioRepresentationUsingCAudioFileIOWithFileURL(CFURLRef url) {
  const CFileRef ref(url);
  if (!ref.IsValid()) return nullptr;
  CAudioFileIO file;
  const OSStatus opened = file.Open(ref, 0);
  if (opened != kCWNoErr) {
    Log().errorf("AudioRepresentation Open: %ld", static_cast<long>(opened));
    return nullptr;
  }
  const std::int64_t frames = std::max<std::int64_t>(file.mInfo.numFrames, 0);
  const int channels = std::max(file.mInfo.numChannels, 1);
  const auto length = static_cast<std::size_t>(frames) * static_cast<std::size_t>(channels);
  // A file without frames still gets one float, so the pointer always refers to real storage.
  std::unique_ptr<float[]> samples(new (std::nothrow) float[std::max<std::size_t>(length, 1)]);
  if (!samples) return nullptr;
  const OSStatus read = file.Read(samples.get(), 0, static_cast<long>(frames));
  if (read != kCWNoErr) {
    Log().errorf("AudioRepresentation Read: %ld", static_cast<long>(read));
    return nullptr;
  }
  const double rate = static_cast<double>(file.mInfo.sampleRate);
  const OSStatus closed = file.Close();
  // A failed close is only logged, as the samples are already in memory by then.
  if (closed != kCWNoErr) Log().errorf("AudioRepresentation Close: %ld", static_cast<long>(closed));
  // Mono samples are handed over by release and not copied. With more channels the array stays
  // owned here, and is freed on return.
  std::shared_ptr<AudioRepresentation> r =
      channels == 1 ? AudioRepresentation::initWithSamplesNoCopy(samples.release(), static_cast<long>(length), true)
                    : AudioRepresentation::initWithSamples(samples.get(), static_cast<long>(length), channels);
  if (!r) return nullptr;
  r->fileURL = url ? url->text() : std::string();
  r->sampleRate = rate;
  return r;
}

namespace CWFiles {

// Defining the destructors here, outside the class bodies, ties the virtual tables of both
// interfaces to this source file.
AudioFileMerger::ProgressBar::~ProgressBar() = default;
AudioFileMerger::~AudioFileMerger() = default;

AudioFileMergerImpl::AudioFileMergerImpl(std::unique_ptr<ProgressBar> bar) : mBar(std::move(bar)) {}
AudioFileMergerImpl::~AudioFileMergerImpl() = default;

// Gives null when the merger itself cannot be allocated, so the result needs a check before use.
std::unique_ptr<AudioFileMerger> CreateProductionAudioFileMerger(std::unique_ptr<AudioFileMerger::ProgressBar> bar) {
  return std::unique_ptr<AudioFileMerger>(new (std::nothrow) AudioFileMergerImpl(std::move(bar)));
}

// Checks every input before the output is created, so a mismatch leaves no new file. All accepted
// inputs stay open until the merge returns.
OSStatus AudioFileMergerImpl::Merge(std::span<const CFileRef> inputs, const CFileRef& output) {
  if (inputs.empty()) return kCWFileNotFound;
  std::vector<std::unique_ptr<CAudioFileIO>> opened;
  for (const CFileRef& ref : inputs) {
    const char* path = ref.IsValid() ? ref.GetPath() : nullptr;
    if (!path || !ref.Exists()) continue;
    auto file = std::make_unique<CAudioFileIO>();
    // A file that exists but cannot be opened is skipped just like a missing one.
    if (file->Open(ref, 0) != kCWNoErr) continue;
    if (!opened.empty()) {
      // Comparing with the first accepted input is enough to make all of them agree. Rates are
      // compared in whole hertz.
      const AudioFileInfo& a = opened.front()->mInfo;
      const AudioFileInfo& b = file->mInfo;
      if (a.numFrames != b.numFrames || a.busFormat != b.busFormat || a.bitsPerSample != b.bitsPerSample ||
          static_cast<std::int32_t>(a.sampleRate) != static_cast<std::int32_t>(b.sampleRate) ||
          a.fileType != b.fileType) {
        return kCWParamErr;
      }
    }
    opened.push_back(std::move(file));
  }
  if (opened.empty()) return kCWFileNotFound;
  const AudioFileInfo common = opened.front()->mInfo;
  CAudioFileIO out;
  OSStatus status = out.CreateAndOpenCommon(output, static_cast<long>(common.numFrames),
                                            static_cast<TAudioBusFormat>(common.busFormat), 0, common.bitsPerSample,
                                            static_cast<long>(common.sampleRate), common.fileType, true);
  if (status != kCWNoErr) return status;

  // Samples per interleaved frame, used to count the samples to add in each block.
  const auto c = static_cast<std::size_t>(GetNumChannelsForFormat(common.busFormat));
  std::vector<float> mix, input;
  try {
    mix.resize(static_cast<std::size_t>(std::max(out.mInfo.numChannels, 1)) * kBlockFrames);
    input.resize(static_cast<std::size_t>(std::max(common.numChannels, 1)) * kBlockFrames);
  } catch (const std::bad_alloc&) {
    status = kCWMemFull;
  }
  OSStatus first = kCWNoErr;  // the first block that failed, reported after all blocks ran
  if (status == kCWNoErr) {
    // For every block, each input is added to the sum in turn. The first starts from silence,
    // while later ones read back what was just written. With three inputs a block is written three
    // times, and the last write holds the full mix.
    for (std::int64_t at = 0; at < common.numFrames; at += kBlockFrames) {
      const long n = static_cast<long>(std::min<std::int64_t>(kBlockFrames, common.numFrames - at));
      OSStatus block = kCWNoErr;
      for (std::size_t k = 0; k < opened.size() && block == kCWNoErr; ++k) {
        if (k == 0) {
          std::fill(mix.begin(), mix.end(), 0.0f);
        } else {
          block = out.Read(mix.data(), static_cast<long>(at), static_cast<long>(n));
        }
        if (block == kCWNoErr) block = opened[k]->Read(input.data(), static_cast<long>(at), static_cast<long>(n));
        if (block != kCWNoErr) break;
        for (std::size_t i = 0; i < static_cast<std::size_t>(n) * c; ++i) mix[i] += input[i];
        block = out.Write(mix.data(), static_cast<long>(at), n);
      }
      // Only the first failure is kept, and the loop goes on to the next block.
      if (block != kCWNoErr && first == kCWNoErr) first = block;
      // Counts this block as done: 100000 frames report 0.65536 and then 1. The loop runs only for
      // a positive frame count, so the division is sound.
      if (mBar) mBar->progress(static_cast<float>(at + n) / static_cast<float>(common.numFrames));
    }
    status = first;
  }
  // Reached after failed blocks or a lack of buffer memory too, so a display is dismissed whenever
  // the output had been created.
  if (mBar) mBar->finished();
  out.Close();
  return status;
}

}  // namespace CWFiles
