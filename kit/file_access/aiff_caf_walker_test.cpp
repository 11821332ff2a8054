// The AIFF and CAF walkers on files built byte by byte in memory.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "kit/file_access/audio_file_info.h"
#include "kit/file_access/fourcc.h"
#include "kit/file_access/testing/chunks.h"

namespace {

using kit::file_testing::aiff_file;
using kit::file_testing::aiff_rate;
using kit::file_testing::be;
using kit::file_testing::Bytes;
using kit::file_testing::caf_file;
using kit::file_testing::memory_file;

using kit::file_testing::parse;
using kit::file_testing::Parsed;

// Builds the 18-byte COMM payload in file order: channels, frame count, bits, then the rate as a
// ten-byte extended float. Appending a four-character tag and two zero bytes, as the AIFC cases
// do, makes it 24 bytes and names the compression.
Bytes comm(std::uint16_t channels, std::uint32_t frames, std::uint16_t bits, Bytes rate) {
  return be().u16(channels).u32(frames).u16(bits).raw(rate.str());
}
// The two leading words are the SSND offset and block size, so the payload is `bytes` + 8 long.
// `bytes` includes whatever `offset` skips: ssnd(208, 8) leaves 200 bytes of sound.
Bytes ssnd(std::size_t bytes, std::uint32_t offset = 0) {
  return be().u32(offset).u32(0).raw(std::string(bytes, '\x22'));
}

// ---- AIFF -----------------------------------------------------------------------

TEST(AiffWalker, RatesCompressionsAndSoundData) {
  // One file and the record expected from it. Where `result` is not 0, the loop below does not
  // compare frames, offset, needs_swap and is_float, so those values in such rows prove nothing.
  struct Case {
    const char* name;
    std::string bytes;
    OSStatus result;
    std::int64_t rate, frames, offset;
    std::uint32_t compression;
    std::uint8_t bits, needs_swap, is_float;
  };
  // Rates are an exponent biased by 0x3FFF and the top 16 mantissa bits: 0x400E with 0xAC44 is
  // 44100, one exponent less halves it to 22050. Data offsets add up from the front: 12 for the
  // form header, 8 + 18 for COMM, 8 for the SSND header and 8 for its two words give 54. The six
  // extra COMM bytes of AIFC make it 60, and the three-byte ANNO with its pad byte makes it 66.
  // COMM frame counts of 0 show that the frames then come from the sound bytes: 200 bytes of
  // 16-bit mono are 100.
  const std::vector<Case> cases = {
      {"44100", aiff_file(be().chunk("COMM", comm(2, 100, 16, aiff_rate(0x400E, 0xAC44))).chunk("SSND", ssnd(400))),
       0, 44100, 100, 54, 0, 16, 1, 0},
      {"96000", aiff_file(be().chunk("COMM", comm(1, 100, 24, aiff_rate(0x400F, 0xBB80))).chunk("SSND", ssnd(300))),
       0, 96000, 100, 54, 0, 24, 1, 0},
      {"22050", aiff_file(be().chunk("COMM", comm(1, 100, 16, aiff_rate(0x400D, 0xAC44))).chunk("SSND", ssnd(200))),
       0, 22050, 100, 54, 0, 16, 1, 0},
      {"sowt", aiff_file(be().chunk("COMM", comm(2, 10, 16, aiff_rate(0x400E, 0xAC44)).tag("sowt").u8(0).u8(0)).chunk("SSND", ssnd(40)), "AIFC"),
       0, 44100, 10, 60, FourCC("sowt"), 16, 0, 0},
      {"fl32", aiff_file(be().chunk("COMM", comm(1, 10, 32, aiff_rate(0x400E, 0xAC44)).tag("fl32").u8(0).u8(0)).chunk("SSND", ssnd(40)), "AIFC"),
       0, 44100, 10, 60, FourCC("fl32"), 32, 1, 1},
      // The SSND offset field moves the data; its size claims more than the file holds.
      {"offset", aiff_file(be().chunk("COMM", comm(1, 0, 16, aiff_rate(0x400E, 0xAC44))).chunk_sized("SSND", 100000, ssnd(208, 8))),
       0, 44100, 100, 62, 0, 16, 1, 0},
      {"odd chunk", aiff_file(be().chunk("COMM", comm(1, 0, 8, aiff_rate(0x400E, 0xAC44))).chunk("ANNO", be().raw("abc")).chunk("SSND", ssnd(11))),
       0, 44100, 11, 66, 0, 8, 0, 0},
      // An unhandled compression goes to the platform path: a memory file has no path there.
      {"ulaw", aiff_file(be().chunk("COMM", comm(1, 10, 16, aiff_rate(0x400E, 0xAC44)).tag("ulaw").u8(0).u8(0)).chunk("SSND", ssnd(20)), "AIFC"),
       -50, 44100, 0, 0, FourCC("ulaw"), 16, 1, 0},
      {"no sound", aiff_file(be().chunk("COMM", comm(1, 10, 16, aiff_rate(0x400E, 0xAC44)))), -50, 44100, 0, 0, 0, 16, 1, 0},
  };
  // Rate, compression and bit depth are compared for failing files too: COMM has been read by the
  // time the missing sound data or the unhandled compression gives -50.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Parsed p = parse(c.bytes);
    EXPECT_EQ(p.result, c.result);
    EXPECT_EQ(p.info.sampleRate, c.rate);
    EXPECT_EQ(p.info.compressionType, c.compression);
    EXPECT_EQ(p.info.bitsPerSample, c.bits);
    if (c.result == 0) {
      // The AIFC rows expect this type as well; the difference between the two forms shows in the
      // compression type alone.
      EXPECT_EQ(p.info.fileType, FourCC("AIFF"));
      EXPECT_EQ(p.info.numFrames, c.frames);
      EXPECT_EQ(p.info.dataOffset, c.offset);
      EXPECT_EQ(p.info.needsSwap, c.needs_swap);
      EXPECT_EQ(p.info.isFloat, c.is_float);
    }
  }
}

