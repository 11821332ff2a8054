// The render pipeline: one chart job from the stored upload to chart.mscx.
#include <sys/stat.h>

#include <algorithm>

#include "detail/step_helpers.h"
#include "tb/files.h"
#include "tb/pipeline.h"

namespace tb::pipeline {
namespace {

// Runs a step that writes `artifact` itself; when it fails, removes what is
// there, stale or half written, so that no later call takes it for fresh.
template <typename Step>
void writing(const fs::path& artifact, Step&& step) {
  try {
    step();
  } catch (...) {
    // The non-throwing remove keeps a failed clean-up from replacing the step's own error, which
    // is rethrown next.
    std::error_code ignored;
    fs::remove(artifact, ignored);
    throw;
  }
}

}  // namespace

// Stages hand their results on through files in the song folder, so a later call reuses those
// still fresh; chords.txt and the score are made anew each time.
fs::path render_chart(const Context& ctx, const fs::path& audio, const std::string& title,
                      std::optional<std::int64_t> max_pages, const engine::ProgressCallback& progress,
                      const std::string& sheet_type, bool bass_chords) {
  // Checked before the song folder is created, so a refused sheet type leaves nothing on disk. The
  // match is exact: "Lead" is refused.
  if (std::find(engine::SHEET_TYPES.begin(), engine::SHEET_TYPES.end(), sheet_type) == engine::SHEET_TYPES.end())
    throw tb::ValueError(SHEET_TYPE_ERROR);
  const auto notify = [&](const char* text, double fraction, std::int64_t step) {
    if (progress) progress(text, fraction, step);
  };
  const bool vocal = sheet_type == "vocal";

  const fs::path out = engine::song_folder(ctx.work, audio.filename().string(), ctx.portable);
  fs::create_directories(out);
  const fs::path chords = out / "chords.txt";
  const fs::path metro = out / "metro.json";
  const fs::path mscx = out / "chart.mscx";

  notify("Detectando ritmo y comp\u00e1s", 0.18, 2);
  if (!is_fresh(metro, {audio})) writing(metro, [&] { rhythm_analyze(ctx, audio, metro); });

  StemMap stems;
  // Only the bass timeline and the lyrics need stems, so a lead or nashville sheet without bass
  // chords skips separation.
  if (bass_chords || vocal) {
    notify("Separando el audio", 0.42, 3);
    stems = separate_stems(ctx, audio, out);
  }
  const auto stem = [&](std::string_view name) {
    const auto it = std::find_if(stems.begin(), stems.end(), [&](const auto& s) { return s.first == name; });
    if (it == stems.end()) throw tb::RuntimeError("Demucs did not produce the " + std::string(name) + " stem");
    return it->second;
  };

  notify("Reconociendo acordes", 0.3, 2);
  const fs::path main = out / "chords.model.txt";
  // harmony_timeline runs before the write starts, so nothing is written if it throws. Freshness
  // is judged against the upload alone: a remade beat grid does not by itself remake the chords.
  if (!is_fresh(main, {audio})) tb::files::write_file_atomically(main, harmony_timeline(ctx, audio, metro));

  if (bass_chords) {
    const fs::path bass = stem("bass");
    const fs::path bass_model = out / "bass-chords.model.txt";
    // Compared with the stem rather than the upload, so a newly separated bass makes its timeline
    // stale.
    if (!is_fresh(bass_model, {bass})) {
      notify("Identificando notas del bajo", 0.56, 3);
      tb::files::write_file_atomically(bass_model, harmony_timeline(ctx, bass, metro));
    }
    notify("Aplicando inversiones", 0.62, 3);
    tb::files::write_file_atomically(
        chords, engine::combine_chord_timelines(tb::files::read_file(main), tb::files::read_file(bass_model)));
  } else {
    // Both modes share chords.txt; without this write, a render without bass could pick up the
    // inversions of an earlier one.
    tb::files::write_file_atomically(chords, tb::files::read_file(main));
  }

  const std::string key = infer_key(chords);
  // Looked up before transcription, so a missing renderer fails before the transcriber is started.
  const fs::path renderer = python_component(ctx.app, RENDERER_COMPONENT);
  std::vector<std::string> render_cmd = {ctx.interpreter, renderer.string(), "--title", title,
                                         "--chords", chords.string(), "--metro", metro.string(),
                                         "--out", mscx.string(), "--grid", "0.5", "--hide-title",
                                         "--key", key};
  if (vocal) {
    const fs::path lyrics = transcribe_vocals(ctx, stem("vocals"), out / "lyrics.json", progress);
    render_cmd.insert(render_cmd.end(), {"--lyrics", lyrics.string()});
  }
  if (sheet_type == "nashville") render_cmd.push_back("--nashville");
  // An empty max_pages does not equal 1, so it sets no limit, and neither does 2.
  if (max_pages == 1) render_cmd.insert(render_cmd.end(), {"--max-measures", std::to_string(engine::FREE_PAGE_MAX_MEASURES)});

  notify("Creando tu partitura", 0.74, 4);
  // Taken before the run to tell an earlier score from a new one: no stamp afterwards means no
  // file, an equal stamp means the old file is untouched.
  const auto before = tb::files::file_stamp(mscx);
  run(ctx, render_cmd);
  // An entry that exits 0 without writing would leave the client a dead link or an older score.
  const auto after = tb::files::file_stamp(mscx);
  if (!after || before == after)
    throw tb::RuntimeError("El renderizador termin\u00f3 sin escribir la partitura");
  notify("Tu partitura est\u00e1 lista", 0.96, 5);
  return mscx;
}

}  // namespace tb::pipeline
