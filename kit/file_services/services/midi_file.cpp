/*
 * Appends the whole file to one byte vector in file order: header, tempo track, then for each
 * caller track its name, events and end marker. A chunk's length is unknown until its events are
 * in, so Writer leaves room for it and fills it in at the end. Event times become absolute ticks
 * first and deltas second, so rounding does not add up along a track.
 */
#include "kit/file_services/services/midi_file.h"

#include <algorithm>
#include <cmath>
#include <new>
#include <vector>

namespace {

constexpr std::uint64_t kDivision = 480;
constexpr std::uint64_t kLargestDelta = 0x0FFFFFFF;  // four bytes of variable-length quantity
// The first reservation follows the caller's counts, but a wild count must not
// ask for gigabytes up front: the buffer grows as needed anyway.
constexpr std::uint64_t kLargestFirstReservation = 16u << 20;

class Writer {
 public:
  explicit Writer(std::vector<std::uint8_t>& out) : out_(out) {}

  void bytes(std::initializer_list<std::uint8_t> b) { out_.insert(out_.end(), b); }
  void text(const char* four) { out_.insert(out_.end(), four, four + 4); }
  void be16(std::uint32_t v) { bytes({std::uint8_t(v >> 8), std::uint8_t(v)}); }
  void be32(std::uint32_t v) { bytes({std::uint8_t(v >> 24), std::uint8_t(v >> 16), std::uint8_t(v >> 8), std::uint8_t(v)}); }
  // Seven bits a byte, highest group first, with the top bit set on all but the last: 480 splits
  // into 3 and 0x60 and is written 83 60. The loop runs at least once, so 0 still gets its byte;
  // 32 bits fill at most five groups.
  void vlq(std::uint32_t v) {
    std::uint8_t groups[5];
    int n = 0;
    do {
      groups[n++] = std::uint8_t(v & 0x7F);
      v >>= 7;
    } while (v != 0);
    while (n > 1) out_.push_back(std::uint8_t(groups[--n] | 0x80));
    out_.push_back(groups[0]);
  }
  std::size_t begin_chunk() {
    text("MTrk");
    be32(0);
    return out_.size();
  }
  // `start` must be what begin_chunk() returned, the offset just after the length field; an offset
  // survives the vector growing, where a pointer would not. The end event counts in the length, so
  // an empty track has length 4.
  void end_chunk(std::size_t start) {
    bytes({0x00, 0xFF, 0x2F, 0x00});
    const auto length = static_cast<std::uint32_t>(out_.size() - start);
    for (int i = 0; i < 4; ++i) out_[start - 4 + i] = std::uint8_t(length >> (24 - 8 * i));
  }

 private:
  std::vector<std::uint8_t>& out_;
};

std::uint64_t tempo_microseconds(float scale) {
  const double t = static_cast<double>(scale) / 120.0 * 500000.0;
  if (!(t > 0)) return 0;  // negative and NaN alike
  // The literal rounds to 2^64 as a double, so whatever passes this line fits the cast, which
  // would be undefined beyond the range.
  if (t >= 18446744073709551615.0) return UINT64_MAX;
  return static_cast<std::uint64_t>(t);
}

int data_bytes(std::uint8_t status) {
  if (status < 0x80) return 0;
  if (status <= 0xBF || (status >= 0xE0 && status <= 0xEF)) return 2;
  if (status <= 0xDF) return 1;
  if (status == 0xF1 || status == 0xF3) return 1;
  if (status == 0xF2) return 2;
  return 0;
}

// ASCII kept, one "?" per other character.
std::string ascii_name(const std::string& name) {
  std::string out;
  for (std::size_t i = 0; i < name.size();) {
    const auto c = static_cast<unsigned char>(name[i]);
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
      ++i;
      continue;
    }
    // The lead byte tells how long the sequence should be. A complete one becomes a single "?",
    // but a cut-off one is skipped byte by byte: E2 99 at the end of a name gives two.
    const std::size_t length = c >= 0xF0 && c <= 0xF7 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
    std::size_t used = 1;
    while (used < length && i + used < name.size() && (static_cast<unsigned char>(name[i + used]) & 0xC0) == 0x80) {
      ++used;
    }
    out.push_back('?');
    i += used == length ? length : 1;
  }
  return out;
}

