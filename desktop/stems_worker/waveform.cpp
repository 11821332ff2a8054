// Waveform peaks of the stems and the song, and their cache file.
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <charconv>
#include <cstring>

#include "tb/error.h"
#include "tb/files.h"
#include "tb/sound_file_reader.h"
#include "tb/stems_worker.h"

namespace tb::stems_worker {
namespace {

// Largest absolute value of `count` samples; NaN and the infinities count as 0, so
// every row stays JSON the shell can read. Non-negative floats order as their bit
// patterns, which keeps the loop in (signed, so vectorised) integer lanes.
__attribute__((target_clones("avx2", "default"))) float largest_magnitude(const float* samples, std::size_t count) {
  std::int32_t largest = 0;
  for (std::size_t i = 0; i < count; ++i) {
    std::int32_t bits = std::bit_cast<std::int32_t>(samples[i]) & 0x7FFFFFFF;
    bits = bits < 0x7F800000 ? bits : 0;
    largest = bits > largest ? bits : largest;
  }
  return std::bit_cast<float>(largest);
}

class Levels {
 public:
  Levels(int bins, std::int64_t frames)
      : levels_(static_cast<std::size_t>(bins), 0.0f),
        per_bin_(static_cast<std::size_t>(std::max<std::int64_t>(frames / bins, 1))) {}

  // Folds frames cursor .. cursor + frames - 1 (interleaved) into their bins, one run
  // of frames sharing a bin at a time.
  void accumulate(const float* block, std::size_t frames, int channels, std::size_t cursor) {
    const std::size_t last = levels_.size() - 1;
    const std::size_t width = static_cast<std::size_t>(channels);
    for (std::size_t i = 0; i < frames;) {
      const std::size_t bin = std::min(last, (cursor + i) / per_bin_);
      const std::size_t end = bin == last ? frames : std::min(frames, (bin + 1) * per_bin_ - cursor);
      levels_[bin] = std::max(levels_[bin], largest_magnitude(block + i * width, (end - i) * width));
      i = end;
    }
  }

  // Normalised to the loudest bin, each rounded to 5 decimals in 32-bit arithmetic.
  std::vector<double> finish() const {
    const float loudest = *std::max_element(levels_.begin(), levels_.end());
    std::vector<double> out;
    out.reserve(levels_.size());
    for (float level : levels_) {
      if (loudest > 0.0f) level /= loudest;
      out.push_back(static_cast<double>(std::nearbyint(level * 100000.0f) / 100000.0f));
    }
    return out;
  }

 private:
  std::vector<float> levels_;
  std::size_t per_bin_;
};

PeakRow decoded_peaks(const fs::path& file, int bins, const sound_utils::Platform& platform) {
  const sound_utils::Decoded decoded = sound_utils::read_audio(file.string(), std::nullopt, std::nullopt, platform);
  const std::size_t frames = decoded.samples.frames();
  const int channels = decoded.samples.channels;
  Levels levels(bins, static_cast<std::int64_t>(frames));
  for (std::size_t cursor = 0; cursor < frames; cursor += BLOCK_FRAMES)
    levels.accumulate(decoded.samples.samples.data() + cursor * static_cast<std::size_t>(channels),
                      std::min(BLOCK_FRAMES, frames - cursor), channels, cursor);
  return {levels.finish(), static_cast<double>(frames) / decoded.rate};
}

// Python-style equality of JSON values: numbers by value (true and false as 1 and
// 0, integers exactly), the rest by structure.
bool same(const Json& a, const Json& b) {
  const auto numeric = [](const Json& v) { return v.is_number() || v.is_boolean(); };
  if (numeric(a) && numeric(b)) {
    const auto integer = [](const Json& v, std::int64_t& out) {
      if (v.is_boolean()) out = v.get<bool>();
      else if (v.is_number_integer() && !v.is_number_unsigned()) out = v.get<std::int64_t>();
      else if (v.is_number_unsigned() && v.get<std::uint64_t>() <= INT64_MAX) out = static_cast<std::int64_t>(v.get<std::uint64_t>());
      else return false;
      return true;
    };
    std::int64_t x, y;
    const bool xi = integer(a, x), yi = integer(b, y);
    if (xi && yi) return x == y;
    if (!xi && !yi) return a.get<double>() == b.get<double>();
    const double f = (xi ? b : a).get<double>();
    const std::int64_t i = xi ? x : y;
    return std::isfinite(f) && f == std::trunc(f) && std::fabs(f) < 9.2233720368547758e18 && static_cast<std::int64_t>(f) == i;
  }
  if (a.type() != b.type()) return false;
  if (a.is_array()) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
      if (!same(a[i], b[i])) return false;
    return true;
  }
  if (a.is_object()) {
    if (a.size() != b.size()) return false;
    for (auto it = a.begin(); it != a.end(); ++it)
      if (!b.contains(it.key()) || !same(it.value(), b[it.key()])) return false;
    return true;
  }
  return a == b;
}

// A number's value, true and false as 1 and 0.
double as_number(const Json& v) { return v.is_boolean() ? static_cast<double>(v.get<bool>()) : v.get<double>(); }

bool level_number(const Json& v, double low, double high) {
  if (!v.is_number() && !v.is_boolean()) return false;
  const double x = as_number(v);
  return std::isfinite(x) && x >= low && x <= high;
}

// The cache exactly as this program writes it, read without the general JSON
// reader: its peak lists are nearly all of its bytes. Returns nothing when the text
// leaves that layout anywhere (blanks, other members or their order, an integer or a
// word among the numbers), and the general reader decides; otherwise what the general
// reader would decide: the waveforms when the cache fits, or nothing inside.
class OwnLayout {
 public:
  explicit OwnLayout(std::string_view text) : text_(text) {}

