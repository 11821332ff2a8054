/*
 * Feeds the writer small hand-made tracks through write() and compares the result byte for byte
 * with arrays that spell out deltas, statuses and lengths. Fixed offsets rest on the 56 bytes that
 * come before the first caller track. The last test hands a file with several tracks to a separate
 * Python reader, a check that does not depend on those arrays.
 */
#include "kit/file_services/services/midi_file.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "kit/file_access/testing/files.h"
#include "tb/process.h"

namespace {

// Both data bytes are handed over whatever the status, so a case can plant one that must not be
// written, like the 9 after program change 5.
struct Event {
  std::uint64_t time_us;
  std::uint8_t status, first, second;
};
struct Track {
  std::optional<std::string> name;
  std::vector<Event> events;
};
using Bytes = std::vector<std::uint8_t>;

// Runs the writer over `tracks`, announcing `announced` events (-1: the true count).
std::optional<kit::Data> write(const std::vector<Track>& tracks, float scale = 120, std::int64_t announced = -1) {
  std::int64_t total = 0;
  for (const Track& t : tracks) total += static_cast<std::int64_t>(t.events.size());
  // One read position per track, since the writer asks for events one at a time until it gets 0.
  // The callbacks hold it by reference, which works because they run only during the call.
  std::vector<std::size_t> next(tracks.size(), 0);
  return CWGetMIDIFileData(
      announced < 0 ? total : announced, static_cast<std::int64_t>(tracks.size()),
      [&](std::int64_t i) { return tracks[i].name; },
      [&](std::int64_t i, std::uint64_t* time, std::uint8_t* status, std::uint8_t* a, std::uint8_t* b) {
        if (next[i] == tracks[i].events.size()) return 0;
        const Event& e = tracks[i].events[next[i]++];
        *time = e.time_us;
        *status = e.status;
        *a = e.first;
        *b = e.second;
        return 1;
      },
      scale);
}

// The bytes of caller track 0's chunk after its length field.
Bytes first_track_body(const kit::Data& file) {
  // 14 bytes of header and a 42-byte tempo chunk make 56; 8 more skip this chunk's tag and length.
  // The copy runs to the end of the file, so it suits files with one caller track.
  const std::size_t start = 56 + 8;
  return Bytes(file.bytes.begin() + start, file.bytes.end());
}

TEST(MidiFile, HeaderAndTempoTrackAlone) {
  const auto file = write({});
  ASSERT_TRUE(file);
  // The length 34 is 8 + 6 + 9 + 7 bytes of events plus the 4-byte end event.
  const Bytes expected = {'M', 'T', 'h', 'd', 0, 0, 0, 6, 0, 1, 0, 1, 0x01, 0xE0,  // format 1, 1 track, 480
                          'M', 'T', 'r', 'k', 0, 0, 0, 34,
                          0x00, 0xFF, 0x58, 0x04, 0x04, 0x02, 0x18, 0x08,
                          0x00, 0xFF, 0x59, 0x02, 0x00, 0x00,
                          0x00, 0xFF, 0x54, 0x05, 0x21, 0x00, 0x00, 0x00, 0x00,
                          0x00, 0xFF, 0x51, 0x03, 0x07, 0xA1, 0x20,
                          0x00, 0xFF, 0x2F, 0x00};
  EXPECT_EQ(file->bytes, expected);
  EXPECT_EQ(file->bytes.size(), 56u);

  // A negative track count: the header chunk alone.
  const auto header = CWGetMIDIFileData(0, -3, nullptr, nullptr, 120);
  ASSERT_TRUE(header);
  EXPECT_EQ(header->bytes, Bytes({'M', 'T', 'h', 'd', 0, 0, 0, 6, 0, 1, 0xFF, 0xFE, 0x01, 0xE0}));
}

TEST(MidiFile, TempoValues) {
  const struct {
    float scale;
    Bytes tempo;
  } cases[] = {{120, {0x07, 0xA1, 0x20}}, {60, {0x03, 0xD0, 0x90}}, {-5, {0, 0, 0}}, {240, {0x0F, 0x42, 0x40}}};
  for (const auto& c : cases) {
    const auto file = write({}, c.scale);
    ASSERT_TRUE(file);
    // The tempo value starts at 14 + 8 + 8 + 6 + 9 + 4 = 49 and takes three bytes. A scale of 240
    // gives 240 / 120 × 500,000 = 1,000,000, or 0F 42 40.
    EXPECT_EQ(Bytes(file->bytes.begin() + 49, file->bytes.begin() + 52), c.tempo) << c.scale;
  }
}

TEST(MidiFile, EventsRunningStatusAndDataBytes) {
  // At the default scale 500,000 µs are 480 ticks, written 83 60, and 250,000 µs are 240, written
  // 81 70. A status missing from an expected body repeats the one before it; after a system event,
  // even one left out, it has to be there again.
  const struct {
    const char* what;
    std::vector<Event> events;
    Bytes body;  // events only, between the (absent) name and the end event
  } cases[] = {
      {"running status", {{0, 0x90, 60, 100}, {500000, 0x90, 64, 100}}, {0x00, 0x90, 60, 100, 0x83, 0x60, 64, 100}},
      {"program change and pitch bend", {{0, 0xC0, 5, 9}, {0, 0xE0, 1, 2}}, {0x00, 0xC0, 5, 0x00, 0xE0, 1, 2}},
      {"system statuses clear running status",
       {{0, 0xF2, 1, 2}, {0, 0xF2, 3, 4}, {0, 0xF8, 7, 7}, {0, 0xF1, 5, 0}},
       {0x00, 0xF2, 1, 2, 0x00, 0xF2, 3, 4, 0x00, 0xF8, 0x00, 0xF1, 5}},
      {"system exclusive left out whole",
       {{0, 0x90, 60, 1}, {250000, 0xF0, 1, 1}, {500000, 0x90, 61, 1}},
       {0x00, 0x90, 60, 1, 0x83, 0x60, 0x90, 61, 1}},
      {"decreasing time counts as delta 0",
       {{500000, 0x80, 1, 0}, {250000, 0x80, 2, 0}, {750000, 0x80, 3, 0}},
       {0x83, 0x60, 0x80, 1, 0, 0x00, 2, 0, 0x81, 0x70, 3, 0}},
  };
  for (const auto& c : cases) {
    const auto file = write({Track{std::nullopt, c.events}});
    ASSERT_TRUE(file) << c.what;
    Bytes expected = c.body;
    expected.insert(expected.end(), {0x00, 0xFF, 0x2F, 0x00});
    EXPECT_EQ(first_track_body(*file), expected) << c.what;
    const std::size_t length = file->bytes[60] << 24 | file->bytes[61] << 16 | file->bytes[62] << 8 | file->bytes[63];
    EXPECT_EQ(length, expected.size()) << c.what;
  }
}

TEST(MidiFile, TrackNames) {
  // In the last name the two-byte and the three-byte sequence give one "?" each and the stray FF a
  // third, so the length is 7 characters, not 10 bytes.
  const struct {
    std::optional<std::string> name;
    Bytes meta;
  } cases[] = {
      {std::nullopt, {}},
      {"Bass", {0x00, 0xFF, 0x09, 4, 'B', 'a', 's', 's'}},
      {"Caf\xC3\xA9 \xE2\x99\xAF\xFF", {0x00, 0xFF, 0x09, 7, 'C', 'a', 'f', '?', ' ', '?', '?'}},
  };
  for (const auto& c : cases) {
    const auto file = write({Track{c.name, {}}});
    ASSERT_TRUE(file);
    Bytes expected = c.meta;
    expected.insert(expected.end(), {0x00, 0xFF, 0x2F, 0x00});
    EXPECT_EQ(first_track_body(*file), expected);
  }
  // 200 bytes: the length is a two-byte variable-length quantity.
  const auto file = write({Track{std::string(200, 'x'), {}}});
  ASSERT_TRUE(file);
  const Bytes body = first_track_body(*file);
  // 200 is 1 × 128 + 72, hence 81 48.
  EXPECT_EQ(Bytes(body.begin(), body.begin() + 5), Bytes({0x00, 0xFF, 0x09, 0x81, 0x48}));
  EXPECT_EQ(body.size(), 5u + 200 + 4);
}

TEST(MidiFile, MoreEventsThanAnnouncedAndDeltasTooLarge) {
  Track busy{"busy", {}};
  for (int i = 0; i < 5000; ++i) busy.events.push_back({std::uint64_t(i) * 1000, 0x90, std::uint8_t(i % 128), 64});
  const auto honest = write({busy});
  // Announcing 1 event reserves 300 + 7 + 1024 = 1331 bytes, while the events take over 15,000, so
  // the buffer has to grow and must still come out the same.
  const auto understated = write({busy}, 120, 1);
  ASSERT_TRUE(honest);
  ASSERT_TRUE(understated);
  EXPECT_EQ(understated->bytes, honest->bytes);

  // 2^28 - 1 ticks is the largest delta; one tick more gives nothing.
  const auto time_of_tick = [](std::uint64_t tick) { return (tick * 500000 + 479) / 480; };
  const auto largest = write({Track{std::nullopt, {{time_of_tick(0x0FFFFFFF), 0x90, 1, 1}}}});
  ASSERT_TRUE(largest);
  EXPECT_EQ(Bytes(largest->bytes.begin() + 64, largest->bytes.begin() + 68), Bytes({0xFF, 0xFF, 0xFF, 0x7F}));
  EXPECT_FALSE(write({Track{std::nullopt, {{time_of_tick(0x10000000), 0x90, 1, 1}}}}));
}

TEST(MidiFile, AnIndependentReaderReadsAMultiTrackFile) {
  // The repeated 0xE0 is written without its status, so the reader has to restore it; the drum
  // name ends in a four-byte character that must become one "?".
  const std::vector<Track> tracks = {
      Track{"Piano", {{0, 0xC0, 1, 0}, {0, 0x90, 60, 90}, {500000, 0x80, 60, 0}, {500000, 0x90, 62, 90}}},
      Track{std::nullopt, {{250000, 0xB0, 7, 100}, {1000000, 0xE0, 0, 64}, {1000000, 0xE0, 0, 65}}},
      Track{"Drums \xF0\x9F\xA5\x81", {{0, 0x99, 36, 127}, {2000000, 0x89, 36, 0}}},
  };
  const auto file = write(tracks);
  ASSERT_TRUE(file);
  kit::file_testing::Scratch scratch;
  const auto path = scratch.write("song.mid", std::string(file->bytes.begin(), file->bytes.end()));

  tb::process::Params p;
  p.argv = {"/usr/bin/python3", CW_READ_MIDI_SCRIPT, path.string()};
  p.stdout_mode = tb::process::Stdio::Capture;
  p.stderr_mode = tb::process::Stdio::Capture;
  const auto result = tb::process::run(p);
  // Stops before the parse, which would throw on output that is not JSON.
  ASSERT_EQ(result.exit_status, 0) << result.stderr_text;
  const auto doc = nlohmann::json::parse(result.stdout_text);
  EXPECT_EQ(doc["format"], 1);
  EXPECT_EQ(doc["division"], 480);
  ASSERT_EQ(doc["tracks"].size(), 4u);
  EXPECT_EQ(doc["tracks"][1]["name"], "Piano");
  EXPECT_TRUE(doc["tracks"][2]["name"].is_null());
  EXPECT_EQ(doc["tracks"][3]["name"], "Drums ?");
  for (std::size_t t = 0; t < tracks.size(); ++t) {
    std::vector<std::pair<int, int>> seen;  // (tick, status) of the channel events
    // Index 0 is the tempo track, hence t + 1; entries with status 0xFF are meta events and not
    // among the caller's.
    for (const auto& e : doc["tracks"][t + 1]["events"]) {
      if (e["status"] != 0xFF) seen.emplace_back(e["tick"], e["status"]);
    }
    std::vector<std::pair<int, int>> expected;
    for (const Event& e : tracks[t].events) expected.emplace_back(int(e.time_us * 480 / 500000), e.status);
    EXPECT_EQ(seen, expected) << "track " << t;
  }
}

}  // namespace
