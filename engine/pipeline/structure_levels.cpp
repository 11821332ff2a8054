// Per-measure levels of an uploaded song and of the stems an earlier request left.
#include <iostream>

#include "detail/step_helpers.h"
#include "tb/pipeline.h"
#include "tb/structure.h"

namespace tb::pipeline {

Json structure_levels(const Context& ctx, const engine::UploadedFile& upload, const Json& measures) {
  const fs::path audio = engine::store_upload(ctx.work, upload);
  const fs::path out = engine::song_folder(ctx.work, upload.filename, ctx.portable);
  fs::create_directories(out);
  Json levels = Json::object();
  for (const std::string key : {"mix", "vocals", "drums", "bass", "other"}) {
    levels[key] = nullptr;
    const fs::path source = key == "mix" ? audio : out / "demucs" / "htdemucs" / (key + ".wav");
    try {
      if (!fs::exists(source)) continue;
      const fs::path wav = out / ("structure-" + key + ".wav");
      if (!is_fresh(wav, {source})) convert_wav_atomically(ctx, source, wav, 11025, 1);
      levels[key] = structure::wav_levels(wav, measures);
    } catch (const std::exception& e) {
      // The analysis goes on without this source.
      std::cerr << "Structure levels of " << key << " left out: " << e.what() << std::endl;
    }
  }
  return levels;
}

}  // namespace tb::pipeline