std::uint64_t first_reservation(std::int64_t eventCount, std::int64_t trackCount) {
  const auto events = static_cast<std::uint64_t>(std::max<std::int64_t>(eventCount, 0));
  const auto tracks = static_cast<std::uint64_t>(std::max<std::int64_t>(trackCount, 0));
  const std::uint64_t cap = kLargestFirstReservation;
  // Compared by division before multiplying, so a huge count cannot wrap round to a small one. One
  // track and 5000 events ask for 300 + 35000 + 1024 bytes.
  const std::uint64_t from_tracks = tracks > cap / 300 ? cap : tracks * 300;
  const std::uint64_t from_events = events > cap / 7 ? cap : events * 7;
  return std::min(cap, from_tracks + from_events + 1024);
}

}  // namespace

std::optional<kit::Data> CWGetMIDIFileData(std::int64_t eventCount, std::int64_t trackCount,
                                           const CWMIDITrackNameCallback& nameCallback,
                                           const CWMIDIEventCallback& eventCallback, float tempoScale) {
  kit::Data data;
  try {
    data.bytes.reserve(first_reservation(eventCount, trackCount));
    Writer w(data.bytes);
    const std::uint64_t tempo = tempo_microseconds(tempoScale);

    w.text("MThd");
    w.be32(6);
    w.be16(1);
    w.be16(static_cast<std::uint32_t>(trackCount + 1) & 0xFFFF);
    w.be16(kDivision);
    if (trackCount < 0) return data;

    std::size_t chunk = w.begin_chunk();
    w.bytes({0x00, 0xFF, 0x58, 0x04, 0x04, 0x02, 0x18, 0x08});
    w.bytes({0x00, 0xFF, 0x59, 0x02, 0x00, 0x00});
    w.bytes({0x00, 0xFF, 0x54, 0x05, 0x21, 0x00, 0x00, 0x00, 0x00});
    w.bytes({0x00, 0xFF, 0x51, 0x03, std::uint8_t(tempo >> 16), std::uint8_t(tempo >> 8), std::uint8_t(tempo)});
    w.end_chunk(chunk);

    for (std::int64_t track = 0; track < trackCount; ++track) {
      chunk = w.begin_chunk();
      if (nameCallback) {
        if (const std::optional<std::string> name = nameCallback(track)) {
          const std::string ascii = ascii_name(*name);
          w.bytes({0x00, 0xFF, 0x09});
          if (ascii.size() > kLargestDelta) return std::nullopt;
          w.vlq(static_cast<std::uint32_t>(ascii.size()));
          data.bytes.insert(data.bytes.end(), ascii.begin(), ascii.end());
        }
      }
      std::uint64_t previous = 0;
      int running = -1;
      std::uint64_t time = 0;
      std::uint8_t status = 0, first = 0, second = 0;
      while (eventCallback && eventCallback(track, &time, &status, &first, &second) != 0) {
        if (status == 0xF0 || status == 0xF7) {
          // `previous` stays put, so the time up to the skipped event falls to the next delta, and
          // the next event must write its status in full.
          running = -1;
          continue;
        }
        const std::uint64_t tick = tempo == 0 ? 0 : time * kDivision / tempo;
        const std::uint64_t delta = tick > previous ? tick - previous : 0;
        if (delta > kLargestDelta) return std::nullopt;
        w.vlq(static_cast<std::uint32_t>(delta));
        if (status != running) data.bytes.push_back(status);
        running = status;
        const int n = data_bytes(status);
        if (n >= 1) data.bytes.push_back(first);
        if (n == 2) data.bytes.push_back(second);
        if (status >= 0xF0) running = -1;
        // Keeps the latest tick reached: events at ticks 480, 240 and 720 get deltas 480, 0 and
        // 240.
        previous = std::max(previous, tick);
      }
      w.end_chunk(chunk);
    }
  } catch (const std::bad_alloc&) {
    // Also catches a std::bad_alloc thrown by a callback; exceptions of other types, apart from
    // std::length_error, pass through to the caller.
    return std::nullopt;
  } catch (const std::length_error&) {
    return std::nullopt;
  }
  return data;
}
