// Job status store: one record per job id under one lock, and the marks of the
// jobs under way.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <iostream>

#include "tb/engine.h"
#include "tb/files.h"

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

JobStatusStore::Running::~Running() {
  if (fd_ < 0) return;
  // Only the last of the jobs of this id under way (in any engine) removes the mark.
  if (::flock(fd_, LOCK_EX | LOCK_NB) == 0) ::unlink(mark_.c_str());
  ::close(fd_);
}

void JobStatusStore::keep_marks(const std::filesystem::path& folder) {
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) throw files::FileError(errno, folder);
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator(folder, error)) {
    const int fd = ::open(entry.path().c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0) continue;
    struct stat info {};
    // Unlocked: the engine that ran the job has ended without finishing it.
    if (::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && ::flock(fd, LOCK_EX | LOCK_NB) == 0)
      set_job_status(entry.path().filename().string(), std::string("Error: ") + UNFINISHED_JOB, 1.0, 5);
    ::close(fd);
  }
  if (error) throw files::FileError(error.value(), folder);
  std::lock_guard guard(lock_);
  marks_ = folder;
}

JobStatusStore::Running JobStatusStore::running(const std::string& job_id) const {
  std::filesystem::path folder;
  {
    std::lock_guard guard(lock_);
    folder = marks_;
  }
  // Only ids as the routes keep them name a file of the folder.
  if (job_id.empty() || folder.empty() || clean_job_id(job_id) != job_id) return {};
  const std::filesystem::path mark = folder / job_id;
  const int fd = ::open(mark.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0 || ::flock(fd, LOCK_SH) != 0) {
    std::cerr << "TBServer: job " << job_id << " runs without its mark: " << std::strerror(errno) << std::endl;
    if (fd >= 0) ::close(fd);
    return {};
  }
  return Running(fd, mark);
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
