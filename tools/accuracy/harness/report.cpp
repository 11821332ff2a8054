// Per-song scores summed up per road: the table and its JSON form.
#include <algorithm>
#include <functional>

#include "tb/accuracy_harness.h"
#include "tb/text.h"

namespace tb::accuracy {
namespace {

// A song without the score leaves both the sum and the count: 1.0, nothing and 0.5 pass two values
// on and average 0.75, not 0.5.
template <class Get>
std::optional<double> mean_of(const std::vector<SongScore>& scores, Get get) {
  std::vector<double> values;
  for (const SongScore& s : scores)
    if (const std::optional<double> v = get(s)) values.push_back(*v);
  return mean(values);
}

// The sum of a score over the songs that have it; nothing when none has.
template <class Score>
std::optional<Score> total_of(const std::vector<SongScore>& scores, std::optional<Score> SongScore::*member) {
  std::optional<Score> total;
  for (const SongScore& s : scores)
    if (const std::optional<Score>& score = s.*member) {
      // The first score found is added to an empty Score rather than copied, so a Score type needs
      // a default value that is neutral under +=.
      if (!total) total = Score{};
      *total += *score;
    }
  return total;
}

// A yes/no verdict as 1 or 0 makes the mean the share of songs that got it right: three of four
// true gives 0.75. An unset verdict stays unset, so mean_of skips that song.
std::optional<double> as_fraction(const std::optional<bool>& v) {
  return v ? std::optional<double>(*v ? 1.0 : 0.0) : std::nullopt;
}

struct Column {
  const char* header;
  // A bit tested against the row's outputs; 0 shows the column for every road, as for "s/min".
  unsigned output;  // the answer the column needs
  std::function<std::optional<double>(const RowSummary&)> value;
  int decimals;
  // Applied before rounding: a fraction of 0.873 prints as 87.3. Columns whose value is already in
  // its display unit use 1.
  double scale;  // 100 for percentages
};

// The order here is the order of the printed columns. table_json does not read this list, so a
// score added here needs its own entry there too. The indices into chords and sdr_db must follow
// the order in which summarise fills them.
const std::vector<Column>& columns() {
  static const std::vector<Column> all = {
        {"beat F", BEATS, [](const RowSummary& r) { return r.beat_f; }, 1, 100},
        {"tempo 4%", TEMPO, [](const RowSummary& r) { return r.tempo1; }, 1, 100},
        {"tempo x2/x½", TEMPO, [](const RowSummary& r) { return r.tempo2; }, 1, 100},
        {"downbeat F", DOWNBEATS, [](const RowSummary& r) { return r.downbeat_f; }, 1, 100},
        {"metre", METRE, [](const RowSummary& r) { return r.metre; }, 1, 100},
        {"root", CHORDS, [](const RowSummary& r) { return r.chords[0]; }, 1, 100},
        {"majmin", CHORDS, [](const RowSummary& r) { return r.chords[1]; }, 1, 100},
        {"majmin+bass", CHORDS, [](const RowSummary& r) { return r.chords[2]; }, 1, 100},
        {"full", CHORDS, [](const RowSummary& r) { return r.chords[3]; }, 1, 100},
        {"key", KEY, [](const RowSummary& r) { return r.key; }, 1, 100},
        {"bass vs true bass", BASS_AGREEMENT, [](const RowSummary& r) { return r.bass_agreement; }, 1, 100},
        {"SDR vocals", STEMS, [](const RowSummary& r) { return r.sdr_db[0]; }, 1, 1},
        {"SDR drums", STEMS, [](const RowSummary& r) { return r.sdr_db[1]; }, 1, 1},
        {"SDR bass", STEMS, [](const RowSummary& r) { return r.sdr_db[2]; }, 1, 1},
        {"SDR other", STEMS, [](const RowSummary& r) { return r.sdr_db[3]; }, 1, 1},
        {"s/min", 0, [](const RowSummary& r) { return r.seconds_per_minute; }, 2, 1},
  };
  return all;
}

// Display width: the text's code points ("½" and "—" are one column each).
std::size_t width(const std::string& text) {
  // Counts the bytes that are not UTF-8 continuation bytes (10xxxxxx): "tempo x2/x½" is 12 bytes
  // but 11 columns.
  return static_cast<std::size_t>(std::count_if(text.begin(), text.end(), [](char c) { return (c & 0xC0) != 0x80; }));
}

// The min keeps the unsigned subtraction from wrapping when the text is wider than the target;
// such text comes back whole, without padding.
std::string pad_left(const std::string& text, std::size_t to) { return std::string(to - std::min(to, width(text)), ' ') + text; }
std::string pad_right(const std::string& text, std::size_t to) { return text + std::string(to - std::min(to, width(text)), ' '); }

Json number_or_null(const std::optional<double>& v) { return v ? Json(*v) : Json(nullptr); }

}  // namespace

// Uses three kinds of average: plain means over songs, ratios of summed seconds for chords and
// bass agreement, and medians for stem ratios. A failed song still counts in songs, and the scores
// it does carry still enter those averages; only the timing leaves it out.
RowSummary summarise(const Road& road, const std::vector<SongScore>& scores) {
  RowSummary row;
  row.road = road.name;
  row.title = road.title;
  row.outputs = road.outputs;
  row.songs = scores.size();
  row.failed = static_cast<std::size_t>(std::count_if(scores.begin(), scores.end(), [](const SongScore& s) { return s.failed; }));
  row.beat_f = mean_of(scores, [](const SongScore& s) { return s.beat_f; });
  row.downbeat_f = mean_of(scores, [](const SongScore& s) { return s.downbeat_f; });
  row.tempo1 = mean_of(scores, [](const SongScore& s) {
    return s.tempo ? std::optional<double>(s.tempo->accuracy1 ? 1.0 : 0.0) : std::nullopt;
  });
  row.tempo2 = mean_of(scores, [](const SongScore& s) {
    return s.tempo ? std::optional<double>(s.tempo->accuracy2 ? 1.0 : 0.0) : std::nullopt;
  });
  row.metre = mean_of(scores, [](const SongScore& s) { return as_fraction(s.metre); });
  row.key = mean_of(scores, [](const SongScore& s) { return as_fraction(s.key); });

  // Weighted by duration over the whole split, as the chord evaluations report it.
  if (const auto total = total_of(scores, &SongScore::chords))
    for (std::size_t level = 0; level < CHORD_LEVELS.size(); ++level)
      if (total->counted_s[level] > 0.0) row.chords[level] = total->correct_s[level] / total->counted_s[level];
  // Long songs weigh more: 180 of 200 s and 10 of 50 s give 190/250 = 0.76, where a mean of the
  // two songs would give 0.55. The check on counted_s avoids dividing by zero when nothing could
  // be compared.
  if (const auto total = total_of(scores, &SongScore::bass_agreement); total && total->counted_s > 0.0)
    row.bass_agreement = total->same_s / total->counted_s;

  // A median, so one badly separated song does not drag the row: 5, 6 and -20 dB give 5, where the
  // mean is -3. Position i follows SOURCES, and columns() labels the same positions by hand, so
  // the two orders must agree.
  for (std::size_t i = 0; i < SOURCES.size(); ++i) {
    std::vector<double> values;
    for (const SongScore& s : scores)
      if (const auto it = s.sdr_db.find(SOURCES[i]); it != s.sdr_db.end()) values.push_back(it->second);
    row.sdr_db[i] = median(values);
  }

  // Failed runs stopped early; their time would flatter the road.
  double seconds = 0.0, audio = 0.0;
  for (const SongScore& s : scores)
    if (!s.failed) {
      seconds += s.run_s;
      audio += s.audio_s;
    }
  // Total time over total audio, not a mean of per-song rates: 30 s for 240 s of audio and 90 s
  // for 360 s give 120 / 10 = 12 s per minute. With no successful song there is no audio, and the
  // value is not set.
  if (audio > 0.0) row.seconds_per_minute = seconds / (audio / 60.0);
  return row;
}

// Works in two passes, because a column's width is known only once all its cells are formatted.
std::string table_text(const std::vector<RowSummary>& rows) {
  std::vector<std::vector<std::string>> cells;
  std::vector<std::string> header = {"road"};
  for (const Column& c : columns()) header.push_back(c.header);
  // Copied, not moved: header.size() still sizes the widths below.
  cells.push_back(header);
  for (const RowSummary& r : rows) {
    std::vector<std::string> line = {r.title};
    for (const Column& c : columns()) {
      const std::optional<double> v = c.value(r);
      // The dash stands both for an answer the road does not give and for one it gives without a
      // score; table_json keeps the two apart.
      const bool has = c.output == 0 || (r.outputs & c.output);
      line.push_back(has && v ? format_fixed(*v * c.scale, c.decimals) : "—");
    }
    cells.push_back(std::move(line));
  }
  std::vector<std::size_t> widths(header.size(), 0);
  for (const auto& line : cells)
    for (std::size_t i = 0; i < line.size(); ++i) widths[i] = std::max(widths[i], width(line[i]));
  std::string out;
  for (const auto& line : cells) {
    // Titles align left and figures right; with a fixed number of decimals per column, the decimal
    // points line up.
    for (std::size_t i = 0; i < line.size(); ++i)
      out += i == 0 ? pad_right(line[i], widths[i]) : "  " + pad_left(line[i], widths[i]);
    out += "\n";
  }
  return out;
}

// Writes the row summaries under "table" and the per-song scores under "songs", keyed by road.
// Values are unscaled: 0.873 here is 87.3 in the printed table.
Json table_json(const std::vector<RowSummary>& rows, const std::map<std::string, std::vector<SongScore>>& songs) {
  Json out = Json::object();
  Json table = Json::array();
  for (const RowSummary& r : rows) {
    Json row = {{"road", r.road}, {"title", r.title}, {"songs", r.songs}, {"failed", r.failed}};
    // A key is absent when the road does not give that answer, and null when it does but no score
    // came out.
    const auto put = [&](const char* name, unsigned output, const std::optional<double>& v) {
      if (r.outputs & output) row[name] = number_or_null(v);
    };
    put("beat_f", BEATS, r.beat_f);
    put("tempo_accuracy1", TEMPO, r.tempo1);
    put("tempo_accuracy2", TEMPO, r.tempo2);
    put("downbeat_f", DOWNBEATS, r.downbeat_f);
    put("metre", METRE, r.metre);
    // Must stay in the order of the chord levels, as the names are matched to r.chords by index.
    const char* levels[4] = {"chord_root", "chord_majmin", "chord_majmin_bass", "chord_full"};
    for (std::size_t i = 0; i < 4; ++i) put(levels[i], CHORDS, r.chords[i]);
    put("key", KEY, r.key);
    put("bass_vs_true_bass", BASS_AGREEMENT, r.bass_agreement);
    for (std::size_t i = 0; i < SOURCES.size(); ++i) put((std::string("sdr_") + SOURCES[i]).c_str(), STEMS, r.sdr_db[i]);
    // Bypasses put because time belongs to no output bit: each row has this key, null when no run
    // was timed.
    row["seconds_per_minute"] = number_or_null(r.seconds_per_minute);
    table.push_back(std::move(row));
  }
  out["table"] = std::move(table);

  Json per_song = Json::object();
  for (const auto& [road, scores] : songs) {
    Json list = Json::array();
    for (const SongScore& s : scores) {
      Json song = {{"song", s.song}, {"run_s", s.run_s}, {"audio_s", s.audio_s}};
      if (s.failed) song["error"] = s.error;
      // Unlike in the table rows, a score the song lacks is left out rather than written as null.
      if (s.beat_f) song["beat_f"] = *s.beat_f;
      if (s.downbeat_f) song["downbeat_f"] = *s.downbeat_f;
      if (s.tempo) {
        song["tempo_accuracy1"] = s.tempo->accuracy1;
        song["tempo_accuracy2"] = s.tempo->accuracy2;
      }
      if (s.metre) song["metre"] = *s.metre;
      if (s.key) song["key"] = *s.key;
      // Kept as seconds rather than ratios, so the duration-weighted figures of the table can be
      // recomputed from the songs.
      if (s.chords) {
        const char* levels[4] = {"root", "majmin", "majmin_bass", "full"};
        for (std::size_t i = 0; i < 4; ++i)
          song["chords"][levels[i]] = {{"correct_s", s.chords->correct_s[i]}, {"counted_s", s.chords->counted_s[i]}};
      }
      if (s.bass_agreement)
        song["bass_vs_true_bass"] = {{"same_s", s.bass_agreement->same_s}, {"counted_s", s.bass_agreement->counted_s}};
      // The "sdr_db" object comes into being with its first entry, so a song without stem scores
      // has no such key.
      for (const auto& [source, db] : s.sdr_db) song["sdr_db"][source] = db;
      list.push_back(std::move(song));
    }
    per_song[road] = std::move(list);
  }
  out["songs"] = std::move(per_song);
  return out;
}

}  // namespace tb::accuracy