TEST(AiffWalker, LoopMetadataTransientsAndRex) {
  // The record counts eighths, not the beats of the signature: 8 beats in 4/4 are expected as 8 *
  // 8 / 4 = 16.
  const Bytes basc = be().u32(1).u32(8).u16(57).u16(1).u16(4).u16(4).u16(1).zeros(64);  // 8 beats in 4/4, A minor
  Bytes trns = be();
  // A 76-byte header whose last word is the number of transients; changing the padding would move
  // that count away from where it is expected.
  trns.u16(1).zeros(70).u32(2);
  // Each entry takes 24 bytes: two bytes set to 1, two of padding, the frame position, and 16
  // bytes left at zero.
  trns.u16(1).zeros(2).u32(4410).zeros(16).u16(1).zeros(2).u32(8820).zeros(16);
  struct Case {
    const char* name;
    Bytes chunks;
    unsigned flags;
    float beats;
    std::int64_t transients;
    std::int8_t root;
    std::uint8_t minor, one_shot;
    std::int32_t rex;
  };
  // The beat count depends on the transients: the same basc chunk gives 16 with a trns chunk, 0
  // without one, and 16 again when the flag asks to keep it. Root note and scale are reported in
  // each of these three rows. The REX row needs nothing but an APPL chunk with the ReCy signature.
  const std::vector<Case> cases = {
      {"basc and trns", be().chunk("basc", basc).chunk("trns", trns), 0, 16, 2, 57, 1, 0, 0},
      {"basc alone", be().chunk("basc", basc), 0, 0, 0, 57, 1, 0, 0},
      {"basc alone, kept", be().chunk("basc", basc), kAudioFileInfoKeepBeatCount, 16, 0, 57, 1, 0, 0},
      {"one-shot", be().chunk("basc", be().u32(1).u32(8).u16(0).u16(0).u16(4).u16(4).u16(0).zeros(64)), 0, 0, 0, 0, 0, 1, 0},
      {"rex", be().chunk("APPL", be().tag("ReCy").zeros(4)), 0, 0, 0, 0, 0, 0, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The 200000 sound bytes are 100000 frames of 16-bit mono, which keeps the transients at 4410
    // and 8820 inside the sound.
    const Parsed p = parse(aiff_file(be().chunk("COMM", comm(1, 0, 16, aiff_rate(0x400E, 0xAC44))).raw(c.chunks.str()).chunk("SSND", ssnd(200000))), c.flags);
    EXPECT_EQ(p.info.beatCount, c.beats);
    EXPECT_EQ(p.info.numTransients, c.transients);
    EXPECT_EQ(p.info.rootNote, c.root);
    EXPECT_EQ(p.info.isMinor, c.minor);
    EXPECT_EQ(p.info.isOneShot, c.one_shot);
    EXPECT_EQ(p.info.isREX, c.rex);
  }
  // Three slots for two transients. Starting them at -1 tells a slot that was written from one
  // left alone: the spare one comes back as 0, so unused capacity is cleared and a reader must go
  // by the count, not by the contents.
  std::int64_t positions[3] = {-1, -1, -1};
  parse(aiff_file(be().chunk("COMM", comm(1, 0, 16, aiff_rate(0x400E, 0xAC44))).chunk("basc", basc).chunk("trns", trns).chunk("SSND", ssnd(200000))),
        0, positions, sizeof positions, eGetTransients);
  EXPECT_EQ(positions[0], 4410);
  EXPECT_EQ(positions[1], 8820);
  EXPECT_EQ(positions[2], 0);
}

// One MARK entry: id, frame position, and the name as a Pascal string. INST refers to markers by
// this id, not by their place in the list.
Bytes marker(std::uint16_t id, std::uint32_t position, const std::string& name) {
  return be().u16(id).u32(position).pstr(name);
}

TEST(AiffWalker, MarkersRegionsTimestampAndSustainLoop) {
  // The names decide what a marker becomes. Of the nine, Verse (its prefix removed) and Chorus
  // remain ordinary markers; the others turn into tempo, region, timestamp or loop ends, or are
  // dropped. The trailing blanks of "End  " must not keep it from being recognised.
  Bytes mark = be();
  mark.u16(9)
      .raw(marker(1, 0, "Tempo: 96").str())
      .raw(marker(2, 10, "Generic: Verse").str())
      .raw(marker(3, 20, "Start").str())
      .raw(marker(4, 59, "End  ").str())
      .raw(marker(5, 30, "Timestamp: 1000").str())
      .raw(marker(6, 40, "Chorus").str())
      .raw(marker(7, 5, "loop in").str())
      .raw(marker(8, 45, "loop out").str())
      .raw(marker(9, 50000, "too late").str());
  // INST: base note 60, detune 5, ranges, gain -3, sustain loop forward from marker 7 to 8.
  const Bytes inst = be().u8(60).u8(5).u8(0).u8(127).u8(1).u8(127).u16(0xFFFD).u16(1).u16(7).u16(8).zeros(6);
  // COMM declares 0 frames, so the length of 100 comes from the 200 bytes of SSND, which follows
  // MARK. The marker at 50000 can therefore be judged too late only once the sound data is known.
  const std::string bytes = aiff_file(be()
                                          .chunk("COMM", comm(1, 0, 16, aiff_rate(0x400E, 0xAC44)))
                                          .chunk("MARK", mark)
                                          .chunk("INST", inst)
                                          .chunk("SSND", ssnd(200)));
  // Room for one marker more than the two expected, so a wrongly kept third one would fit and show
  // in the count.
  AudioFileMarker markers[3] = {};
  const Parsed p = parse(bytes, 0, markers, sizeof markers, eGetMarkers);
  EXPECT_EQ(p.result, 0);
  EXPECT_EQ(p.info.numFrames, 100);
  EXPECT_EQ(p.info.tempo, 96.0);
  EXPECT_EQ(p.info.numTempoMarkers, 1);
  EXPECT_EQ(p.info.numMarkers, 2);
  EXPECT_STREQ(markers[0].name, "Verse");
  EXPECT_STREQ(markers[1].name, "Chorus");
  EXPECT_EQ(p.info.regionStart, 20);
  // The End marker's frame belongs to the region: 59 - 20 + 1 = 40.
  EXPECT_EQ(p.info.regionLength, 40);
  // The stamp is carried back to the first frame of the file: 1000 at frame 30 means 970 at frame
  // 0.
  EXPECT_EQ(p.info.timeStamp, 970);
  EXPECT_EQ(p.info.rootNote, 60);
  EXPECT_EQ(p.info.detune, 5);
  // INST stores the gain as a signed 16-bit number, so 0xFFFD has to come out as -3 and not as
  // 65533.
  EXPECT_EQ(p.info.gain, -3);
  EXPECT_EQ(p.info.hasInstrument, 1);
  EXPECT_EQ(p.info.hasLoop, 1);
  EXPECT_EQ(p.info.loopStart, 5);
  // Unlike the region, the loop does not include its end marker's frame: 45 - 5 = 40.
  EXPECT_EQ(p.info.loopLength, 40);

  // A MARK chunk claiming more markers than it holds ends with what is there.
  Bytes lying = be();
  lying.u16(5000).raw(marker(1, 3, "Only").str());
  const Parsed q = parse(aiff_file(be().chunk("COMM", comm(1, 0, 16, aiff_rate(0x400E, 0xAC44))).chunk("MARK", lying).chunk("SSND", ssnd(20))));
  EXPECT_EQ(q.info.numMarkers, 1);
}

TEST(AiffWalker, PayloadChunksAndChannelLayout) {
  Bytes chan = be();
  // A layout tag of 0 means that the channel descriptions that follow define the layout. The
  // header is three words (tag, bitmap, count); each description is 20 bytes, a label and 16 bytes
  // of flags and coordinates.
  chan.u32(0).u32(0).u32(2).u32(1).zeros(16).u32(2).zeros(16);  // descriptions: left, right
  const std::string bytes = aiff_file(be()
                                          .chunk("COMM", comm(2, 0, 16, aiff_rate(0x400E, 0xAC44)))
                                          .chunk("CHAN", chan)
                                          .chunk("CHSU", be().raw("uu"))
                                          .chunk("CHST", be().raw("t"))
                                          .chunk("PTCH", be().raw("pitch!"))
                                          .chunk("SSND", ssnd(40)));
  const Parsed p = parse(bytes);
  EXPECT_EQ(p.info.busFormat, 2);
  EXPECT_EQ(p.info.chsVersion, FourCC("CHSU"));  // CHST comes later but ranks lower
  // Two bytes is the size of the CHSU payload; the later one-byte CHST must not overwrite it.
  EXPECT_EQ(p.info.chsSize, 2);
  EXPECT_EQ(p.info.ptchSize, 6);
  // Exactly as large as the payload, with no room for a terminator, which is why the string below
  // is built with an explicit length.
  char pitch[6];
  parse(bytes, 0, pitch, 6, eGetPtchData);
  EXPECT_EQ(std::string(pitch, 6), "pitch!");
}

// ---- CAF ------------------------------------------------------------------------

Bytes desc(double rate, std::uint32_t format, std::uint32_t flags, std::uint32_t bytes_per_packet,
           std::uint32_t frames_per_packet, std::uint32_t channels, std::uint32_t bits) {
  // The fields add up to 32 bytes, the fixed size of a CAF description. The check of the rewritten
  // data size further down counts on that length.
  Bytes b = be();
  b.f64(rate).u32(format).u32(flags);
  b.u32(bytes_per_packet).u32(frames_per_packet).u32(channels).u32(bits);
  return b;
}
Bytes pcm_desc(std::uint32_t flags, std::uint32_t channels, std::uint32_t bits) {
  // Linear PCM has one frame per packet, so the packet size is the frame size: two channels of 16
  // bits give 4 bytes. In the flags 1 stands for float and 2 for little-endian.
  return desc(44100, FourCC("lpcm"), flags, channels * bits / 8, 1, channels, bits);
}
// A CAF data chunk begins with a four-byte edit count, so its declared size is n + 4 while the
// sound itself is n bytes.
Bytes caf_data(std::size_t n) { return be().u32(0).raw(std::string(n, '\x33')); }

TEST(CafWalker, PcmByteOrdersUnknownLengthAndMissingChunks) {
  struct Case {
    const char* name;
    std::string bytes;
    OSStatus result;
    std::uint32_t compression;
    std::uint8_t needs_swap, is_float;
    std::int64_t frames;
  };
  // Byte order shows twice in the record: little-endian data has its compression code reversed and
  // needs no swap. The recording has a data size of -1, meaning that the sound runs to the end of
  // the file: 64 bytes of 16-bit mono are 32 frames. Without a desc chunk the compression stays 0,
  // and needs_swap is 1 all the same.
  const std::vector<Case> cases = {
      {"big-endian 16", caf_file(be().caf_chunk("desc", pcm_desc(0, 2, 16)).caf_chunk("data", caf_data(400))), 0,
       FourCC("lpcm"), 1, 0, 100},
      {"little-endian 16", caf_file(be().caf_chunk("desc", pcm_desc(2, 2, 16)).caf_chunk("data", caf_data(400))), 0,
       FourCCReversed(FourCC("lpcm")), 0, 0, 100},
      {"little-endian float", caf_file(be().caf_chunk("desc", pcm_desc(3, 1, 32)).caf_chunk("data", caf_data(400))),
       0, FourCCReversed(FourCC("fl32")), 0, 1, 100},
      {"recording", caf_file(be().caf_chunk("desc", pcm_desc(0, 1, 16)).tag("data").u64(~0ull).raw(caf_data(64).str())),
       0, FourCC("lpcm"), 1, 0, 32},
      {"no data", caf_file(be().caf_chunk("desc", pcm_desc(0, 1, 16))), -50, FourCC("lpcm"), 1, 0, 0},
      {"no desc", caf_file(be().caf_chunk("data", caf_data(64))), -50, 0, 1, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Parsed p = parse(c.bytes);
    EXPECT_EQ(p.result, c.result);
    EXPECT_EQ(p.info.compressionType, c.compression);
    EXPECT_EQ(p.info.needsSwap, c.needs_swap);
    if (c.result == 0) {
      EXPECT_EQ(p.info.fileType, FourCC("caff"));
      EXPECT_EQ(p.info.numFrames, c.frames);
      EXPECT_EQ(p.info.isFloat, c.is_float);
      EXPECT_EQ(p.info.sampleRate, 44100);
    }
  }
  // The unknown length is written back when the file is writable.
  auto file = memory_file(caf_file(be().caf_chunk("desc", pcm_desc(0, 1, 16)).tag("data").u64(~0ull).raw(caf_data(64).str())),
                          kCFileIOReadWrite);
  AudioFileInfo info;
  ASSERT_EQ(GetAudioFileInfo(file.get(), 0, &info, nullptr, 0, eGetNone), 0);
  std::uint8_t size[8];
  // The size field of the data chunk lies behind the 8-byte file header, the 12-byte desc chunk
  // header, its 32-byte payload and the four-byte data tag, at byte 56.
  ASSERT_EQ(file->Read(size, 8 + 12 + 32 + 4, 8), 0);
  // Big-endian, so the low byte is the last one: 64 sound bytes plus the edit count make 68. The
  // zero in the first byte shows that the old all-ones value is gone.
  EXPECT_EQ(size[7], 68);
  EXPECT_EQ(size[0], 0);
}

TEST(CafWalker, PacketTableOffsets) {
  // 100 AAC packets: sizes 100 (one byte) and 300 (two bytes) alternating.
  Bytes table = be();
  for (int k = 0; k < 100; ++k) {
    if (k % 2) {
      // Packet sizes are stored seven bits at a time, high part first, with the top bit set while
      // more bytes follow: 300 = 2 * 128 + 44 becomes 0x82 0x2C, whereas 100 fits in one byte.
      table.u8(0x80 | (300 >> 7)).u8(300 & 0x7F);
    } else {
      table.u8(100);
    }
  }
  Bytes pakt = be();
  // Packet count, valid frames, priming and remainder frames, then the sizes. The three frame
  // counts must add up to packets times 1024: 100224 + 2112 + 64 = 102400.
  pakt.u64(100).u64(100 * 1024 - 2112 - 64).u32(2112).u32(64).raw(table.str());
  const std::string bytes = caf_file(be()
                                         .caf_chunk("desc", desc(44100, FourCC("aac "), 0, 0, 1024, 2, 0))
                                         .caf_chunk("kuki", be().raw("cookie"))
                                         .caf_chunk("pakt", pakt)
                                         .caf_chunk("data", caf_data(20000)));
  const Parsed plain = parse(bytes);
  EXPECT_EQ(plain.result, 0);
  EXPECT_EQ(plain.info.compressionType, FourCC("COMP"));
  EXPECT_EQ(plain.info.isCompressed, 1u);
  // One more than the packets: the extra offset is the end of the last packet, so the size of
  // packet k is offset k + 1 minus offset k.
  EXPECT_EQ(plain.info.numPacketOffsets, 101);
  EXPECT_EQ(plain.info.framesPerPacket, 1024);
  EXPECT_EQ(plain.info.primingFrames, 2112);
  EXPECT_EQ(plain.info.remainderFrames, 64);
  EXPECT_EQ(plain.info.numFrames, 100 * 1024 - 2112 - 64);
  EXPECT_EQ(plain.info.dataOffset, 0);
  EXPECT_EQ(plain.info.magicCookieSize, 6);
  // The description declares 0 bits, as compressed formats do; the record gives 24 instead.
  EXPECT_EQ(plain.info.bitsPerSample, 24);

  // One element more than the capacity passed below, filled with -7 as a guard against writing
  // past the end.
  std::vector<std::int32_t> offsets(102, -7);
  const Parsed full = parse(bytes, 0, offsets.data(), 101 * 4, eGetPacketOffsets);
  EXPECT_EQ(full.info.numPacketOffsets, 101);
  EXPECT_EQ(offsets[0], 0);
  EXPECT_EQ(offsets[1], 100);
  EXPECT_EQ(offsets[2], 400);
  // The closing offset is the sum of the sizes, 20000, which is exactly the sound the data chunk
  // holds.
  EXPECT_EQ(offsets[100], 50 * 100 + 50 * 300);
  EXPECT_EQ(offsets[101], -7);  // past the capacity: untouched

  // With a buffer, the count tells how many offsets were stored, not how many the file has: four
  // bytes take one offset, and the guard behind it stays.
  std::int32_t one[2] = {-7, -7};
  EXPECT_EQ(parse(bytes, 0, one, 4, eGetPacketOffsets).info.numPacketOffsets, 1);
  EXPECT_EQ(one[0], 0);
  EXPECT_EQ(one[1], -7);
  // A buffer too small for one offset receives nothing.
  std::int32_t none = -7;
  EXPECT_EQ(parse(bytes, 0, &none, 3, eGetPacketOffsets).info.numPacketOffsets, 0);
  EXPECT_EQ(none, -7);
  char cookie[6];
  parse(bytes, 0, cookie, 6, eGetMagicCookie);
  EXPECT_EQ(std::string(cookie, 6), "cookie");
}

Bytes uuid_chunk_payload(const unsigned char (&uuid)[16], const Bytes& rest) {
  // A uuid chunk is told apart by the 16 bytes at the front of its payload; its own data starts
  // after them.
  return be().raw(std::string(reinterpret_cast<const char*>(uuid), 16)).raw(rest.str());
}
// Identifies the chunk that carries the loop's key and value pairs. It has to match what the
// walker compares against byte for byte, as does the one for transients below.
constexpr unsigned char kLoop[16] = {0x29, 0x81, 0x92, 0x73, 0xb5, 0xbf, 0x4a, 0xef,
                                     0xb7, 0x8d, 0x62, 0xd1, 0xef, 0x90, 0xbb, 0x2c};
constexpr unsigned char kTransients[16] = {0x03, 0x52, 0x81, 0x1b, 0x9d, 0x5d, 0x42, 0xe1,
                                           0x88, 0x2d, 0x6a, 0xf6, 0x1a, 0x6b, 0x33, 0x0c};

Bytes loop_pairs(const std::vector<std::pair<std::string, std::string>>& pairs) {
  Bytes b = be();
  // The number of pairs comes first, then key and value in turn, each ended by a zero byte.
  b.u32(static_cast<std::uint32_t>(pairs.size()));
  for (const auto& [k, v] : pairs) b.cstr(k).cstr(v);
  return b;
}
Bytes transient_list(const std::vector<std::int64_t>& positions) {
  Bytes b = be();
  // A 20-byte header with the count in its last eight bytes, then 12 bytes per transient: a 1,
  // padding and a 64-bit position.
  b.zeros(4).u16(1).zeros(6).u64(positions.size());
  for (std::int64_t p : positions) b.u16(1).zeros(2).u64(static_cast<std::uint64_t>(p));
  return b;
}

TEST(CafWalker, LoopMetadataAndTransients) {
  struct Case {
    const char* name;
    Bytes loop;
    bool transients;
    float beats;
    std::int8_t root;
    std::int16_t key_type;
    std::uint8_t minor, one_shot;
  };
  // Beats are again turned into eighths: 16 in 4/4 give 32, while 6 in 6/8 stay 6. Root notes
  // count semitones up from 48 for C, so F# is 54 and Bb is 58. A missing beat count makes the
  // file a one-shot; missing transients clear the beats but do not make it one.
  const std::vector<Case> cases = {
      {"4/4 with transients", loop_pairs({{"beat count", "16"}, {"time signature", "4/4"}}), true, 32, 0, 0, 0, 0},
      {"without transients", loop_pairs({{"beat count", "16"}, {"time signature", "4/4"}}), false, 0, 0, 0, 0, 0},
      {"F# minor", loop_pairs({{"beat count", "6"}, {"time signature", "6/8"}, {"key signature", "F#"}, {"key type", "minor"}}),
       true, 6, 54, 1, 1, 0},
      {"Bb major", loop_pairs({{"beat count", "4"}, {"time signature", "4/4"}, {"key signature", "Bb"}, {"key type", "major"}}),
       true, 8, 58, 2, 0, 0},
      {"no pairs", loop_pairs({}).zeros(8), true, 0, 0, 0, 0, 1},  // the chunk holds at least 12 bytes
      {"no beats", loop_pairs({{"time signature", "4/4"}}), true, 0, 0, 0, 0, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes chunks = be();
    chunks.caf_chunk("desc", pcm_desc(0, 1, 16)).caf_chunk("uuid", uuid_chunk_payload(kLoop, c.loop));
    if (c.transients) chunks.caf_chunk("uuid", uuid_chunk_payload(kTransients, transient_list({0, 22050, 44100})));
    chunks.caf_chunk("data", caf_data(200000));
    const Parsed p = parse(caf_file(chunks));
    EXPECT_EQ(p.info.beatCount, c.beats);
    EXPECT_EQ(p.info.rootNote, c.root);
    EXPECT_EQ(p.info.keyType, c.key_type);
    EXPECT_EQ(p.info.isMinor, c.minor);
    EXPECT_EQ(p.info.isOneShot, c.one_shot);
    if (c.beats > 0) {
      EXPECT_EQ(p.info.numTransients, 3);
    }
  }
  // Four slots for three transients: the spare one changes from -1 to 0. Since 0 is also the
  // genuine position of the first transient, just the count tells them apart.
  std::vector<std::int64_t> positions(4, -1);
  const Parsed p = parse(caf_file(be()
                                      .caf_chunk("desc", pcm_desc(0, 1, 16))
                                      .caf_chunk("uuid", uuid_chunk_payload(kLoop, loop_pairs({{"beat count", "8"}, {"time signature", "4/4"}})))
                                      .caf_chunk("uuid", uuid_chunk_payload(kTransients, transient_list({0, 22050, 44100})))
                                      .caf_chunk("data", caf_data(200000))),
                         0, positions.data(), 32, eGetTransients);
  EXPECT_EQ(p.info.numTransients, 3);
  EXPECT_EQ(positions, (std::vector<std::int64_t>{0, 22050, 44100, 0}));
}

// A 28-byte CAF marker.
Bytes caf_marker(const char* type, double position, std::uint32_t id, std::uint32_t channel = 0,
                 std::uint8_t seconds = 0) {
  Bytes b = be();
  // An empty type writes four zero bytes, the code of a generic marker, because a tag needs
  // exactly four characters.
  if (std::strlen(type) == 4) {
    b.tag(type);
  } else {
    b.u32(0);
  }
  // After position and id come the SMPTE fields (hours, minutes, seconds, frames, then a four-byte
  // subframe) and the channel. Only the seconds can be set here.
  b.f64(position).u32(id).u8(0).u8(0).u8(seconds).u8(0).u32(0).u32(channel);
  return b;
}

Bytes strings(const std::vector<std::pair<std::uint32_t, std::string>>& entries) {
  // Index and text grow side by side: the size of the text before a string is appended is that
  // string's offset. "Intro" lies at 0 and "Verse" at 6, counted from the start of the text, not
  // of the chunk.
  Bytes index = be(), text = be();
  for (const auto& [id, s] : entries) {
    index.u32(id).u64(text.size());
    text.cstr(s);
  }
  return be().u32(static_cast<std::uint32_t>(entries.size())).raw(index.str()).raw(text.str());
}

TEST(CafWalker, MarkersTemposRegionsAndNames) {
  Bytes mark = be();
  mark.u32(1).u32(6)
      .raw(caf_marker("", 10.4, 1).str())
      .raw(caf_marker("", 20, 2).str())
      .raw(caf_marker("", 30, 99).str())  // no name
      .raw(caf_marker("tsig", 0, 4).str())  // before the tempo: the pass without a tempo buffer ends there
      .raw(caf_marker("tmpo", 0, 3).str())
      .raw(caf_marker("rsyc", 0, 5, 0, 2).str());
  Bytes regn = be();
  regn.u32(1).u32(2);
  // Region 7 has a name under its own id and a sync point. Region 8 has no string of its own, so
  // its name must come from the id of its begin marker, 11.
  regn.u32(7).u32(0).u32(3).raw(caf_marker("rbeg", 100, 0).str()).raw(caf_marker("rend", 300, 0).str()).raw(caf_marker("rsyc", 150, 0).str());
  regn.u32(8).u32(0).u32(2).raw(caf_marker("rbeg", 400, 11).str()).raw(caf_marker("rend", 500, 0).str());
  const Bytes names = strings({{1, "Intro"}, {2, "Verse"}, {3, "128"}, {4, "6/8"}, {7, "First"}, {11, "By begin"}});
  const auto file = [&](bool with_strings) {
    Bytes chunks = be();
    // The string table follows the chunks that refer to it, so names, tempo and time signature
    // cannot be resolved while mark and regn are first met.
    chunks.caf_chunk("desc", pcm_desc(0, 1, 16)).caf_chunk("mark", mark).caf_chunk("regn", regn);
    if (with_strings) chunks.caf_chunk("strg", names);
    return caf_file(chunks.caf_chunk("data", caf_data(2000)));
  };

  const Parsed plain = parse(file(true));
  // Without a buffer the three generic markers are counted whether or not they have a name, so
  // this count is an upper bound for the number stored later.
  EXPECT_EQ(plain.info.numMarkers, 3);
  EXPECT_EQ(plain.info.numTempoMarkers, 1);
  EXPECT_EQ(plain.info.numRegions, 2);
  EXPECT_EQ(plain.info.tempo, 128.0);
  EXPECT_EQ(plain.info.timeSigNumerator, 6);
  EXPECT_EQ(plain.info.timeSigDenominator, 8);
  EXPECT_EQ(plain.info.regionStart, 100);
  // A CAF region ends before its end marker: 300 - 100 = 200, with no extra frame as in the AIFF
  // case.
  EXPECT_EQ(plain.info.regionLength, 200);
  EXPECT_EQ(plain.info.timeStamp, 88200);  // two seconds of SMPTE time

  AudioFileMarker markers[4] = {};
  const Parsed m = parse(file(true), 0, markers, sizeof markers, eGetMarkers);
  EXPECT_EQ(m.info.numMarkers, 2);  // the nameless one is not stored
  // Positions are floating-point in the file and whole frames in the record: 10.4 becomes 10.
  EXPECT_EQ(markers[0].position, 10);
  EXPECT_STREQ(markers[0].name, "Intro");
  EXPECT_STREQ(markers[1].name, "Verse");
  EXPECT_EQ(parse(file(false), 0, markers, sizeof markers, eGetMarkers).info.numMarkers, 0);

  AudioFileTempoMarker tempos[2] = {};
  EXPECT_EQ(parse(file(true), 0, tempos, sizeof tempos, eGetTempoMarkers).info.numTempoMarkers, 1);
  EXPECT_EQ(tempos[0].tempo, 128.0);

  AudioFileRegion regions[2] = {};
  EXPECT_EQ(parse(file(true), 0, regions, sizeof regions, eGetRegions).info.numRegions, 2);
  EXPECT_STREQ(regions[0].name, "First");
  // Counted from the start of the region: 150 - 100.
  EXPECT_EQ(regions[0].syncOffset, 50);
  EXPECT_STREQ(regions[1].name, "By begin");
  AudioFileRegion unnamed[2] = {};
  Bytes no_names = be();
  // An empty string table leaves both ways of naming a region without a result, so the fixed text
  // is stored; the region itself is kept.
  no_names.caf_chunk("desc", pcm_desc(0, 1, 16)).caf_chunk("regn", regn).caf_chunk("strg", strings({}));
  parse(caf_file(no_names.caf_chunk("data", caf_data(2000))), 0, unnamed, sizeof unnamed, eGetRegions);
  EXPECT_STREQ(unnamed[0].name, "(No name)");
}

TEST(CafWalker, HostileSizesEndTheWalk) {
  // Negative and huge chunk sizes, a string table pointing outside itself.
  Bytes bad_strings = be();
  // The first offset, 2^60, is far outside the chunk; the second, 3, is just past the two bytes of
  // text.
  bad_strings.u32(2).u32(1).u64(1ull << 60).u32(2).u64(3).raw("ab");
  Bytes mark = be();
  // Declares a million markers and holds two, so the walk through them has to be bounded by the
  // chunk's size as well as by the count.
  mark.u32(0).u32(1000000).raw(caf_marker("", 1, 1).str()).raw(caf_marker("", 2, 2).str());
  AudioFileMarker markers[3] = {};
  const Parsed p = parse(caf_file(be()
                                      .caf_chunk("desc", pcm_desc(0, 1, 16))
                                      .caf_chunk("strg", bad_strings)
                                      .caf_chunk("mark", mark)
                                      .caf_chunk("data", caf_data(20))
                                      .tag("free").u64(1ull << 62)),
                         0, markers, sizeof markers, eGetMarkers);
  // The oversized free chunk comes after the sound data, so ending the walk there still leaves a
  // usable file.
  EXPECT_EQ(p.result, 0);
  EXPECT_EQ(p.info.numFrames, 10);
  EXPECT_EQ(p.info.numMarkers, 0);  // neither name can be read
  // The size reads as -6 when signed. Because the chunk stands before the data, stopping at it
  // means that no sound is found.
  const Parsed negative = parse(caf_file(be().caf_chunk("desc", pcm_desc(0, 1, 16)).tag("junk").u64(~0ull - 5).caf_chunk("data", caf_data(20))));
  EXPECT_EQ(negative.result, -50);  // the walk stops before the data chunk

  // Found by fuzzing: a region beginning at the most negative frame, and a
  // packet table whose frame count makes the decoded size overflow.
  Bytes regn = be();
  // The end at frame 9 minus the most negative 64-bit start does not fit in 64 bits; the region is
  // still counted, but with length 0.
  regn.u32(1).u32(1).u32(1).u32(0).u32(2).raw(caf_marker("rbeg", -1e300, 0).str()).raw(caf_marker("rend", 9, 0).str());
  const Parsed far = parse(caf_file(be().caf_chunk("desc", pcm_desc(0, 1, 16)).caf_chunk("regn", regn).caf_chunk("data", caf_data(20))));
  EXPECT_EQ(far.info.numRegions, 1);
  EXPECT_EQ(far.info.regionLength, 0);
  Bytes pakt = be();
  // The frame count itself is a valid positive 64-bit number; multiplied by the three channels it
  // no longer is.
  pakt.u64(1).u64(6213269606079661952ull).u32(0).u32(0).u8(4);
  const Parsed huge = parse(caf_file(be()
                                         .caf_chunk("desc", desc(44100, FourCC("aac "), 0, 0, 1024, 3, 0))
                                         .caf_chunk("pakt", pakt)
                                         .caf_chunk("data", caf_data(4))));
  // One packet of AAC holds at most 1024 frames: the table lies, and the file is refused.
  EXPECT_EQ(huge.result, kCWInvalidFile);
  EXPECT_EQ(huge.info.numFrames, 0);
}

// Declared sizes drive the readers' allocations: channels up to kMaxAudioChannels,
// and a packet table of at most one packet a byte of data and at most the
// description's frames per packet, each at its limit and one past it. A refused
// file's record holds no channels, frames or bit depth to read or allocate by.
TEST(CafWalker, DeclaredSizesBeyondWhatTheFileHoldsAreRefused) {
  // The sound is four whole frames at 1025 channels (2050 bytes each), so that row fails for its
  // channel count and not for a lack of data. At 1024 channels a frame is 2048 bytes: 8200 bytes
  // give 4 frames and 8 bytes left over.
  const auto pcm = [](std::uint32_t channels) {
    return caf_file(be().caf_chunk("desc", pcm_desc(0, channels, 16)).caf_chunk("data", caf_data(4 * 2050)));
  };
  // The table holds a single size byte whatever `packets` says, so the rows test the declared
  // counts against the data size and the 1024 frames per packet.
  const auto aac = [](std::uint64_t packets, std::uint64_t valid, std::size_t data) {
    Bytes pakt = be();
    pakt.u64(packets).u64(valid).u32(0).u32(0).u8(4);
    return caf_file(be()
                        .caf_chunk("desc", desc(44100, FourCC("aac "), 0, 0, 1024, 2, 0))
                        .caf_chunk("pakt", pakt)
                        .caf_chunk("data", caf_data(data)));
  };
  // The limit on packets leaves out the edit count: 9 packets are refused for 8 bytes of sound
  // although the chunk is 12 bytes long. The 2^31 row calls desc directly because the packet size
  // computed in pcm_desc would wrap to 0.
  struct Case {
    const char* name;
    std::string bytes;
    OSStatus result;
    std::int64_t frames;
  } cases[] = {
      {"1024 channels", pcm(1024), 0, 4},
      {"1025 channels", pcm(1025), kCWFormatNotSupported, 0},
      {"2^31 channels", caf_file(be().caf_chunk("desc", desc(44100, FourCC("lpcm"), 0, 4, 1, 0x80000000u, 16))
                                     .caf_chunk("data", caf_data(400))),
       kCWFormatNotSupported, 0},
      {"as many packets as data bytes", aac(8, 8 * 1024, 8), 0, 8 * 1024},
      {"a packet more than data bytes", aac(9, 1024, 8), kCWInvalidFile, 0},
      {"the frames of every packet", aac(3, 3 * 1024, 300), 0, 3 * 1024},
      {"a frame more", aac(3, 3 * 1024 + 1, 300), kCWInvalidFile, 0},
      {"2^62 frames", aac(3, 1ull << 62, 300), kCWInvalidFile, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Parsed p = parse(c.bytes);
    EXPECT_EQ(p.result, c.result);
    EXPECT_EQ(p.info.numFrames, c.frames);
    // The depth is checked here because each of these descriptions has a valid rate and format,
    // and a partly filled record could otherwise pass for a usable one.
    if (c.result != 0) {
      EXPECT_EQ(p.info.status, -1);
      EXPECT_EQ(p.info.numChannels, 0);
      EXPECT_EQ(p.info.bitsPerSample, 0);
    }
  }
}

}  // namespace
