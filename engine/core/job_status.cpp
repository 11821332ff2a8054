// Job status store: one record per job id under one lock.
#include "tb/engine.h"

namespace tb::engine {

JobStatus default_job_status() { return {"Preparando el análisis", 0.15, 1}; }

Json to_json(const JobStatus& record) {
  Json out = Json::object();
  out["status"] = record.status;
  out["progress"] = record.progress;
  out["step"] = record.step;
  return out;
}

void JobStatusStore::set_job_status(const std::string& job_id, const std::string& status, double progress,
                                    std::int64_t step) {
  if (job_id.empty()) return;
  // Two comparisons in this order, so NaN (false both times) ends as 1.0.
  double clamped = progress < 1.0 ? progress : 1.0;
  clamped = clamped > 0.0 ? clamped : 0.0;
  JobStatus record{status, clamped, step};
  std::lock_guard guard(lock_);
  jobs_.insert_or_assign(job_id, std::move(record));
}

std::optional<JobStatus> JobStatusStore::get_job_status(const std::string& job_id) const {
  std::lock_guard guard(lock_);
  auto it = jobs_.find(job_id);
  if (it == jobs_.end()) return std::nullopt;
  return it->second;
}

JobStatusStore& job_status_store() {
  static JobStatusStore store;
  return store;
}

void set_job_status(const std::string& job_id, const std::string& status, double progress, std::int64_t step) {
  job_status_store().set_job_status(job_id, status, progress, step);
}

std::optional<JobStatus> get_job_status(const std::string& job_id) { return job_status_store().get_job_status(job_id); }

}  // namespace tb::engine
