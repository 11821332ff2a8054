/*
 * Checks that decoding accepts the four strings in whatever order they stand, and that each
 * refusal carries a message naming its cause.
 */
#include "kit/machine_learning/periphery/resource_metadata.h"

#include <gtest/gtest.h>

using CWMachineLearning::CLAPResourceMetadata;
using CWMachineLearning::ResourceMetadataError;

namespace {

TEST(ResourceMetadata, DecodesFourStringsAndIgnoresOtherMembers) {
  const auto m = CLAPResourceMetadata::decode(
      R"({"exportScript": "export.py", "commitHash": "abc123", "repositoryUrl": "https://example.org/r",
          "modelVersion": "1.2", "extra": 5})");
  EXPECT_EQ(m.modelVersion, "1.2");
  EXPECT_EQ(m.repositoryUrl, "https://example.org/r");
  EXPECT_EQ(m.commitHash, "abc123");
  EXPECT_EQ(m.exportScript, "export.py");
}

TEST(ResourceMetadata, RefusesMissingWrongKindAndOtherCase) {
  // The messages also pin the reading order: where repositoryUrl is null and commitHash is a
  // number, the error must name repositoryUrl, which decode reads first.
  struct Case {
    const char* json;
    const char* message;
  } cases[] = {
      {R"({"modelVersion": "1", "repositoryUrl": "r", "exportScript": "e"})", "no \"commitHash\""},
      {R"({"modelVersion": 1, "repositoryUrl": "r", "commitHash": "c", "exportScript": "e"})",
       "\"modelVersion\" is not a string"},
      {R"({"modelversion": "1", "repositoryUrl": "r", "commitHash": "c", "exportScript": "e"})",
       "no \"modelVersion\""},
      {R"({"modelVersion": "1", "repositoryUrl": null, "commitHash": 2, "exportScript": "e"})",
       "\"repositoryUrl\" is not a string"},  // the first failing field in order
      {R"(["modelVersion"])", "not a JSON object"},
      {"{", "not a JSON object"},
  };
  for (const Case& c : cases) {
    try {
      CLAPResourceMetadata::decode(c.json);
      // Reached only if decode returns. An exception of another type is not caught below and fails
      // the test as well.
      ADD_FAILURE() << c.json;
    } catch (const ResourceMetadataError& e) {
      EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
    }
  }
}

}  // namespace
