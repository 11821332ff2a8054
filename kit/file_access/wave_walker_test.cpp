// The WAVE walker on files built byte by byte in memory.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "kit/file_access/audio_file_info.h"
#include "kit/file_access/fourcc.h"
#include "kit/file_access/testing/chunks.h"

namespace {

using kit::file_testing::Bytes;
using kit::file_testing::fmt_payload;
using kit::file_testing::le;
using kit::file_testing::wave_file;

using kit::file_testing::parse;
using kit::file_testing::Parsed;

// Only the length matters to the expectations: frames are n divided by the bytes per frame, so 400
// bytes of 16-bit stereo, at 4 bytes a frame, make 100.
Bytes data_of(std::size_t n) { return le().raw(std::string(n, '\x11')); }

TEST(WaveWalker, PlainFilesPadBytesAndLyingSizes) {
  struct Case {
    const char* name;
    std::string bytes;
    // data_offset counts from the start of the file to the first sample byte, past the 8-byte
    // header of the data chunk.
    std::int64_t frames, data_offset;
  };
  const Bytes fmt = fmt_payload(1, 2, 48000, 16);
  // The plain offset is 12 bytes of file header, 8 + 16 for fmt and 8 for the data header, 44 in
  // all. The 3-byte chunk adds 8 + 3, plus 1 when padded, giving 55 or 56. With two data chunks
  // the second starts at 44 + 40 + 8 = 92, and its 80 bytes are 20 frames.
  const std::vector<Case> cases = {
      {"plain", wave_file(le().chunk("fmt ", fmt).chunk("data", data_of(400))), 100, 44},
      // A 3-byte chunk with its pad byte, and the same without one.
      {"pad", wave_file(le().chunk("fmt ", fmt).chunk("abcd", le().raw("xyz")).chunk("data", data_of(400))), 100, 56},
      {"no pad", wave_file(le().chunk("fmt ", fmt).chunk("abcd", le().raw("xyz"), false).chunk("data", data_of(400))),
       100, 55},
      // A data chunk claiming more than the file holds reads what is there.
      {"short data", wave_file(le().chunk("fmt ", fmt).chunk_sized("data", 1000000, data_of(400))), 100, 44},
      // The last data chunk wins.
      {"two data", wave_file(le().chunk("fmt ", fmt).chunk("data", data_of(40)).chunk("data", data_of(80))), 20, 92},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Parsed p = parse(c.bytes);
    EXPECT_EQ(p.result, 0);
    EXPECT_EQ(p.info.status, 0);
    EXPECT_EQ(p.info.fileType, FourCC("WAVE"));
    EXPECT_EQ(p.info.sampleRate, 48000);
    EXPECT_EQ(p.info.numChannels, 2);
    EXPECT_EQ(p.info.bitsPerSample, 16);
    EXPECT_EQ(p.info.numFrames, c.frames);
    EXPECT_EQ(p.info.dataOffset, c.data_offset);
    EXPECT_EQ(p.info.busFormat, 2);
    EXPECT_EQ(p.info.needsSwap, 0);
  }
}

// Accepted and refused formats share one table, because a refused one still reports its
// compression, bus and flags; only result, status and the frame count show that it was turned
// down.
TEST(WaveWalker, SampleFormatsAndExtensible) {
  struct Case {
    const char* name;
    Bytes fmt;
    OSStatus result;
    std::int32_t status;
    std::uint32_t compression;
    std::uint8_t is_float, needs_swap;
    std::int8_t bus;
  };
  // Appends the extension to a fmt payload tagged 0xFFFE. The default cb of 22 is the true size of
  // what follows it: 2 for the valid bits, 4 for the mask and 2 + 14 for the subformat. Passing 18
  // makes the declared size too small while the bytes stay the same.
  const auto ext = [](std::uint16_t channels, std::uint16_t bits, std::uint16_t valid, std::uint32_t mask,
                      std::uint16_t sub, std::uint16_t cb = 22) {
    Bytes b = fmt_payload(0xFFFE, channels, 44100, bits);
    // The length 14 has to be given: the literal begins with a zero byte, so a string built from
    // the pointer alone would be empty.
    b.u16(cb).u16(valid).u32(mask).u16(sub).raw(std::string("\x00\x00\x00\x00\x10\x00\x80\x00\x00\xAA\x00\x38\x9B\x71", 14));
    return b;
  };
  // Accepted integer formats report compression 0, extensible ones included, and float reports 3.
  // Refused rows keep the tag of their fmt chunk, 0xFFFE or 2. The 20-in-24 row is refused because
  // its valid bits differ from its container bits.
  const std::vector<Case> cases = {
      {"float", fmt_payload(3, 2, 44100, 32), 0, 0, 3, 1, 0, 2},
      {"8-bit", fmt_payload(1, 1, 44100, 8), 0, 0, 0, 0, 1, 1},
      {"5.1 extensible", ext(6, 24, 24, 0x3F, 1), 0, 0, 0, 0, 0, 5},
      {"20 in 24", ext(2, 24, 20, 0x3, 1), -50, -2, 0xFFFE, 0, 0, 2},
      {"short extension", ext(2, 24, 24, 0x3, 1, 18), -50, -2, 0xFFFE, 0, 0, 2},
      {"ADPCM", fmt_payload(2, 2, 44100, 4), -50, -2, 2, 0, 0, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Parsed p = parse(wave_file(le().chunk("fmt ", c.fmt).chunk("data", data_of(600))));
    EXPECT_EQ(p.result, c.result);
    EXPECT_EQ(p.info.status, c.status);
    EXPECT_EQ(p.info.compressionType, c.compression);
    EXPECT_EQ(p.info.isFloat, c.is_float);
    EXPECT_EQ(p.info.needsSwap, c.needs_swap);
    EXPECT_EQ(p.info.busFormat, c.bus);
    // The data chunk holds 600 bytes in these rows too, so a count of 0 shows that no frames are
    // derived for a refused format.
    if (c.status == -2) {
      EXPECT_EQ(p.info.numFrames, 0);
    }
  }
  // The 5.1 mask gives the channel identifiers in bit order.
  const Parsed six = parse(wave_file(le().chunk("fmt ", ext(6, 24, 24, 0x3F, 1)).chunk("data", data_of(36))));
  // 0x3F sets bits 0 to 5, one for each of the six channels, so the list has an entry per set bit,
  // starting from the lowest.
  EXPECT_EQ(std::vector<int>(six.info.channelIDs, six.info.channelIDs + 6), (std::vector<int>{0, 1, 7, 8, 4, 5}));
  // A 6-channel file with direct surrounds is read as 5.1.
  const Parsed direct = parse(wave_file(le().chunk("fmt ", ext(6, 16, 16, 0x60F, 1)).chunk("data", data_of(24))));
  EXPECT_EQ(direct.info.busFormat, 5);
  // 0x60F sets bits 9 and 10 where 0x3F sets bits 4 and 5, yet both masks must give the same
  // identifiers.
  EXPECT_EQ(std::vector<int>(direct.info.channelIDs, direct.info.channelIDs + 6), (std::vector<int>{0, 1, 7, 8, 4, 5}));
}

// In an RF64 file a 32-bit size of 0xFFFFFFFF means that the real size is in the ds64 chunk, which
// therefore comes before the chunks it describes.
TEST(WaveWalker, Rf64TakesSizesFromDs64) {
  const Bytes fmt = fmt_payload(1, 2, 44100, 16);
  Bytes ds64 = le();
  ds64.u64(1ull << 40).u64(400).u64(100).u32(1).tag("abcd").u64(6);  // riff (held to the file), data, frames, one entry
  // The abcd chunk hides its size too. Its 6 bytes are known only from the table entry in ds64,
  // and the walker needs them to step over it and reach fmt's partner, the data chunk, whose 400
  // bytes are 100 frames.
  const Bytes chunks = le().chunk("ds64", ds64).chunk("fmt ", fmt).chunk_sized("abcd", 0xFFFFFFFF, le().raw("123456")).chunk_sized("data", 0xFFFFFFFF, data_of(400));
  const Parsed p = parse(wave_file(chunks, "RF64", 0xFFFFFFFF));
  EXPECT_EQ(p.result, 0);
  EXPECT_EQ(p.info.numFrames, 100);
  // Without ds64 the 0xFFFFFFFF data size is held to the file.
  const Parsed plain = parse(wave_file(le().chunk("fmt ", fmt).chunk_sized("data", 0xFFFFFFFF, data_of(400)), "RF64", 0xFFFFFFFF));
  EXPECT_EQ(plain.info.numFrames, 100);
}

TEST(WaveWalker, NoDataOrNoRiffGoesToThePlatformPath) {
  const Bytes fmt = fmt_payload(1, 2, 44100, 16);
  // In order: a good fmt with no data chunk, text with no RIFF header, an empty file, and a fmt
  // chunk of only 2 bytes followed by zeros.
  for (const std::string& bytes :
       {wave_file(le().chunk("fmt ", fmt)), std::string("not a wave file at all"), std::string(),
        wave_file(le().chunk("fmt ", le().u16(1))).append(std::string(40, '\0'))}) {
    const Parsed p = parse(bytes);
    // Memory files have no path for the platform decoder: the parse fails.
    EXPECT_EQ(p.result, -50);
    // The result is -50 for a refused sample format as well; status tells the two apart, -1 here
    // and -2 there.
    EXPECT_EQ(p.info.status, -1);
  }
}

TEST(WaveWalker, InstrumentSamplerAndLoops) {
  const Bytes fmt = fmt_payload(1, 1, 44100, 16);
  struct Case {
    const char* name;
    Bytes extra;
    // root and detune are the combined reading, with detune in cents, while unity keeps the raw
    // note of the smpl chunk and is 255 when there is none.
    std::int8_t root, detune;
    std::uint8_t unity, has_instrument, has_loop;
    std::int64_t loop_start, loop_length;
  };
  // The loop record is written even when the loop count is 0, so those rows also check that the
  // count, not the chunk size, decides whether a loop exists.
  const auto smpl = [](std::uint32_t unity, std::uint32_t fraction, std::uint32_t loops, std::uint32_t start,
                       std::uint32_t end) {
    Bytes b = le();
    b.zeros(12).u32(unity).u32(fraction).zeros(8).u32(loops).zeros(8).u32(0).u32(start).u32(end).zeros(8);
    return b;
  };
  // The pitch fraction is a share of a semitone in units of 2^-32: 0x40000000 is 0.25, or 25
  // cents. 0x90000000 is 0.5625, over half, so the root goes up to 63 and detune becomes 56 - 100
  // = -44. In the inst row 0xF6 is read as a signed byte, -10. A loop's end frame is included: 10
  // to 49 is 49 - 10 + 1 = 40 frames.
  const std::vector<Case> cases = {
      {"inst", le().chunk("inst", le().u8(60).u8(0xF6).u8(3).u8(36).u8(84).u8(1).u8(127)), 60, -10, 255, 1, 0, 0, 0},
      {"smpl quarter tone", le().chunk("smpl", smpl(62, 0x40000000, 0, 0, 0)), 62, 25, 62, 0, 0, 0, 0},
      {"smpl rounds up", le().chunk("smpl", smpl(62, 0x90000000, 0, 0, 0)), 63, -44, 62, 0, 0, 0, 0},
      {"loop", le().chunk("smpl", smpl(60, 0, 1, 10, 49)), 60, 0, 60, 0, 1, 10, 40},
      {"loop past the end", le().chunk("smpl", smpl(60, 0, 1, 10, 500)), 60, 0, 60, 0, 0, 0, 0},
      {"inverted loop", le().chunk("smpl", smpl(60, 0, 1, 40, 10)), 60, 0, 60, 0, 0, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // 200 bytes of 16-bit mono are 100 frames, which is what puts the loop end of 500 past the
    // end.
    const Parsed p = parse(wave_file(le().chunk("fmt ", fmt).raw(c.extra.str()).chunk("data", data_of(200))));
    EXPECT_EQ(p.result, 0);
    EXPECT_EQ(p.info.rootNote, c.root);
    EXPECT_EQ(p.info.detune, c.detune);
    EXPECT_EQ(p.info.unityNote, c.unity);
    EXPECT_EQ(p.info.hasInstrument, c.has_instrument);
    EXPECT_EQ(p.info.hasLoop, c.has_loop);
    EXPECT_EQ(p.info.loopStart, c.loop_start);
    EXPECT_EQ(p.info.loopLength, c.loop_length);
  }
}

// Beats and transients depend on each other: without the flag, either chunk alone reports neither.
TEST(WaveWalker, LoopBeatCountsNeedTransients) {
  const Bytes fmt = fmt_payload(1, 1, 44100, 16);
  // The reported beat count is twice the stored one, so these 8 beats are expected as 16.
  const Bytes acid = le().u32(2).u8(57).zeros(7).u32(8).zeros(8);  // key, 8 beats
  Bytes strc = le();
  // The 28-byte header is all zeros and so carries no entry count; the three entries can only be
  // found from the chunk size, 28 + 3 * 32 = 124.
  strc.zeros(28);
  for (std::uint32_t k = 0; k < 3; ++k) strc.zeros(8).u32(1000 * k).zeros(20);
  struct Case {
    const char* name;
    Bytes chunks;
    unsigned flags;
    float beats;
    std::int64_t transients;
  };
  // The one-shot row differs from acid only in its first field, 3 instead of 2. The added low bit
  // is enough to drop both the beats and the transients, though strc is present.
  const std::vector<Case> cases = {
      {"acid and strc", le().chunk("acid", acid).chunk("strc", strc), 0, 16, 3},
      {"acid alone", le().chunk("acid", acid), 0, 0, 0},
      {"acid alone, kept", le().chunk("acid", acid), kAudioFileInfoKeepBeatCount, 16, 0},
      {"strc alone", le().chunk("strc", strc), 0, 0, 0},
      {"one-shot", le().chunk("acid", le().u32(3).u8(57).zeros(7).u32(8).zeros(8)).chunk("strc", strc), 0, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Parsed p = parse(wave_file(le().chunk("fmt ", fmt).raw(c.chunks.str()).chunk("data", data_of(200000))), c.flags);
    EXPECT_EQ(p.info.beatCount, c.beats);
    EXPECT_EQ(p.info.numTransients, c.transients);
  }
  // With a buffer: positions of the list, the rest cleared.
  std::vector<std::int64_t> positions(5, -1);
  // The size argument is in bytes: 40 makes room for five 64-bit positions.
  const Parsed p = parse(wave_file(le().chunk("fmt ", fmt).chunk("acid", acid).chunk("strc", strc).chunk("data", data_of(200000))),
                         0, positions.data(), 40, eGetTransients);
  EXPECT_EQ(p.info.numTransients, 3);
  EXPECT_EQ(positions, (std::vector<std::int64_t>{0, 1000, 2000, 0, 0}));
  // No inst or smpl chunk is present, so the root note comes from the key byte of acid.
  EXPECT_EQ(p.info.rootNote, 57);
}

// Cue points with their labels in an associated-data list.
Bytes cue_chunk(const std::vector<std::pair<std::uint32_t, std::uint32_t>>& points) {
  Bytes b = le();
  b.u32(static_cast<std::uint32_t>(points.size()));
  // A point takes 24 bytes and carries its position twice, in the second field and in the last,
  // with the same value in both.
  for (const auto& [id, position] : points) b.u32(id).u32(position).tag("data").u32(0).u32(0).u32(position);
  return b;
}
Bytes labl(std::uint32_t id, const std::string& text) { return le().chunk("labl", le().u32(id).cstr(text)); }
// The region length is in this chunk, while its start comes from the cue point with the same id.
// Empty text adds nothing after the 20 fixed bytes, which gives a region without a name.
Bytes ltxt(std::uint32_t id, std::uint32_t length, const std::string& text) {
  Bytes b = le();
  b.u32(id).u32(length).tag("rgn ").zeros(8);
  if (!text.empty()) b.cstr(text);
  return le().chunk("ltxt", b);
}

// One label list feeds three separate outputs. The text decides whether a labl is a tempo, a
// signature or a plain marker, and an ltxt becomes a region.
TEST(WaveWalker, CueLabelsAreTemposSignaturesMarkersAndRegions) {
  const Bytes fmt = fmt_payload(1, 1, 44100, 16);
  Bytes adtl = le().tag("adtl");
  adtl.raw(labl(1, "Tempo: 120").str())
      .raw(labl(2, "Tempo: 1200").str())
      .raw(labl(3, "Time Signature: 3/4").str())
      .raw(labl(4, "Key Signature: C").str())
      .raw(labl(5, "Verse").str())
      .raw(labl(6, "Chorus").str())
      .raw(labl(7, "Bridge").str())
      .raw(ltxt(8, 100, "Intro").str())
      .raw(labl(9, "Too late").str())
      .raw(ltxt(10, 50, "").str());
  // Ids join these positions to the labels above. The data is 1000 frames long, so point 9 at
  // 100000 is out of range and its label is not counted. The key signature label adds to no count
  // either, which leaves Verse, Chorus and Bridge as the three markers.
  const Bytes cue = cue_chunk({{1, 0}, {2, 10}, {3, 0}, {4, 0}, {5, 20}, {6, 30}, {7, 40}, {8, 5}, {9, 100000}, {10, 60}});
  const std::string bytes =
      wave_file(le().chunk("fmt ", fmt).chunk("cue ", cue).chunk("LIST", adtl).chunk("data", data_of(2000)));

  const Parsed plain = parse(bytes);
  EXPECT_EQ(plain.result, 0);
  // The second tempo label, which reads as 0, must not replace the 120 of the first.
  EXPECT_EQ(plain.info.tempo, 120.0);
  EXPECT_EQ(plain.info.timeSigNumerator, 3);
  EXPECT_EQ(plain.info.timeSigDenominator, 4);
  EXPECT_EQ(plain.info.numTempoMarkers, 2);  // the second reads as tempo 0
  EXPECT_EQ(plain.info.numMarkers, 3);
  EXPECT_EQ(plain.info.numRegions, 2);
  // The single region fields of the info describe the first region, cue point 8.
  EXPECT_EQ(plain.info.regionStart, 5);
  EXPECT_EQ(plain.info.regionLength, 100);

  // A 600-byte buffer holds two markers; the bytes after them stay as they were.
  std::vector<unsigned char> raw(600, 0xCD);
  const Parsed markers = parse(bytes, 0, raw.data(), 600, eGetMarkers);
  // The count is of the markers in the file, not of those stored, so a caller can see that its
  // buffer was too small.
  EXPECT_EQ(markers.info.numMarkers, 3);
  AudioFileMarker m[2];
  // Copied out because the byte vector holds no AudioFileMarker objects that could be read in
  // place.
  std::memcpy(m, raw.data(), sizeof m);
  EXPECT_EQ(m[0].position, 20);
  EXPECT_STREQ(m[0].name, "Verse");
  EXPECT_EQ(m[1].position, 30);
  EXPECT_STREQ(m[1].name, "Chorus");
  EXPECT_EQ(raw[2 * sizeof(AudioFileMarker)], 0xCD);
  EXPECT_EQ(raw.back(), 0xCD);

  AudioFileTempoMarker tempos[4] = {};
  const Parsed t = parse(bytes, 0, tempos, sizeof tempos, eGetTempoMarkers);
  EXPECT_EQ(t.info.numTempoMarkers, 2);
  EXPECT_EQ(tempos[0].tempo, 120.0);
  EXPECT_EQ(tempos[1].position, 10);
  EXPECT_EQ(tempos[1].tempo, 0.0);

  AudioFileRegion regions[3] = {};
  const Parsed r = parse(bytes, 0, regions, sizeof regions, eGetRegions);
  EXPECT_EQ(r.info.numRegions, 2);
  EXPECT_STREQ(regions[0].name, "Intro");
  EXPECT_EQ(regions[0].length, 100);
  EXPECT_EQ(regions[1].start, 60);
  EXPECT_STREQ(regions[1].name, "");
}

TEST(WaveWalker, RegionChunkAgainstFramesAndCapacity) {
  const Bytes fmt = fmt_payload(1, 1, 44100, 16);
  // Builds one 88-byte record: 16 zero bytes, five 64-bit values, then a 32-byte name field with a
  // length byte in front. A name may have at most 31 characters, since 31 - name.size() is
  // unsigned and would wrap.
  const auto record = [](std::int64_t start, std::int64_t end, std::int64_t sync, std::int64_t stamp, std::int64_t stamp2,
                         const std::string& name) {
    Bytes b = le();
    b.zeros(16).u64(static_cast<std::uint64_t>(start)).u64(static_cast<std::uint64_t>(end)).u64(static_cast<std::uint64_t>(sync));
    b.u64(static_cast<std::uint64_t>(stamp)).u64(static_cast<std::uint64_t>(stamp2)).u8(static_cast<std::uint8_t>(name.size())).raw(name);
    b.zeros(31 - name.size());
    return b;
  };
  Bytes regn = le();
  regn.u32(4)
      .raw(record(10, 50, 20, 7, 0, "a").str())
      .raw(record(20, 5000, 6000, -3, 9, "b").str())  // end cut to the frames, sync after it
      .raw(record(-1, 50, 0, 0, 0, "c").str())        // negative start
      .raw(record(90, 40, 0, 0, 0, "d").str());       // ends before it starts
  const std::string bytes = wave_file(le().chunk("fmt ", fmt).chunk("regn", regn).chunk("data", data_of(200)));
  AudioFileRegion out[2] = {};
  // The fill makes a field that the parse leaves unwritten show up as 0xEE bytes rather than as a
  // plausible zero.
  std::memset(out, 0xEE, sizeof out);
  AudioFileRegion one[1];
  const Parsed p = parse(bytes, 0, one, sizeof one, eGetRegions);
  EXPECT_EQ(p.info.numRegions, 2);  // every valid region counts, one stored
  EXPECT_EQ(one[0].start, 10);
  EXPECT_EQ(one[0].length, 40);
  // The file stores the sync point as a frame position, and the info gives it relative to the
  // start: 20 - 10 = 10.
  EXPECT_EQ(one[0].syncOffset, 10);
  EXPECT_EQ(one[0].timeStamp, 7);
  EXPECT_STREQ(one[0].name, "a");
  const Parsed both = parse(bytes, 0, out, sizeof out, eGetRegions);
  // The end of 5000 is cut to the 100 frames of the file, so the length is 100 - 20 = 80. The sync
  // point at 6000 is held to that same length.
  EXPECT_EQ(out[1].length, 80);
  EXPECT_EQ(out[1].syncOffset, 80);
  // When the second stamp is set it becomes timeStamp and the first moves to referenceTimeStamp.
  // Region a has 0 as its second stamp and so takes timeStamp from the first, 7.
  EXPECT_EQ(out[1].timeStamp, 9);
  EXPECT_EQ(out[1].referenceTimeStamp, -3);
  EXPECT_EQ(both.info.regionStart, 10);
  // A count that does not match the size: ignored.
  Bytes lying = le();
  // 1000 records would need 88000 bytes and only 88 are there. Even the one complete record is not
  // used.
  lying.u32(1000).raw(record(10, 50, 0, 0, 0, "x").str());
  EXPECT_EQ(parse(wave_file(le().chunk("fmt ", fmt).chunk("regn", lying).chunk("data", data_of(200)))).info.numRegions, 0);
}

TEST(WaveWalker, MetadataChunksBroadcastTimeAndPayloadCopies) {
  const Bytes fmt = fmt_payload(1, 1, 44100, 16);
  Bytes bext = le();
  // The 64-bit time value sits at offset 338 of the bext payload, after the fixed text fields.
  bext.zeros(338).u64(123456).zeros(10);
  const std::string xml = "<ixml>take 1</ixml>";
  Bytes chna = le();
  chna.u16(1).u16(2);
  // An entry is 40 bytes: a 2-byte track index, identifiers of 12, 14 and 11 characters, and one
  // pad byte.
  chna.u16(1).raw("ATU_00000001").raw("AT_00010001_01").raw("AP_00010002").u8(0);
  // Track index 0 marks an unused entry. It still counts in uidCount but adds nothing to tracks.
  chna.u16(0).raw(std::string(38, 'z'));
  const std::string bytes = wave_file(le()
                                          .chunk("fmt ", fmt)
                                          .chunk("bext", bext)
                                          .chunk("iXML", le().raw(xml))
                                          .chunk("bxml", le().u16(1).raw("zz"))
                                          .chunk("chna", chna)
                                          .chunk("data", data_of(200)));
  const Parsed p = parse(bytes);
  EXPECT_EQ(p.info.timeStamp, 123456);
  // The text has 19 bytes, an odd number, so the pad byte after it must not be counted.
  EXPECT_EQ(p.info.ixmlSize, static_cast<std::int64_t>(xml.size()));
  EXPECT_EQ(p.info.bxmlCompression, 1);
  // The size covers the whole payload, the 2-byte compression field as well as the two bytes after
  // it.
  EXPECT_EQ(p.info.bxmlSize, 4);
  EXPECT_EQ(bytes.substr(static_cast<std::size_t>(p.info.ixmlOffset), xml.size()), xml);

  char copy[8] = {};
  const Parsed c = parse(bytes, 0, copy, 6, eGetIXML);
  // When a payload is copied, the size reports the bytes copied, 6 of 19, unlike the marker and
  // region counts, which stay at the full total. The zeroed array of 8 supplies the terminator for
  // the next check.
  EXPECT_EQ(c.info.ixmlSize, 6);
  EXPECT_EQ(std::string(copy), "<ixml>");

  ChannelAllocation allocation;
  // The destination is a C++ object rather than a byte buffer, so the size passed is 0 and does
  // not limit the result.
  parse(bytes, 0, &allocation, 0, eGetChannelAllocation);
  EXPECT_EQ(allocation.trackCount, 1);
  EXPECT_EQ(allocation.uidCount, 2);
  ASSERT_EQ(allocation.tracks.size(), 1u);
  EXPECT_EQ(allocation.tracks[0].audioTrackUID, "ATU_00000001");
  EXPECT_EQ(allocation.tracks[0].trackFormatRef, "AT_00010001_01");
  EXPECT_EQ(allocation.tracks[0].packFormatRef, "AP_00010002");
  // A "chna" whose UID count claims more entries than it holds is skipped.
  Bytes short_chna = le();
  // Fifty entries of 40 bytes would need 2000 bytes, and one entry's worth is present.
  short_chna.u16(1).u16(50).raw(std::string(40, 'a'));
  ChannelAllocation none;
  parse(wave_file(le().chunk("fmt ", fmt).chunk("chna", short_chna).chunk("data", data_of(20))), 0, &none, 0,
        eGetChannelAllocation);
  EXPECT_TRUE(none.tracks.empty());
}

TEST(WaveWalker, LyingListsStayInsideTheFile) {
  const Bytes fmt = fmt_payload(1, 1, 44100, 16);
  // A cue chunk claiming a million points, a label whose size runs past its
  // list, a strc chunk claiming two gigabytes at the end of the file.
  Bytes adtl = le().tag("adtl");
  // With neither a usable size nor a terminating zero, the name has to stop at the end of the LIST
  // chunk.
  adtl.tag("labl").u32(0x7FFFFFF0).u32(1).raw("name without end");
  const std::string bytes = wave_file(le()
                                          .chunk("fmt ", fmt)
                                          .chunk("cue ", le().u32(1000000).u32(1).u32(0).tag("data").zeros(12))
                                          .chunk("LIST", adtl)
                                          .chunk("acid", le().u32(0).zeros(8).u32(4).zeros(8))
                                          .chunk("data", data_of(10))
                                          .chunk_sized("strc", 0x7FFFFFF0, le().zeros(28).zeros(8).u32(77).zeros(20)));
  std::vector<std::int64_t> positions(4, -1);
  AudioFileMarker markers[2] = {};
  const Parsed p = parse(bytes, 0, markers, sizeof markers, eGetMarkers);
  EXPECT_EQ(p.result, 0);
  // 10 bytes of 16-bit mono; the oversized strc chunk after the data must not change this.
  EXPECT_EQ(p.info.numFrames, 5);
  EXPECT_EQ(p.info.numMarkers, 1);
  EXPECT_STREQ(markers[0].name, "name without end");
  const Parsed t = parse(bytes, 0, positions.data(), 32, eGetTransients);
  EXPECT_EQ(t.info.numTransients, 1);  // the second entry lies past the end of the file
  EXPECT_EQ(positions[0], 77);
  // The slot after the last entry read keeps its -1, so nothing from beyond the end of the file
  // was stored.
  EXPECT_EQ(positions[1], -1);
  EXPECT_EQ(t.info.beatCount, 8);
}

}  // namespace
