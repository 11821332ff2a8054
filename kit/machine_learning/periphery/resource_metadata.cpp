/*
 * Reads four required strings out of a JSON text: decode checks the document as a whole, then
 * string_field fetches each member or throws, so a caller never receives a partly filled value.
 */
#include "kit/machine_learning/periphery/resource_metadata.h"

#include <nlohmann/json.hpp>

namespace CWMachineLearning {
namespace {

std::string string_field(const nlohmann::json& object, const char* key) {
  const auto found = object.find(key);  // exact-case lookup
  if (found == object.end()) throw ResourceMetadataError(std::string("resource metadata: no \"") + key + "\"");
  if (!found->is_string()) throw ResourceMetadataError(std::string("resource metadata: \"") + key + "\" is not a string");
  return found->get<std::string>();
}

}  // namespace

CLAPResourceMetadata CLAPResourceMetadata::decode(std::string_view json_text) {
  // With exceptions turned off, malformed text yields a discarded value. That is not an object
  // either, so the next check covers both cases.
  const nlohmann::json object = nlohmann::json::parse(json_text, nullptr, false);
  if (!object.is_object()) throw ResourceMetadataError("resource metadata: not a JSON object");
  CLAPResourceMetadata metadata;
  metadata.modelVersion = string_field(object, "modelVersion");
  metadata.repositoryUrl = string_field(object, "repositoryUrl");
  metadata.commitHash = string_field(object, "commitHash");
  metadata.exportScript = string_field(object, "exportScript");
  return metadata;
}

}  // namespace CWMachineLearning
