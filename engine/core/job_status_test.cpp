/*
 * Checks the in-memory job records: clamping of progress on write, lookup by id, the JSON text,
 * and reads during concurrent writes. Tests that need a store build a local JobStatusStore instead
 * of using the shared job_status_store(), so no record carries over from one to another.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <thread>

#include "tb/engine.h"

namespace tb::engine {
namespace {

TEST(JobStatusTest, ProgressIsClampedOnWrite) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  // Exact comparison works because 0.42 passes through both clamps untouched, while -inf passes
  // the upper one and becomes 0.0 at the lower.
  const std::pair<double, double> cases[] = {{1.5, 1.0}, {-0.2, 0.0}, {0.42, 0.42}, {0.0, 0.0}, {1.0, 1.0},
                                             {nan, 1.0}, {inf, 1.0},  {-inf, 0.0},  {0, 0.0},    {1, 1.0}};
  JobStatusStore store;
  for (const auto& [given, stored] : cases) {
    store.set_job_status("job", "text", given, 9);
    const auto record = store.get_job_status("job");
    ASSERT_TRUE(record);
    EXPECT_EQ(record->progress, stored) << given;
    EXPECT_EQ(record->step, 9) << "steps are stored unchanged";
  }
}

TEST(JobStatusTest, RecordsArePerIdAndReplacedWhole) {
  JobStatusStore store;
  // An empty id is dropped before the map is touched, so the lookup below finds nothing.
  store.set_job_status("", "ignored", 0.5, 2);
  EXPECT_FALSE(store.get_job_status(""));
  EXPECT_FALSE(store.get_job_status("never"));
  store.set_job_status("Job", "Detectando ritmo y compás", 0.18, 2);
  // Ids are case-sensitive keys: this write must leave the "Job" record alone.
  store.set_job_status("job", "other", 0.3, 3);
  store.set_job_status("Job", "Tu partitura está lista", 0.96, 5);
  EXPECT_EQ(store.get_job_status("Job"), (JobStatus{"Tu partitura está lista", 0.96, 5}));
  EXPECT_EQ(store.get_job_status("job"), (JobStatus{"other", 0.3, 3}));
}

TEST(JobStatusTest, JsonFormOfTheDefaultRecord) {
  EXPECT_EQ(json_text(to_json(default_job_status())),
            R"({"status": "Preparando el an\u00e1lisis", "progress": 0.15, "step": 1})");
  EXPECT_EQ(json_text(to_json(JobStatus{"x", 1.0, 5})), R"({"status": "x", "progress": 1.0, "step": 5})");
}

TEST(JobStatusTest, ReadersSeeWholeRecords) {
  JobStatusStore store;
  std::atomic<bool> stop{false};
  // The writer alternates two records that differ in all three fields, so a mix such as "odd" with
  // 0.75 would reveal a torn read.
  std::thread writer([&] {
    for (int i = 0; !stop; ++i) {
      const bool odd = i % 2;
      store.set_job_status("j", odd ? "odd" : "even", odd ? 0.25 : 0.75, odd ? 1 : 2);
    }
  });
  for (int i = 0; i < 20000; ++i) {
    const auto r = store.get_job_status("j");
    // The reader may get here before the first write.
    if (!r) continue;
    const bool consistent = (r->status == "odd" && r->progress == 0.25 && r->step == 1) ||
                            (r->status == "even" && r->progress == 0.75 && r->step == 2);
    ASSERT_TRUE(consistent) << r->status << " " << r->progress << " " << r->step;
  }
  // Must come before join(), since the writer loops until it sees this flag.
  stop = true;
  writer.join();
}

}  // namespace
}  // namespace tb::engine