  std::optional<std::optional<std::vector<PeakRow>>> read(const Json& sources, std::size_t tracks, int bins) {
    Json version, count;
    if (!literal("{\"version\":") || !integer(version) || !literal(",\"bins\":") || !integer(count) ||
        !literal(",\"sources\":"))
      return std::nullopt;
    const std::size_t start = at_;
    if (!skip_value()) return std::nullopt;
    Json stored;
    try {
      stored = parse_json(text_.substr(start, at_ - start));
    } catch (const std::exception&) {
      return std::nullopt;
    }
    if (!literal(",\"waveforms\":[")) return std::nullopt;
    bool fits = same(version, CACHE_VERSION) && same(count, bins) && same(stored, sources);
    std::vector<PeakRow> rows;
    for (bool more = !literal("]"); more; more = literal(",")) {
      PeakRow row;
      if (!literal("{\"peaks\":[")) return std::nullopt;
      row.peaks.reserve(static_cast<std::size_t>(bins));
      for (bool level = !literal("]"); level; level = literal(",")) {
        double value;
        if (!fraction(value)) return std::nullopt;
        fits = fits && value >= 0.0 && value <= 1.0;
        row.peaks.push_back(value);
      }
      if (!row.peaks.empty() && !literal("]")) return std::nullopt;
      if (!literal(",\"duration\":") || !fraction(row.duration) || !literal("}")) return std::nullopt;
      fits = fits && row.peaks.size() == static_cast<std::size_t>(bins) && std::isfinite(row.duration) && row.duration >= 0.0;
      rows.push_back(std::move(row));
    }
    if (!rows.empty() && !literal("]")) return std::nullopt;
    if (!literal("}") || at_ != text_.size()) return std::nullopt;
    if (!fits || rows.size() != tracks) return std::optional<std::vector<PeakRow>>();
    return std::optional<std::vector<PeakRow>>(std::move(rows));
  }

 private:
  bool literal(std::string_view expected) {
    if (text_.substr(at_, expected.size()) != expected) return false;
    at_ += expected.size();
    return true;
  }

  // A JSON number written without a point or an exponent.
  bool integer(Json& value) {
    const std::size_t start = at_;
    if (at_ < text_.size() && text_[at_] == '-') ++at_;
    const std::size_t whole = digits();
    if (whole == 0 || (whole > 1 && text_[at_ - whole] == '0')) return false;
    std::int64_t n = 0;
    const auto r = std::from_chars(text_.data() + start, text_.data() + at_, n);
    if (r.ec != std::errc()) return false;
    value = n;
    return at_ == text_.size() || (text_[at_] != '.' && text_[at_] != 'e' && text_[at_] != 'E');
  }

