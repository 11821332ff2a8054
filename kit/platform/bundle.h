#pragma once
// Bundles: folders that hold resources, found by name.
//
// A resource "<name>.<extension>" of a bundle is looked up in this order:
//   <bundle>/Contents/Resources/, <bundle>/Resources/, <bundle>/
// The first of these that holds an entry of that name (file, folder or working
// link) is the answer. This serves the model bundle of a kit folder
// (Models/CWMachineLearningResources.bundle/Contents/Resources/ChordModel.mlmodelc),
// a framework's own resources (<framework>/Versions/A/Resources/) and files kept
// next to a program.
//
// Bundles are values; lookups touch the file system each time (nothing is
// cached, so a bundle sees files added later). Thread-safe.
#include <filesystem>
#include <optional>
#include <string_view>

#include "kit/export.h"

namespace kit {

class CW_EXPORT Bundle {
 public:
  // The bundle at `path`, made absolute against the working folder; nothing
  // when nothing exists there.
  static std::optional<Bundle> at(const std::filesystem::path& path);
  // The main bundle: the folder of the running executable.
  static Bundle main();
  // The bundle of the shared object (a framework's Versions/A folder) or program
  // that holds `address`, e.g. the address of one of its functions; nothing when
  // the address is in no loaded object.
  static std::optional<Bundle> containing(const void* address);

  const std::filesystem::path& path() const { return path_; }

  // The path of the resource, or nothing. An empty extension looks for `name`
  // itself; a leading "." of the extension is ignored.
  std::optional<std::filesystem::path> resource_path(std::string_view name, std::string_view extension) const;

 private:
  explicit Bundle(std::filesystem::path path) : path_(std::move(path)) {}
  std::filesystem::path path_;
};

}  // namespace kit
