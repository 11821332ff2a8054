#include <gtest/gtest.h>

#include "tb/engine.h"

namespace tb::engine {
namespace {

TEST(NamesTest, SafeName) {
  const std::pair<std::string, std::string> cases[] = {
      {"My Song (Live).mp3", "my_song_live"},
      {"Über Öl - Été.m4a", "über_öl_été"},
      {"", "song"},
      {"___", "song"},
      {"!?.,;", "song"},
      {".hidden", "hidden"},
      {"name.", "name"},
      {"a.b.c", "a_b"},
      {"folder/Track 01.wav", "track_01"},
      {"folder/sub/", "sub"},
      {"folder/.", "folder"},
      {"archive.tar.gz", "archive_tar"},
      {"Cafe\xCC\x81.wav", "cafe"},  // decomposed: the combining accent is not a letter
      {"Caf\xC3\xA9.wav", "café"},   // precomposed
      {"\xC4\xB0stanbul", "i\xCC\x87stanbul"},  // full lower-case mapping gives two code points
      {"\xC2\xBD time", "\xC2\xBD_time"},       // a vulgar fraction has a numeric value
      {"\xE2\x85\xA0 Rock", "\xE2\x85\xB0_rock"},  // Roman numeral one lowers to its small form
      {"Song\xFF.wav", "song"},                 // an invalid byte is neither letter nor digit
      {"C:\\music\\Live Take.wav", "c_music_live_take"},  // a backslash is no separator here
  };
  for (const auto& [name, slug] : cases) EXPECT_EQ(safe_name(name, "linux"), slug) << name;
  EXPECT_EQ(safe_name("C:\\music\\Live Take.wav", "win32"), "live_take");
  EXPECT_EQ(safe_name("C:Take 2.wav", "win32"), "take_2");
}

TEST(NamesTest, OutputSlugByRoute) {
  EXPECT_EQ(output_slug("Song.wav", false, "linux"), "song");
  EXPECT_EQ(output_slug("Song.wav", true, "linux"), "song_portable");
  EXPECT_EQ(output_slug("", true, "linux"), "song_portable");
  EXPECT_EQ(song_folder("/w", "My Song.mp3", true), std::filesystem::path("/w/outputs/my_song_portable"));
}

TEST(NamesTest, JobIdKeepsAsciiLettersDigitsAndHyphensUpTo64) {
  const std::pair<std::string, std::string> cases[] = {
      {"job-42", "job-42"},
      {"job_1.a b/c\\x", "job1abcx"},
      {"CancioÌn-Ã±-2", "Cancion--2"},  // bytes outside ASCII go
      {"_. /", ""},
      {std::string(70, 'a'), std::string(64, 'a')},
      {std::string(10, '_') + std::string(64, 'b') + "c", std::string(64, 'b')},
  };
  for (const auto& [raw, id] : cases) EXPECT_EQ(clean_job_id(raw), id) << raw;
}

TEST(NamesTest, CleanTitle) {
  const std::pair<std::string, std::string> cases[] = {
      {"Morning Smoke Test", "Morning"},
      {"Morning Cached", "Morning"},
      {"Morning Cached Smoke Test", "Morning"},
      {"Morning Smoke Test Cached", "Morning Smoke Test"},
      {"Morning Fast Parallel Fast Cold", "Morning Fast Parallel"},
      {"Morning Fast Cold Fast Parallel", "Morning"},
      {"Morning No Drums Smoke", "Morning"},
      {"Morning cached", "Morning cached"},
      {"MorningCached", "MorningCached"},
      {"  Morning \t", "Morning"},
      {" Cached", ""},
      {"Morning Cached ", "Morning Cached"},
      {"\xE3\x80\x80Morning\xC2\xA0", "Morning"},  // ideographic space and no-break space are white space
      {"", ""},
  };
  for (const auto& [title, cleaned] : cases) EXPECT_EQ(clean_title(title), cleaned) << title;
}

}  // namespace
}  // namespace tb::engine