  // A JSON number with a point or an exponent, as a double. The library reads it
  // first; what it reads that JSON does not allow ("01.5", "1.", ".5", "inf", a
  // number without a point or an exponent) is refused after.
  bool fraction(double& value) {
    const char* begin = text_.data() + at_;
    const char* end = text_.data() + text_.size();
    const auto r = std::from_chars(begin, end, value);
    if (r.ec != std::errc()) return false;
    const char* p = begin + (*begin == '-');
    const auto digit = [end](const char* q) { return q < end && static_cast<unsigned>(*q - '0') < 10u; };
    if (!digit(p) || (*p == '0' && digit(p + 1))) return false;
    while (digit(p)) ++p;
    if (p == r.ptr || (*p == '.' && !digit(p + 1))) return false;
    at_ = static_cast<std::size_t>(r.ptr - text_.data());
    return true;
  }

  std::size_t digits() {
    const std::size_t from = at_;
    while (at_ < text_.size() && static_cast<unsigned>(text_[at_] - '0') < 10u) ++at_;
    return at_ - from;
  }

  // Moves past one array or string (the source identities), quotes and escapes respected.
  bool skip_value() {
    int depth = 0;
    while (at_ < text_.size()) {
      const char c = text_[at_++];
      if (c == '"') {
        while (at_ < text_.size() && text_[at_] != '"') at_ += text_[at_] == '\\' ? 2 : 1;
        if (at_++ >= text_.size()) return false;
      } else if (c == '[' || c == '{') {
        ++depth;
      } else if (c == ']' || c == '}') {
        if (--depth < 0) return false;
      }
      if (depth == 0) return true;
    }
    return false;
  }

  std::string_view text_;
  std::size_t at_ = 0;
};

// The most a cache of `tracks` rows of `bins` levels may take: 32 characters a
// level (this program writes at most 8) and 4 KiB a track for its source and
// duration. A larger file is no cache of ours, and is never read whole.
std::size_t cache_bound(std::size_t tracks, int bins) {
  return 4096 + tracks * (4096 + 32 * static_cast<std::size_t>(bins));
}

}  // namespace

std::optional<std::vector<PeakRow>> read_cache(std::string_view text, const Json& sources, std::size_t tracks, int bins) {
  if (auto own = OwnLayout(text).read(sources, tracks, bins)) return std::move(*own);
  Json data;
  try {
    data = parse_json(text);
  } catch (const std::exception&) {
    return std::nullopt;
  }
  const auto member = [&data](const char* key) { return data.is_object() && data.contains(key); };
  if (!member("version") || !same(data["version"], CACHE_VERSION)) return std::nullopt;
  if (!member("bins") || !same(data["bins"], bins)) return std::nullopt;
  if (!member("sources") || !same(data["sources"], sources)) return std::nullopt;
  if (!member("waveforms") || !data["waveforms"].is_array() || data["waveforms"].size() != tracks) return std::nullopt;
  std::vector<PeakRow> rows;
  for (const Json& entry : data["waveforms"]) {
    if (!entry.is_object() || !entry.contains("peaks") || !entry.contains("duration")) return std::nullopt;
    const Json& levels = entry["peaks"];
    if (!levels.is_array() || levels.size() != static_cast<std::size_t>(bins)) return std::nullopt;
    if (!level_number(entry["duration"], 0.0, HUGE_VAL)) return std::nullopt;
    PeakRow row{{}, as_number(entry["duration"])};
    for (const Json& level : levels) {
      if (!level_number(level, 0.0, 1.0)) return std::nullopt;
      row.peaks.push_back(as_number(level));
    }
    rows.push_back(std::move(row));
  }
  return rows;
}

