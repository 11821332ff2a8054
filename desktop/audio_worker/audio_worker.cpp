/*
 * Turns a command line into transposition jobs and runs them in order through the host's
 * pitch_audio. The positionals are packed into a JSON object of the same shape as a batch entry,
 * so both routes share transpose and its checks. A bad job throws, which leaves the loop and keeps
 * later jobs from starting.
 */
#include "tb/audio_worker.h"
#include "tb/error.h"
#include "tb/text.h"
#include "tb/worker_frame.h"

namespace tb::audio_worker {
namespace {

desktop::OptionParser command_line() {
  desktop::OptionParser parser("tb_audio_worker");
  parser.option("--batch").positional("source").positional("target").positional("semitones", true);
  return parser;
}

// The returned reference points into value, so it is good only while that job is alive.
const std::string& path_of(const Json& value, const char* what) {
  if (!value.is_string()) throw ValueError(std::string("the ") + what + " must be a file path, got " + json_text(value));
  return value.get_ref<const std::string&>();
}

void transpose(const Json& job, const AudioHost& host) {
  const Json& semitones = job.at("semitones");
  const std::string& source = path_of(job.at("source"), "source");
  const std::string& target = path_of(job.at("target"), "target");
  if (!semitones.is_number() && !semitones.is_boolean())
    throw ValueError("the semitone count must be a number, got " + json_text(semitones));
  // A JSON boolean counts as a number here: true shifts by 1.0 and false by 0.0.
  host.pitch_audio(source, target, semitones.is_boolean() ? static_cast<double>(semitones.get<bool>()) : semitones.get<double>());
}

}  // namespace

int run(std::span<const std::string> args, AudioHost host) {
  return desktop::run_program(
      command_line(), args, host.out, host.err, false, [&](const desktop::ParsedArgs& parsed, std::ostream&) {
        const std::string batch = parsed.value("--batch").value_or("");
        if (batch.empty()) {
          Json job = Json::object();
          // A missing positional becomes null, so transpose is the one to report it.
          const auto text = [](const std::optional<std::string>& v) { return v ? Json(*v) : Json(nullptr); };
          job["source"] = text(parsed.value("source"));
          job["target"] = text(parsed.value("target"));
          const auto semitones = parsed.integer("semitones");
          job["semitones"] = semitones ? Json(*semitones) : Json(nullptr);
          return transpose(job, host);
        }
        const Json jobs = parse_json(batch);
        if (!jobs.is_array()) throw ValueError("--batch must be a JSON list of jobs, got " + json_text(jobs));
        // Keys are checked just before their own job runs, so a malformed second entry does not
        // stop the first. Messages count jobs from 1.
        for (std::size_t i = 0; i < jobs.size(); ++i) {
          for (const char* key : {"source", "target", "semitones"})
            if (!jobs[i].is_object() || !jobs[i].contains(key))
              throw ValueError("batch job " + std::to_string(i + 1) + " has no \"" + key + "\"");
          transpose(jobs[i], host);
        }
      });
}

}  // namespace tb::audio_worker
