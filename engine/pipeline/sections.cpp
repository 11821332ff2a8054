// Section analysis: the outside section analyser run on a mono mix of the song
// standing in for its four stems, and its labelled segments as titled sections.
#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <map>

#include "detail/step_helpers.h"
#include "detail/text_io.h"
#include "tb/files.h"
#include "tb/pipeline.h"

namespace tb::pipeline {
namespace {

// Follows links, so a link whose target is gone counts as absent, as does a path that cannot be
// examined.
bool exists_at(const fs::path& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0;
}

// The name of the analysis, the mix and the stem input folder of an upload.
// Folders named after it are deleted and made again: "." and ".." would name
// the folders above them.
std::string section_stem(const fs::path& audio) {
  std::string stem = engine::file_stem(audio.filename().string());
  if (stem.empty() || stem == "." || stem == "..")
    throw tb::ValueError("Section analysis cannot use the file name " + tb::json_quote(audio.filename().string()));
  return stem;
}

// Replaces whatever stands at `target` by the folder `fresh` (on the same file system).
void put_in_place(const fs::path& fresh, const fs::path& target) {
  // symlink_status looks at the link itself, so even a dangling link is moved away. The old entry
  // goes into a temporary folder beside the target, which keeps both renames on one file system.
  std::error_code missing;
  if (fs::symlink_status(target, missing).type() != fs::file_type::not_found) {
    const tb::files::TemporaryFolder old(target.parent_path(), ".tb-old-");
    fs::rename(target, old.path() / "folder");
  }
  fs::rename(fresh, target);
}

// A document without "segments" gives an empty list of sections, whereas one that is not an object
// is an error.
Json read_sections(const fs::path& analysis) {
  const std::string text = tb::files::read_file(analysis, tb::files::MAX_DOCUMENT_BYTES);
  detail::check_utf8(text);
  const Json document = tb::parse_json(text);
  if (!document.is_object()) throw tb::ValueError("The section analysis is not a JSON object: " + analysis.string());
  return section_titles(document.contains("segments") ? document["segments"] : Json::array());
}

}  // namespace

// Turns labelled segments into one section per run of the same label, keeping the start of the
// run's first segment. With verse, verse, chorus, verse, the second verse is dropped and three
// sections remain: verse 1, chorus and verse 2.
Json section_titles(const Json& segments) {
  if (!segments.is_array()) throw tb::ValueError("The section analysis' \"segments\" is not a list");
  Json sections = Json::array();
  std::map<std::string, int> counts;
  std::optional<std::string> previous;
  for (const Json& segment : segments) {
    if (!segment.is_object()) throw tb::ValueError("A segment of the section analysis is not a JSON object");
    const auto label = segment.find("label");
    // A segment without a text label is skipped before previous is touched, so it does not end a
    // run either.
    if (label == segment.end() || !label->is_string()) continue;
    const auto title = std::find_if(SECTION_TITLES.begin(), SECTION_TITLES.end(),
                                    [&](const auto& row) { return row.first == label->get<std::string>(); });
    // Labels outside the table do not end a run: "verse", "end", "verse" is one verse.
    if (title == SECTION_TITLES.end() || previous == label->get<std::string>()) continue;
    previous = label->get<std::string>();
    // Every label is counted, but only verses show their number in the title.
    const int number = ++counts[*previous];
    const auto start = segment.find("start");
    // The start is read only for a segment that opens a section; skipped segments may lack one.
    if (start == segment.end()) throw tb::ValueError("A section of the section analysis has no \"start\"");
    const double seconds = detail::to_double(*start, "section start");
    if (!std::isfinite(seconds)) throw tb::ValueError("A section of the section analysis starts at " + tb::json_text(*start));
    Json section = Json::object();
    // Rounded to milliseconds: 12.34567 becomes 12.346.
    section["start"] = tb::round_half_even(seconds, 3);
    section["title"] = std::string(title->second) + (*previous == "verse" ? " " + std::to_string(number) : "");
    sections.push_back(section);
  }
  return sections;
}

// A release uses only the analyser bundled with the app and does not look elsewhere. Otherwise the
// candidates are tried in the order they are added and the first that exists wins, so a
// TABULETTE_ALLIN1 path that does not exist falls through to the next.
std::optional<fs::path> allin1_bin(const Context& ctx) {
  if (ctx.release) {
    const fs::path bundled = ctx.app / "Runtime/Python/bin/allin1";
    std::error_code ignored;
    return fs::is_regular_file(bundled, ignored) ? std::optional(bundled) : std::nullopt;
  }
  std::vector<fs::path> candidates;
  if (const auto named = process::get(ctx.env, "TABULETTE_ALLIN1"); named && !named->empty())
    candidates.push_back(fs::absolute(*named));  // the analyser runs in the work folder
  const fs::path above = ctx.app.parent_path();
  candidates.push_back(above / "lab/.venv-allin1/bin/allin1");
  if (const auto home = process::get(ctx.env, "HOME"); home && !home->empty())
    candidates.push_back(fs::path(*home) / "Library/Application Support/Tabulette/allin1/bin/allin1");
  candidates.push_back(above / "lab/.venv-allin1/Scripts/allin1.exe");
  if (const auto found = process::find_program("allin1", ctx.env)) candidates.push_back(fs::absolute(*found));
  for (const fs::path& candidate : candidates)
    if (exists_at(candidate)) return candidate;
  return std::nullopt;
}

// Makes one mono mix and a folder in which each of the four stem names leads to it, so that the
// analyser finds its stems there.
void prepare_section_mix(const Context& ctx, const fs::path& audio, const fs::path& demix,
                         const std::optional<fs::path>& outputs) {
  const std::string stem = section_stem(audio);
  // An empty path counts as not given, and falls back to the outputs folder of the work folder.
  const fs::path root = fs::absolute(outputs && !outputs->empty() ? *outputs : ctx.work / "outputs");
  const fs::path mix = root / "sections-mix" / (stem + ".wav");
  if (!is_fresh(mix, {audio})) {
    fs::create_directories(mix.parent_path());
    convert_wav_atomically(ctx, audio, mix, 44100, 1);
  }

  const fs::path target = fs::absolute(demix) / "htdemucs" / stem;
  const fs::path resolved_mix = engine::resolve_path(mix);
  // The folder is kept only if each stem is a link that resolves to this very mix; a real file or
  // a link to another place causes a rebuild. Since the links go by path, a mix remade in the same
  // place needs no new ones.
  const bool linked = std::all_of(engine::DEMUCS_STEMS.begin(), engine::DEMUCS_STEMS.end(), [&](std::string_view name) {
    const fs::path input = target / (std::string(name) + ".wav");
    std::error_code ignored;
    return fs::is_symlink(input, ignored) && engine::resolve_path(input) == resolved_mix;
  });
  if (linked) return;

  fs::create_directories(target.parent_path());
  // Built beside the target and moved in when complete, so the target never holds only some of its
  // stems.
  const tb::files::TemporaryFolder fresh(target.parent_path(), ".tb-new-");
  for (const std::string_view name : engine::DEMUCS_STEMS)
    engine::link_alias(mix, fresh.path() / (std::string(name) + ".wav"));
  // Sets mode 0755 explicitly, so the permissions of the final folder do not depend on how the
  // temporary one was created.
  fs::permissions(fresh.path(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                    fs::perms::others_read | fs::perms::others_exec);
  put_in_place(fresh.path(), target);
}

Json analyze_sections(const Context& ctx, const fs::path& audio, const std::string& job_id,
                      engine::JobStatusStore& store) {
  // Looked up before the stored result is considered, so even a song already analysed needs an
  // analyser to be present.
  const auto analyser = allin1_bin(ctx);
  if (!analyser) throw tb::RuntimeError(ctx.release ? SECTIONS_NOT_INCLUDED : SECTIONS_NEED_ALLIN1);
  const std::string stem = section_stem(audio);
  const fs::path outputs = fs::absolute(ctx.work / "outputs");
  const fs::path out = outputs / "sections";
  fs::create_directories(out);
  const fs::path found = out / (stem + ".json");
  if (!is_fresh(found, {audio})) {
    store.set_job_status(job_id, "Preparing audio for section analysis", 0.1, 3);
    const fs::path demix = outputs / "sections-demix";
    prepare_section_mix(ctx, audio, demix);
    // Lies inside the sections folder, so the finished analysis can be renamed into place on the
    // same file system. A failed run leaves nothing under the final name.
    const tb::files::TemporaryFolder written(out, ".tb-run-");
    {
      // Ticks are confined to this block, so none can arrive after "Sections ready" and overwrite
      // it.
      ProgressTicker ticker(SECTIONS_TICKER, estimate_seconds(SECTIONS_TICKER, audio),
                            [&](const std::string& text, double progress, std::int64_t step) {
                              store.set_job_status(job_id, text, progress, step);
                            });
      run(ctx, {analyser->string(), fs::absolute(audio).string(), "-o", written.path().string(), "-m", "harmonix-fold0",
                "--demix-dir", demix.string(), "--spec-dir", (outputs / "sections-spec").string()});
      // Leaving the block, by a return or an error, stops and joins the ticker.
    }
    const fs::path analysis = written.path() / (stem + ".json");
    // The analyser may exit without an error and still write no file, which is reported as a
    // failure of its own.
    if (!exists_at(analysis)) throw tb::RuntimeError(SECTIONS_NO_RESULT);
    // Parsed before the rename, so an analysis that cannot be read throws here and is not stored,
    // where later calls would take it for fresh.
    Json sections = read_sections(analysis);
    fs::rename(analysis, found);
    store.set_job_status(job_id, "Sections ready", 0.96, 5);
    return sections;
  }
  store.set_job_status(job_id, "Sections ready", 0.96, 5);
  // The analysis is stored as the analyser wrote it, so titles are worked out again on each call
  // and a changed title table also applies to old results.
  return read_sections(found);
}

}  // namespace tb::pipeline
