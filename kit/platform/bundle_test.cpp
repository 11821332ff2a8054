// kit::Bundle: where resources are found, and which bundle a program or a
// framework is.
#include "kit/platform/bundle.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "tb/files.h"

namespace {

namespace fs = std::filesystem;

// Its address alone is used, as a location inside the test executable rather than in a shared
// library.
void a_function_of_the_program() {}

TEST(Bundle, ResourcesAreLookedUpInContentsResourcesThenResourcesThenTheFolder) {
  tb::files::TemporaryFolder dir(fs::temp_directory_path(), "cw-bundle-");
  const fs::path b = dir.path() / "CWMachineLearningResources.bundle";
  fs::create_directories(b / "Contents" / "Resources" / "ChordModel.mlmodelc");
  fs::create_directories(b / "Resources");
  // The same name exists in both resource folders, here as a file and above as a folder, so a
  // wrong search order would return this path.
  tb::files::write_file_atomically(b / "Resources" / "ChordModel.mlmodelc", "shadowed");
  tb::files::write_file_atomically(b / "Resources" / "block.list", "");
  tb::files::write_file_atomically(b / "notes", "");
  // The link itself exists but its target does not; fs::exists follows links, so the lookup must
  // treat the name as absent.
  fs::create_symlink(b / "nowhere", b / "Resources" / "dangling.bin");

  const auto bundle = kit::Bundle::at(b);
  ASSERT_TRUE(bundle);
  struct Case {
    const char* name;
    const char* extension;
    std::optional<fs::path> found;
  };
  // The ".list" case checks that one leading dot is dropped: the file sought is block.list, not
  // block..list. An empty name finds nothing, although joining it would name an existing folder.
  const Case cases[] = {
      {"ChordModel", "mlmodelc", b / "Contents" / "Resources" / "ChordModel.mlmodelc"},
      {"block", ".list", b / "Resources" / "block.list"},
      {"notes", "", b / "notes"},
      {"dangling", "bin", std::nullopt},
      {"ke77nsfms3_8024", "mlmodelc", std::nullopt},
      {"", "", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(bundle->resource_path(c.name, c.extension), c.found);
  }
  EXPECT_FALSE(kit::Bundle::at(dir.path() / "missing.bundle"));
}

TEST(Bundle, RelativeBundlePathsAreTakenAgainstTheWorkingFolder) {
  tb::files::TemporaryFolder dir(fs::temp_directory_path(), "cw-bundle-");
  fs::create_directories(dir.path() / "Models.bundle");
  const fs::path before = fs::current_path();
  fs::current_path(dir.path());
  const auto bundle = kit::Bundle::at("Models.bundle");
  // Restored before the assertion, since a failing ASSERT_TRUE returns from the test at once and
  // would leave later tests in the temporary folder.
  fs::current_path(before);
  ASSERT_TRUE(bundle);
  EXPECT_EQ(bundle->path(), dir.path() / "Models.bundle");
}

TEST(Bundle, MainBundleIsTheProgramsFolderAndAFrameworksIsItsVersionFolder) {
  const fs::path program = fs::read_symlink("/proc/self/exe");
  EXPECT_EQ(kit::Bundle::main().path(), program.parent_path());
  const auto self = kit::Bundle::containing(reinterpret_cast<const void*>(&kit::Bundle::main));
  ASSERT_TRUE(self);
  EXPECT_EQ(self->path().filename(), "A");
  // Two parents up from TBCore.framework/Versions/A is the framework folder itself.
  EXPECT_EQ(self->path().parent_path().parent_path().filename(), "TBCore.framework");
  const auto in_program = kit::Bundle::containing(reinterpret_cast<const void*>(&a_function_of_the_program));
  ASSERT_TRUE(in_program);
  EXPECT_EQ(in_program->path(), program.parent_path());
  EXPECT_FALSE(kit::Bundle::containing(&program)) << "a stack address belongs to no loaded object";
}

}  // namespace