namespace {

// The cache's rows when it fits this call; nothing for any other content.
std::optional<std::vector<PeakRow>> cached_waveforms(const fs::path& cache, const Json& sources, std::size_t tracks, int bins) {
  std::string text;
  try {
    text = files::read_file(cache, cache_bound(tracks, bins));
  } catch (const std::exception&) {
    return std::nullopt;
  }
  return read_cache(text, sources, tracks, bins);
}

// Writes `text` as the cache through a temporary file beside it. File-system
// failures leave the old cache; the temporary file never stays. Only a regular
// file is replaced: a device, pipe or folder at the cache's path stays.
void write_cache(const fs::path& cache, const std::string& text, const WaveformHost& host) {
  const auto replaceable = [&cache] {
    try {
      files::require_replaceable(cache);
      return true;
    } catch (const files::FileError&) {
      return false;
    }
  };
  if (!replaceable()) return;
  const fs::path folder = cache.parent_path().empty() ? fs::path(".") : cache.parent_path();
  std::error_code ignored;
  fs::create_directories(folder, ignored);
  std::string pattern = (folder / (cache.filename().string() + ".XXXXXX.tmp")).string();
  const int fd = ::mkstemps(pattern.data(), 4);
  if (fd < 0) return;
  const fs::path temporary = pattern;
  struct Remove {
    const fs::path& path;
    ~Remove() { ::unlink(path.c_str()); }
  } remove{temporary};
  bool written = true;
  for (std::size_t done = 0; written && done < text.size();) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    written = n > 0;
    if (written) done += static_cast<std::size_t>(n);
  }
  if (::close(fd) != 0 || !written) return;
  if (host.before_rename) host.before_rename(temporary);
  if (replaceable()) ::rename(temporary.c_str(), cache.c_str());
}

}  // namespace

Json to_json(const PeakRow& row) { return Json{{"peaks", row.peaks}, {"duration", row.duration}}; }

PeakRow peaks(const fs::path& file, int bins, const sound_utils::Platform& platform) {
  if (bins < 1) throw ValueError("bins must be at least 1, got " + std::to_string(bins));
  // Opened here, so that a pipe in the file's place is refused instead of waited on.
  std::optional<sound_utils::SoundFileReader> sound;
  try {
    sound.emplace(files::open_regular_file(file), sound_utils::SoundFileReader::Words{"", "Error reading '" + file.string() + "': "});
  } catch (const sound_utils::SoundFileError&) {
    return decoded_peaks(file, bins, platform);
  }
  Levels levels(bins, sound->frames_hint());
  std::size_t cursor = 0;
  sound->for_each_block(BLOCK_FRAMES, [&](const float* block, std::size_t got) {
    levels.accumulate(block, got, sound->channels(), cursor);
    cursor += got;
  });
  return {levels.finish(), static_cast<double>(sound->frames_hint()) / sound->rate()};
}

Json signature(const std::vector<Track>& tracks) {
  Json identities = Json::array();
  for (const Track& track : tracks) {
    const fs::path resolved = fs::weakly_canonical(fs::absolute(track.file));
    struct stat info {};
    if (::stat(resolved.c_str(), &info) != 0) throw files::FileError(errno, resolved);
    const std::int64_t modified =
        static_cast<std::int64_t>(info.st_mtim.tv_sec) * 1000000000 + static_cast<std::int64_t>(info.st_mtim.tv_nsec);
    identities.push_back(Json::array({track.id, resolved.string(), static_cast<std::int64_t>(info.st_size), modified}));
  }
  return identities;
}

std::vector<WaveformTrack> waveform_tracks(const std::vector<Track>& files, const std::optional<fs::path>& cache,
                                           int bins, const WaveformHost& host) {
  const Json sources = signature(files);
  const auto tracks = [&files](std::vector<PeakRow> rows) {
    std::vector<WaveformTrack> out;
    for (std::size_t i = 0; i < files.size(); ++i)
      out.push_back({files[i].id, files[i].file.string(), std::move(rows[i].peaks), rows[i].duration});
    return out;
  };
  if (cache)
    if (auto cached = cached_waveforms(*cache, sources, files.size(), bins)) return tracks(std::move(*cached));

  std::vector<PeakRow> rows;
  for (const Track& track : files) rows.push_back(peaks(track.file, bins, host.platform));
  if (cache && same(signature(files), sources)) {
    Json document = Json::object();
    document["version"] = CACHE_VERSION;
    document["bins"] = bins;
    document["sources"] = sources;
    document["waveforms"] = Json::array();
    for (const PeakRow& row : rows) document["waveforms"].push_back(to_json(row));
    write_cache(*cache, json_text(document, {.no_blanks = true}), host);
  }
  return tracks(std::move(rows));
}

Json to_json(const std::vector<WaveformTrack>& tracks) {
  Json out = Json::array();
  for (const WaveformTrack& track : tracks)
    out.push_back(Json{{"id", track.id}, {"file", track.file}, {"peaks", track.peaks}, {"duration", track.duration}});
  return out;
}

}  // namespace tb::stems_worker
