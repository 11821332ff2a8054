/*
 * One test appends several features to a single temporary file and reads them back through the
 * three typed readers. The appends come first because the reads depend on that file, and the
 * lookups that must yield nothing follow with standard output captured.
 */
#include "kit/rhythm/feature_readers.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "kit/result_model/metro_binary_file.h"
#include "kit/result_model/testing/mlbf.h"
#include "tb/files.h"

namespace {

using kit_mlbf_testing::AppendVector;

TEST(FeatureReaders, ReadTheFirstFeatureOfTheName) {
  const tb::files::TemporaryFolder folder(std::filesystem::temp_directory_path(), "readers-");
  const std::string p = (folder.path() / "p.mlbf").string();
  ASSERT_EQ(AppendVector<std::int32_t>(p, "ints", {7, -8, 9}), 0);
  ASSERT_EQ(AppendVector<std::int16_t>(p, "shorts", {-2, 3}), 0);
  ASSERT_EQ(AppendVector<float>(p, "floats", {0.25f, -1.5f}), 0);
  ASSERT_EQ(AppendVector<std::int32_t>(p, "ints", {1}), 0);  // a second of the name is not read
  ASSERT_EQ(AppendVector<std::int32_t>(p, "none", {}), 0);
  // rows 3, but 0 columns: the chunk holds no value.
  METROBF::CMETROBinaryFile writer;
  const std::int32_t unused[1] = {0};
  // 3 rows x 0 columns is 0 held values, so the reader takes min(3, 0) and must return an empty
  // vector, not 3 elements.
  ASSERT_EQ(writer.appendFeature(p.c_str(), unused, 3, 0, 1, 0, METROBF::eInt32, 0, 0, 0, "flat", "flat!"), 0);

  EXPECT_EQ(read_int_vec_from_mlbf(p, "ints"), (std::vector<std::int32_t>{7, -8, 9}));
  EXPECT_EQ(read_int16_vec_from_mlbf(p, "shorts"), (std::vector<std::int16_t>{-2, 3}));
  EXPECT_EQ(read_float_vec_from_mlbf(p, "floats"), (std::vector<float>{0.25f, -1.5f}));
  // Capturing starts before the missing file is read, because its error line is checked below.
  testing::internal::CaptureStdout();
  EXPECT_TRUE(read_int_vec_from_mlbf(p, "none").empty());
  EXPECT_TRUE(read_int_vec_from_mlbf(p, "flat").empty());
  EXPECT_TRUE(read_int_vec_from_mlbf(p, "absent").empty());
  EXPECT_TRUE(read_float_vec_from_mlbf((folder.path() / "missing.mlbf").string(), "floats").empty());
  EXPECT_NE(testing::internal::GetCapturedStdout().find("ERROR: getChunkByNumerator() openFile"), std::string::npos);
}

}  // namespace
