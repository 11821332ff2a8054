/*
 * Exercises the receiving and offering sides of file promises, with real files in a scratch
 * folder. The tests that write files follow one path: set the target folder, raise the expected
 * count, write where the collector says, add the file, check, then wait. They differ in what ends
 * the wait and in whether the target lies inside a project bundle, which decides if a temporary
 * folder is made. The last test touches no files and asks a provider about its pasteboard types.
 */
#include "kit/file_services/services/file_promises.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "kit/file_services/testing/host.h"

namespace {

namespace fs = std::filesystem;
using kit::host_testing::Scratch;

kit::UrlRef folder_url(const fs::path& p) { return kit::Url::from_path(p.string(), true); }

// Turns URLs into path strings so that lists compare by path; a null entry would be dereferenced,
// so the list must hold none.
std::vector<std::string> paths(const std::vector<kit::UrlRef>& urls) {
  std::vector<std::string> out;
  for (const auto& u : urls) out.push_back(u->file_system_path());
  return out;
}

// Writes `name` into the folder the collector hands out, as a promised file's writer would.
kit::UrlRef deliver(const CWFilePromiseCollector& collector, const std::string& name, const std::string& content) {
  const fs::path folder = collector.validFolderForReceivingPromisedFiles()->file_system_path();
  // The stream is a temporary destroyed at the end of this statement, so the file is flushed and
  // closed before its URL is handed on.
  std::ofstream(folder / name) << content;
  return kit::Url::from_path((folder / name).string(), false);
}

TEST(FilePromises, FilesFromTwoThreadsMoveIntoTheProjectUnderFreeNames) {
  Scratch s;
  const fs::path media = s / "My Song.kadrox/Media";
  fs::create_directories(media);
  // Takes the name Kick.wav in the target, so the delivered file of that name has to be numbered.
  kit::host_testing::put(s, "My Song.kadrox/Media/Kick.wav", "already here");

  CWFilePromiseCollector collector;
  collector.setFolderForNewFiles(folder_url(media));
  const kit::UrlRef temp = collector.tempFolderForReceivingNewFiles();
  ASSERT_TRUE(temp);
  EXPECT_EQ(collector.validFolderForReceivingPromisedFiles(), temp);
  EXPECT_EQ(fs::path(temp->file_system_path()).parent_path(), s.path()) << "beside the bundle";
  EXPECT_EQ(fs::status(temp->file_system_path()).type(), fs::file_type::directory);

  // The full count of 2 is set before a writer starts; raised inside the threads, the first file
  // could pass as 1 of 1 and end the wait early.
  collector.incrementExpectedFilesBy(1);
  collector.incrementExpectedFilesBy(1);
  std::vector<std::thread> writers;
  for (const std::string name : {"Kick.wav", "Snare.wav"}) {
    // The name is captured by value because the loop variable is gone before the thread may run;
    // the collector is captured by reference and outlives the joins below.
    writers.emplace_back([&collector, name] {
      kit::Dict info;
      info.set("name", name);
      // The file is added before the check, so whichever thread checks last finds both files in
      // the list.
      collector.addFile(deliver(collector, name, "new " + name), info);
      collector.checkFinished();
    });
  }
  EXPECT_TRUE(collector.waitForCompletion());
  for (auto& t : writers) t.join();

  // The threads finish in either order, so the list is sorted before it is compared.
  auto moved = paths(collector.collectedFiles());
  std::sort(moved.begin(), moved.end());
  // Kick.wav is taken in Media and becomes Kick_1.wav; Snare.wav is free and keeps its name.
  EXPECT_EQ(moved, (std::vector<std::string>{(media / "Kick_1.wav").string(), (media / "Snare.wav").string()}));
  EXPECT_EQ(kit::file_testing::read_bytes(media / "Kick.wav"), "already here");
  EXPECT_EQ(kit::file_testing::read_bytes(media / "Kick_1.wav"), "new Kick.wav");
  EXPECT_EQ(collector.collectedInfos().size(), 2u);
  EXPECT_FALSE(fs::exists(temp->file_system_path())) << "the temporary folder is gone";
  EXPECT_EQ(collector.tempFolderForReceivingNewFiles(), temp) << "but still named";
}

TEST(FilePromises, OutsideABundleFilesStayWhereTheyArrived) {
  Scratch s;
  fs::create_directories(s / "Downloads");
  CWFilePromiseCollector collector;
  collector.setFolderForNewFiles(folder_url(s / "Downloads"));
  EXPECT_FALSE(collector.tempFolderForReceivingNewFiles());
  EXPECT_EQ(collector.validFolderForReceivingPromisedFiles()->file_system_path(), (s / "Downloads").string());

  collector.incrementExpectedFilesBy(1);
  const kit::UrlRef file = deliver(collector, "a.wav", "a");
  collector.addFile(file);
  collector.checkFinished();
  EXPECT_TRUE(collector.waitForCompletion());
  EXPECT_EQ(paths(collector.collectedFiles()), std::vector<std::string>{(s / "Downloads/a.wav").string()});
  // The call without an info still adds an entry, an empty dictionary, so there is one info for
  // the one file.
  EXPECT_EQ(collector.collectedInfos(), std::vector<kit::Dict>{kit::Dict{}});
  // Downloads is the single entry in the scratch folder; a temporary folder would make it 2.
  EXPECT_EQ(std::distance(fs::directory_iterator(s.path()), fs::directory_iterator()), 1) << "no folder was made";
}

TEST(FilePromises, AnErrorMovesNothingAndRemovesTheTemporaryFolder) {
  Scratch s;
  const fs::path media = s / "Set.brim/Media";
  fs::create_directories(media);
  CWFilePromiseCollector collector;
  collector.setFolderForNewFiles(folder_url(media));
  const kit::UrlRef temp = collector.tempFolderForReceivingNewFiles();
  ASSERT_TRUE(temp);
  collector.incrementExpectedFilesBy(2);
  collector.addFile(deliver(collector, "one.wav", "1"));
  collector.checkFinished();  // one of two: no wake-up

  std::thread failing([&collector] { collector.signalError(CWError{kCWPOSIXErrorDomain, 28, nullptr, "disk full"}); });
  // One of two files is in, so the count cannot end this wait; the error does.
  EXPECT_FALSE(collector.waitForCompletion());
  failing.join();
  EXPECT_TRUE(collector.failed());
  ASSERT_TRUE(collector.error());
  EXPECT_EQ(collector.error()->code, 28);
  EXPECT_FALSE(fs::exists(temp->file_system_path()));
  EXPECT_TRUE(fs::is_empty(media));
  // The list is left as it was on failure: it still names the path in the temporary folder,
  // although that file has been removed with it.
  EXPECT_EQ(paths(collector.collectedFiles()), std::vector<std::string>{temp->file_system_path() + "/one.wav"});
}

TEST(FilePromises, ANegativeExpectationNeverCompletes) {
  CWFilePromiseCollector collector;
  // One file is added against -1, so a plain "1 >= -1" comparison would count as complete; the
  // collector has to treat negative numbers apart.
  collector.incrementExpectedFilesBy(-1);
  collector.addFile(kit::Url::from_path("/x.wav", false));
  collector.checkFinished();
  // Nothing was signalled: an error is the only way out.
  collector.signalError(CWError{});
  // The signal came earlier on this same thread, so the wait relies on the semaphore keeping it.
  EXPECT_FALSE(collector.waitForCompletion());
}

TEST(FilePromises, ProvidersAnswerForTheirAdditionalData) {
  kit::Dict extra;
  extra.set("app.region", kit::Value(kit::Dict{}));
  extra.set("app.tempo", 120.0);
  CWFilePromiseProvider provider("public.audio", nullptr, extra);
  EXPECT_EQ(provider.writableTypesForPasteboard(nullptr),
            (std::vector<std::string>{kCWFilePromisePasteboardType, kCWFilePromiseFileTypePasteboardType,
                                      "app.region", "app.tempo"}));
  // Additional data is available at once, so its types carry no promised flag, unlike the promise
  // type checked next.
  EXPECT_EQ(provider.writingOptionsForType("app.tempo", nullptr), 0u);
  EXPECT_EQ(provider.writingOptionsForType(kCWFilePromisePasteboardType, nullptr), kCWPasteboardWritingPromised);
  EXPECT_EQ(provider.pasteboardPropertyListForType("app.tempo"), kit::Value(120.0));
  EXPECT_EQ(provider.pasteboardPropertyListForType(kCWFilePromiseFileTypePasteboardType), kit::Value("public.audio"));
  EXPECT_TRUE(provider.pasteboardPropertyListForType("other").is_none());

  // Clearing the data takes effect on the next question: the four types shrink to the base's two.
  provider.setAdd_data(std::nullopt);
  EXPECT_EQ(provider.writableTypesForPasteboard(nullptr).size(), 2u);
  EXPECT_TRUE(provider.pasteboardPropertyListForType("app.tempo").is_none());
}

}  // namespace
