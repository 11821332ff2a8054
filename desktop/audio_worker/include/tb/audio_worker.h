#pragma once
// The audio worker tb_audio_worker: transposes audio files, one job after another,
// and answers with its exit status alone (no event lines).
//   tb_audio_worker SOURCE TARGET SEMITONES
//   tb_audio_worker --batch '[{"source": ..., "target": ..., "semitones": ...}, ...]'
// A non-empty --batch wins over the positionals; its values are used as decoded
// (2.5 semitones stays 2.5). Each job is sound_utils::pitch_audio; a failing job ends
// the run with the message on standard error and status 1, the jobs before it done
// and the ones after it never started. A refused command line gives status 2.
#include <functional>
#include <iosfwd>
#include <span>
#include <string>

#include "tb/sound_utils.h"

namespace tb::audio_worker {

using Transpose = std::function<void(const std::string& source, const std::string& target, double semitones)>;

struct AudioHost {
  Transpose pitch_audio = [](const std::string& source, const std::string& target, double semitones) {
    sound_utils::pitch_audio(source, target, semitones);
  };
  std::ostream* out = nullptr;  // help; null: standard output
  std::ostream* err = nullptr;  // usage, failures; null: standard error
};

// Runs the jobs of `args` (without the program name); returns the exit status.
int run(std::span<const std::string> args, AudioHost host = {});

}  // namespace tb::audio_worker
