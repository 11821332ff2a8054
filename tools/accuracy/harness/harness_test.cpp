// The harness's readers, scoring, cache and table on small fixtures.
#include "tb/accuracy_harness.h"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>

#include "tb/files.h"
#include "tb/sound_utils.h"

namespace tb::accuracy {
namespace {

// A 12-second song in 4/4 at 120 BPM: beats every 0.5 s from 1.0 s, C for two bars,
// then Am, no chord before the first beat and after 9 s; key A minor (class 31).
constexpr const char* LABELS = R"({
  "id": "test-00001", "split": "test", "duration_s": 12.0, "sample_rate": 44100,
  "metre": "4/4", "beats_per_bar": 4, "beat_unit": 4, "tempo_bpm": 120.0,
  "beats": [{"t": 1.0, "position": 1}, {"t": 1.5, "position": 2}, {"t": 2.0, "position": 3},
            {"t": 2.5, "position": 4}, {"t": 3.0, "position": 1}, {"t": 3.5, "position": 2},
            {"t": 4.0, "position": 3}, {"t": 4.5, "position": 4}, {"t": 5.0, "position": 1},
            {"t": 5.5, "position": 2}, {"t": 6.0, "position": 3}, {"t": 6.5, "position": 4},
            {"t": 7.0, "position": 1}, {"t": 7.5, "position": 2}, {"t": 8.0, "position": 3},
            {"t": 8.5, "position": 4}],
  "downbeats": [1.0, 3.0, 5.0, 7.0],
  "key": {"class": 31, "name": "Am"},
  "chords": [{"start": 1.0, "end": 5.0, "class": 1, "name": "C"},
             {"start": 5.0, "end": 9.0, "class": 118, "name": "Am"}]
})";

// Feeds read_index literal JSON. The songs stand in reverse id order in the text, so the two id
// checks pass only if the reader sorts them.
TEST(Corpus, IndexOfASplit) {
  const std::vector<SongEntry> songs = read_index(
      R"({"split": "test", "songs": [{"id": "test-00002", "duration_s": 61.3}, {"id": "test-00001", "duration_s": 20}]})");
  // An ASSERT, not an EXPECT: the lines below index the vector and would read past its end if a
  // song were missing.
  ASSERT_EQ(songs.size(), 2u);
  EXPECT_EQ(songs[0].id, "test-00001");  // sorted by id
  EXPECT_EQ(songs[1].id, "test-00002");
  EXPECT_DOUBLE_EQ(songs[1].duration_s, 61.3);
  // Each text breaks the document in one way: no JSON at all, a wrong top-level type, "songs"
  // missing or not a list, an entry that is no object, or a member missing. The ids "../up" and ""
  // are refused because an id becomes a folder name under both the split and the cache.
  for (const char* bad : {"", "[]", "{}", R"({"songs": 3})", R"({"songs": [{"name": "a", "duration_s": 1}]})",
                          R"({"songs": [{"id": "../up", "duration_s": 1}]})", R"({"songs": [{"id": "", "duration_s": 1}]})",
                          R"({"songs": [{"id": "a"}]})", R"({"songs": ["a"]})"})
    EXPECT_THROW(read_index(bad), ValueError) << bad;
}

// Checks how the fixture's members turn into a Truth, then edits one piece of the text at a time
// to see what the reader tolerates and what it refuses.
TEST(Corpus, LabelsWithNoChordBetweenTheSpans) {
  const Truth t = read_labels(LABELS);
  EXPECT_EQ(t.id, "test-00001");
  EXPECT_EQ(t.beats.size(), 16u);
  EXPECT_EQ(t.downbeats, (std::vector<double>{1.0, 3.0, 5.0, 7.0}));
  EXPECT_EQ(t.metre, (Metre{4, 4}));
  EXPECT_EQ(t.key, (Key{9, true}));
  // Two labelled spans become four: no chord 0 to 1 s, C 1 to 5 s, Am 5 to 9 s, no chord 9 to 12
  // s. The filled-in ends make the spans cover the whole duration.
  ASSERT_EQ(t.chords.size(), 4u);
  EXPECT_EQ(t.chords[0].chord, Chord{});
  EXPECT_EQ(t.chords[0].end_s, 1.0);
  EXPECT_EQ(t.chords[1].chord.class_id, 1);
  EXPECT_EQ(t.chords[2].chord.class_id, 118);
  EXPECT_EQ(t.chords[3].chord, Chord{});
  EXPECT_EQ(t.chords[3].end_s, 12.0);

  // Gives a copy of LABELS with the first occurrence of `from` replaced. If `from` is not in the
  // fixture, find returns npos and replace throws std::out_of_range, so an edit that no longer
  // matches fails the test instead of passing on unchanged text.
  const auto edited = [](const std::string& from, const std::string& to) {
    std::string text = LABELS;
    text.replace(text.find(from), from.size(), to);
    return text;
  };
  // a span past the audio's end (a reverb tail cut by the render) adds nothing
  const Truth cut = read_labels(edited(R"("name": "Am"}])", R"("name": "Am"}, {"start": 12.5, "end": 13, "class": 1}])"));
  // The added span starts at 12.5 s in a 12 s song, so the count stays at four. It also carries no
  // "name", which shows that the class alone is enough to read a span.
  EXPECT_EQ(cut.chords.size(), 4u);

  // One broken rule per pair: a chord class outside the vocabulary, a second span starting at 4 s
  // while the first runs to 5 s, a metre that is no fraction, a key class out of range, a zero
  // tempo, downbeats out of order, and a missing duration.
  for (const auto& [from, to] : std::vector<std::pair<std::string, std::string>>{
           {R"("class": 118)", R"("class": 409)"},
           {R"({"start": 5.0, "end": 9.0)", R"({"start": 4.0, "end": 9.0)"},
           {R"("metre": "4/4")", R"("metre": "four")"},
           {R"("class": 31)", R"("class": 35)"},
           {R"("tempo_bpm": 120.0)", R"("tempo_bpm": 0)"},
           {R"("downbeats": [1.0, 3.0)", R"("downbeats": [3.0, 1.0)"},
           {R"("duration_s": 12.0)", R"("length": 12.0)"}}) {
    EXPECT_THROW(read_labels(edited(from, to)), ValueError) << to;
  }
}

// One Estimate is passed through the readers in turn, and each fills or overwrites only its own
// members. The order of the calls therefore matters: the summary has to come after the beat grid
// for its values to win.
TEST(Answers, BeatGridAndChordTimelineAsTheRoadsWriteThem) {
  // The kit tool's document: beats, the downbeats it adds, tempo and signature lists.
  const Json metro = Json::parse(R"({"beats": [{"t": 1.0}, {"t": 1.5}, {"t": 2.0}, {"t": 2.52}],
    "downbeats": [{"t": 1.0}], "db_time": 1.0, "Tempo": [{"t": 0, "tempo": 119.0}],
    "time_signatures": [{"t": 0, "signature": "3/4"}]})");
  Estimate e;
  read_beat_grid(metro, e);
  EXPECT_EQ(e.beats, (std::vector<double>{1.0, 1.5, 2.0, 2.52}));
  EXPECT_EQ(e.downbeats, (std::vector<double>{1.0}));
  // The gaps are 0.5, 0.5 and 0.52 s, so the median is 0.5 and the tempo 60 / 0.5 = 120. The mean
  // gap would give about 118.4, and the document's own "Tempo" list says 119, so the check tells
  // all three apart.
  EXPECT_DOUBLE_EQ(*e.tempo_bpm, 120.0);  // 60 / the median beat gap, as the summary has it
  EXPECT_EQ(e.metre, "3/4");

  // The portable summary's tempo and metre win over the grid's.
  read_summary(Json::parse(R"({"bpm": 121, "meter": "6/8", "backend": "x"})"), e);
  EXPECT_DOUBLE_EQ(*e.tempo_bpm, 121.0);
  EXPECT_EQ(e.metre, "6/8");
  // A summary must be a JSON object; an array is refused rather than read as a summary without
  // tempo and metre.
  EXPECT_THROW(read_summary(Json::array(), e), ValueError);

  // The first row names the key and is not a chord, which is why "Am" stands twice at 0 s. Five
  // rows thus give one key and four chords, and "No Chord" becomes a default Chord.
  read_chord_timeline("00:00.00  Am\n00:00.00  Am\n00:02.00  F\n00:04.00  C/E\n00:06.50  No Chord\n", e);
  EXPECT_EQ(e.key, "Am");
  ASSERT_TRUE(e.chords);
  ASSERT_EQ(e.chords->size(), 4u);
  EXPECT_EQ((*e.chords)[0].chord.class_id, 118);
  EXPECT_DOUBLE_EQ((*e.chords)[2].t, 4.0);
  EXPECT_EQ((*e.chords)[2].chord.class_id, 61);
  EXPECT_EQ((*e.chords)[3].chord, Chord{});

  // An empty text leaves both members unset rather than setting an empty key and an empty list.
  // Scoring treats an unset member as no answer.
  Estimate nothing;
  read_chord_timeline("", nothing);
  EXPECT_FALSE(nothing.key);
  EXPECT_FALSE(nothing.chords);
}

// Scores three answers against the same truth: one right in every column asked for, one empty, and
// one copied from the right one with three members spoiled.
TEST(Scores, RightAnswerWrongAnswerAndNoAnswer) {
  const Truth truth = read_labels(LABELS);
  Estimate right;
  right.beats = truth.beats;
  right.downbeats = truth.downbeats;
  // 1 BPM off the true 120 is still within the tolerance, so accuracy1 holds below without an
  // exact match.
  right.tempo_bpm = 121.0;
  right.metre = "4/4";
  right.key = "Am";
  // Each entry holds until the next, so the last one is needed to end Am at 9 s. Nothing is given
  // before 1 s, and that stretch counts as no chord.
  right.chords = std::vector<TimedChord>{{1.0, chord_of_label("C")}, {5.0, chord_of_label("Am")}, {9.0, Chord{}}};
  const unsigned all = BEATS | TEMPO | DOWNBEATS | METRE | CHORDS | KEY;
  const SongScore s = score_song(truth, right, all);
  EXPECT_DOUBLE_EQ(*s.beat_f, 1.0);  // the 8 beats from 5 s
  EXPECT_DOUBLE_EQ(*s.downbeat_f, 1.0);
  EXPECT_TRUE(s.tempo->accuracy1);
  EXPECT_TRUE(*s.metre);
  EXPECT_TRUE(*s.key);
  // Every level counts the full 12 s: 8 s of chords plus the 4 s without one, where answering no
  // chord is right.
  for (std::size_t level = 0; level < 4; ++level) {
    EXPECT_DOUBLE_EQ(s.chords->counted_s[level], 12.0);
    EXPECT_DOUBLE_EQ(s.chords->correct_s[level], 12.0);
  }
  EXPECT_DOUBLE_EQ(s.audio_s, 12.0);

  // A road that gave nothing scores as wrong in its columns, and only there.
  const SongScore none = score_song(truth, Estimate{}, BEATS | TEMPO | CHORDS | KEY);
  EXPECT_DOUBLE_EQ(*none.beat_f, 0.0);
  EXPECT_FALSE(none.tempo->accuracy2);
  EXPECT_FALSE(*none.key);
  // An absent timeline is scored as no chord throughout, which is right from 0 to 1 s and from 9
  // to 12 s: 1 + 3 = 4 s.
  EXPECT_DOUBLE_EQ(none.chords->correct_s[0], 4.0);  // the no-chord stretches
  // Downbeats and metre were not in the requested outputs, so they stay unset. Unset means not
  // asked, while 0 or false means asked and wrong.
  EXPECT_FALSE(none.downbeat_f);
  EXPECT_FALSE(none.metre);

  Estimate wrong = right;
  wrong.key = "C";  // the relative major is another key
  wrong.metre = "2/4";
  // Half the true 120 BPM: accuracy1 rejects it, accuracy2 accepts an octave error.
  wrong.tempo_bpm = 60.0;
  const SongScore w = score_song(truth, wrong, all);
  EXPECT_FALSE(*w.key);
  EXPECT_FALSE(*w.metre);
  EXPECT_FALSE(w.tempo->accuracy1);
  EXPECT_TRUE(w.tempo->accuracy2);
}

// Bass agreement compares the estimate's two chord timelines with each other. The truth supplies
// the song's length, 12 s, and the labelled chords play no part in the expected values.
TEST(Scores, SeparatedBassAgainstTrueBass) {
  const Truth truth = read_labels(LABELS);
  Estimate e;
  e.chords = std::vector<TimedChord>{{1.0, chord_of_label("C")}, {5.0, chord_of_label("Am")}, {9.0, Chord{}}};
  e.true_bass_chords = e.chords;
  const SongScore same = score_song(truth, e, BASS_AGREEMENT);
  EXPECT_DOUBLE_EQ(same.bass_agreement->same_s, 12.0);
  EXPECT_DOUBLE_EQ(same.bass_agreement->counted_s, 12.0);
  EXPECT_FALSE(same.chords);  // only the columns asked for

  // The true bass puts C over E: the first 4 s with chords differ.
  e.true_bass_chords = std::vector<TimedChord>{{1.0, chord_of_label("C/E")}, {5.0, chord_of_label("Am")}, {9.0, Chord{}}};
  const SongScore differ = score_song(truth, e, BASS_AGREEMENT);
  // C against C/E differs from 1 to 5 s, so 12 - 4 = 8 s agree. The stretches without a chord
  // agree too and are counted.
  EXPECT_DOUBLE_EQ(differ.bass_agreement->same_s, 8.0);
  EXPECT_DOUBLE_EQ(differ.bass_agreement->counted_s, 12.0);

  // Without either timeline nothing agrees.
  for (auto drop : {&Estimate::chords, &Estimate::true_bass_chords}) {
    // The pointer to member empties one timeline in a fresh copy, so each pass tests one missing
    // side while the other is still there.
    Estimate missing = e;
    missing.*drop = std::nullopt;
    const SongScore none = score_song(truth, missing, BASS_AGREEMENT);
    EXPECT_DOUBLE_EQ(none.bass_agreement->same_s, 0.0);
    // The whole song still counts when a timeline is missing. A failed answer therefore pulls the
    // road's ratio down instead of dropping out of it.
    EXPECT_DOUBLE_EQ(none.bass_agreement->counted_s, 12.0);
  }
  // Both timelines are present here, but without the BASS_AGREEMENT bit the column stays unset.
  EXPECT_FALSE(score_song(truth, e, CHORDS).bass_agreement);
}

// Fixture for the tests that need files. GoogleTest builds a new object for each TEST_F, so every
// test starts with its own empty folder and fixed names such as "ref" cannot clash.
class Folder : public ::testing::Test {
 protected:
  files::TemporaryFolder dir_{fs::temp_directory_path(), "tb-accuracy-"};
  fs::path at(const std::string& name) const { return dir_.path() / name; }
};

// A stereo FLAC or WAV of `frames` frames: a 440 Hz tone times `gain`.
void write_tone(const fs::path& file, double gain, std::size_t frames = 4410) {
  sound_utils::AudioBuffer audio;
  audio.channels = 2;
  for (std::size_t i = 0; i < frames; ++i) {
    // The peak is half of full scale at gain 1, so 16-bit samples do not clip. 4410 frames hold
    // exactly 44 periods and 2205 hold 22, so half the frames carry half the energy, which the
    // short-stem check relies on.
    const float v = static_cast<float>(gain * 0.5 * std::sin(2.0 * M_PI * 440.0 * static_cast<double>(i) / 44100.0));
    audio.samples.push_back(v);
    audio.samples.push_back(v);
  }
  sound_utils::write_pcm16(file.string(), audio, 44100);
}

// The three estimates and the absent one cover the cases of stem_sdr: silent reference, exact
// copy, wrong level and no estimate. "other" is left out of the map on purpose.
TEST_F(Folder, StemSdrPerSoundingSource) {
  fs::create_directories(at("ref"));
  write_tone(at("ref/vocals.flac"), 0.0);  // a song without vocals
  write_tone(at("ref/drums.flac"), 1.0);
  write_tone(at("ref/bass.flac"), 1.0);
  write_tone(at("ref/other.flac"), 1.0);
  write_tone(at("drums.wav"), 1.0);
  write_tone(at("bass.wav"), 0.5);
  // A loud estimate for a silent reference. The source must still be left out, since a ratio to a
  // signal of zero energy says nothing.
  write_tone(at("vocals.wav"), 1.0);
  const auto sdr = stem_sdr(at("ref"), {{"vocals", at("vocals.wav")}, {"drums", at("drums.wav")},
                                        {"bass", at("bass.wav")}});
  EXPECT_FALSE(sdr.contains("vocals"));
  // Only a lower bound is checked, because an error of nearly zero makes the exact ratio
  // meaningless.
  EXPECT_GT(sdr.at("drums"), 60.0);               // the same samples
  EXPECT_NEAR(sdr.at("bass"), 6.02, 0.05);        // half the signal left: 10 log10(1 / 0.25)
  // With silence as the estimate, the error is the reference itself: 10 log10(1 / 1) = 0 dB.
  EXPECT_NEAR(sdr.at("other"), 0.0, 1e-6);        // no stem: silence
  write_tone(at("short.wav"), 1.0, 2205);         // half as long: the rest is silence
  // The missing second half is all error and holds half the energy: 10 log10(1 / 0.5) = 3.01 dB.
  EXPECT_NEAR(stem_sdr(at("ref"), {{"drums", at("short.wav")}}).at("drums"), 3.0, 0.1);
}

// The digest is part of the cache keys, so it has to be the same for unchanged files and differ
// after a change in any file a road reads.
TEST_F(Folder, DigestFollowsContentAndLinks) {
  fs::create_directories(at("app/models"));
  files::write_file_atomically(at("app/models/net.onnx"), "weights 1");
  files::write_file_atomically(at("tool"), "program");
  // The link points to a folder inside the same tree, so net.onnx is reached by two paths.
  fs::create_directory_symlink(at("app/models"), at("app/linked"));
  const std::string first = digest_of_files({at("tool"), at("app")});
  // 32 bytes of SHA-256 written as hex digits.
  EXPECT_EQ(first.size(), 64u);
  EXPECT_EQ(digest_of_files({at("tool"), at("app")}), first);
  // The new content is as long as the old, so a digest built on names and sizes alone would miss
  // the change.
  files::write_file_atomically(at("app/models/net.onnx"), "weights 2");
  const std::string second = digest_of_files({at("tool"), at("app")});
  EXPECT_NE(second, first);
  // Only the link goes; the file it led to stays as it was. The digest can change only if the walk
  // followed the link or recorded its path.
  fs::remove(at("app/linked"));  // the linked folder counted too
  EXPECT_NE(digest_of_files({at("tool"), at("app")}), second);
  EXPECT_THROW(digest_of_files({at("missing")}), files::FileError);
}

// A cached separator answer must not survive a change of the network it was asked to run.
TEST_F(Folder, SeparatorKeyFollowsTheModelFolderAskedFor) {
  fs::create_directories(at("bin"));
  fs::create_directories(at("app/engine/models/demucs"));
  fs::create_directories(at("trained"));
  // The program has to exist, since a fingerprint throws when one is missing.
  files::write_file_atomically(at("bin/tb_stems_worker"), "program");
  files::write_file_atomically(at("app/engine/models/demucs/htdemucs.yaml"), "test model");
  files::write_file_atomically(at("trained/htdemucs.yaml"), "trained model");
  // The list returned is a temporary, but it holds pointers to the roads and does not own them, so
  // the reference outlives it.
  const Road& road = *select_roads("separator").front();
  // The kit and peers folders are never created: this road's fingerprint must not depend on them.
  // The empty separator path selects the model folder inside the application.
  accuracy::Setup setup{.bin = at("bin"), .kit = at("kit"), .app = at("app"), .peers = at("peers"), .separator = {}};
  const std::string app = road.fingerprint(setup);
  setup.separator = at("trained");
  const std::string trained = road.fingerprint(setup);
  EXPECT_NE(trained, app);
  files::write_file_atomically(at("trained/htdemucs.yaml"), "retrained model");
  const std::string retrained = road.fingerprint(setup);
  // Same path, new content: the fingerprint has to follow the files in the folder, not just its
  // name.
  EXPECT_NE(retrained, trained);
  files::write_file_atomically(at("app/engine/models/demucs/htdemucs.yaml"), "another test model");
  EXPECT_EQ(road.fingerprint(setup), retrained);  // the application's own model is not run
}

TEST_F(Folder, CachedRunsAreReusedUntilTheKeyChanges) {
  // The fake road captures both variables by reference. The counter tells a real run from a reused
  // one, and the flag makes the same road fail later without building another.
  int runs = 0;
  bool fail = false;
  Road road;
  road.name = "fake";
  road.outputs = TEMPO;
  road.run = [&](const accuracy::Setup&, const SongFiles& song, const fs::path& out) {
    ++runs;
    // Written before the throw, so a failing run also leaves an answer that can be read.
    files::write_file_atomically(out / "tempo.txt", song.id == "a" ? "120" : "90");
    if (fail) throw RunFailed("fake ended with status 3: boom");
    return 1.5;
  };
  road.read = [](const fs::path& out) {
    Estimate e;
    e.tempo_bpm = std::stod(files::read_file(out / "tempo.txt"));
    return e;
  };
  // Neither path exists. The fake road opens no audio, and reuse is decided by the key handed in,
  // not by looking at the song's files.
  const SongFiles song{"a", at("a/mix.flac"), at("a/stems")};
  const fs::path folder = at("cache/a/fake");

  RunOutcome first = run_cached(road, {}, song, folder, "key-1", false);
  EXPECT_EQ(runs, 1);
  EXPECT_FALSE(first.reused);
  EXPECT_DOUBLE_EQ(first.run_s, 1.5);
  EXPECT_DOUBLE_EQ(*first.estimate.tempo_bpm, 120.0);

  const RunOutcome again = run_cached(road, {}, song, folder, "key-1", false);
  EXPECT_EQ(runs, 1);
  EXPECT_TRUE(again.reused);
  EXPECT_DOUBLE_EQ(again.run_s, 1.5);  // the time measured when it ran
  EXPECT_DOUBLE_EQ(*again.estimate.tempo_bpm, 120.0);

  run_cached(road, {}, song, folder, "key-1", true);  // --timing runs again
  EXPECT_EQ(runs, 2);

  fail = true;  // a new network that fails: run, kept as failed, with what it wrote
  const RunOutcome failed = run_cached(road, {}, song, folder, "key-2", false);
  EXPECT_EQ(runs, 3);
  ASSERT_TRUE(failed.error);
  EXPECT_EQ(*failed.error, "fake ended with status 3: boom");
  // The answer written before the failure is still read, so the outcome carries an error and an
  // estimate together.
  EXPECT_DOUBLE_EQ(*failed.estimate.tempo_bpm, 120.0);
  // A failure is cached like a success: the same key returns the stored error without a fourth
  // run. A new key or a forced rerun is needed to try again.
  const RunOutcome failed_again = run_cached(road, {}, song, folder, "key-2", false);
  EXPECT_EQ(runs, 3);
  EXPECT_EQ(failed_again.error, failed.error);

  // Nothing but the cache folder is left beside it.
  std::size_t entries = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(at("cache/a"))) ++entries;
  EXPECT_EQ(entries, 1u);
}

// Builds scores by hand, so that each mean, weighted ratio and median can be worked out on paper,
// and then checks the same numbers in the text and JSON forms.
TEST(Table, RowsColumnsAndDashes) {
  Road system, peer;
  system.name = "kit";
  system.title = "kit tools";
  system.outputs = BEATS | TEMPO | DOWNBEATS | METRE | CHORDS | KEY | BASS_AGREEMENT;
  peer.name = "aubio";
  peer.title = "aubio (peer)";
  peer.outputs = BEATS | TEMPO;

  SongScore a, b;
  a.song = "a";
  a.beat_f = 1.0;
  a.downbeat_f = 0.5;
  a.tempo = TempoScore{true, true};
  a.metre = true;
  a.key = false;
  // Seconds right, then seconds counted, for each of the four levels.
  a.chords = ChordScore{{3, 2, 1, 0}, {4, 4, 4, 4}};
  a.bass_agreement = ChordAgreement{30, 30};
  a.run_s = 3.0;
  a.audio_s = 30.0;
  // b starts as a copy, so downbeats, metre and key are equal in both songs and only the members
  // set below differ.
  b = a;
  b.song = "b";
  b.beat_f = 0.5;
  b.tempo = TempoScore{false, true};
  b.chords = ChordScore{{1, 0, 0, 0}, {4, 2, 2, 4}};
  b.bass_agreement = ChordAgreement{45, 60};
  b.run_s = 6.0;
  b.audio_s = 60.0;
  const RowSummary row = summarise(system, {a, b});
  EXPECT_DOUBLE_EQ(*row.beat_f, 0.75);
  EXPECT_DOUBLE_EQ(*row.tempo1, 0.5);
  EXPECT_DOUBLE_EQ(*row.tempo2, 1.0);
  EXPECT_DOUBLE_EQ(*row.chords[0], 4.0 / 8.0);  // weighted by seconds, not by song
  // (2 + 0) / (4 + 2) = 0.33, while averaging the two songs would give 0.25. The level above gives
  // 0.5 either way, so this is the line that proves the weighting.
  EXPECT_DOUBLE_EQ(*row.chords[1], 2.0 / 6.0);
  EXPECT_DOUBLE_EQ(*row.bass_agreement, 75.0 / 90.0);  // weighted by seconds
  // 3 + 6 s of run time over 30 + 60 s of audio, which is 1.5 minutes: 6 s per minute.
  EXPECT_DOUBLE_EQ(*row.seconds_per_minute, 9.0 / 1.5);
  EXPECT_FALSE(row.sdr_db[0]);

  SongScore failed = a;
  failed.failed = true;
  failed.run_s = 100.0;
  const RowSummary with_failure = summarise(system, {a, failed});
  EXPECT_EQ(with_failure.failed, 1u);
  // 3 s for half a minute is 6. Counting the failed song's 100 s and its audio as well would give
  // 103.
  EXPECT_DOUBLE_EQ(*with_failure.seconds_per_minute, 6.0);  // the failed run's time is not counted

  SongScore s1, s2, s3;
  s1.sdr_db = {{"drums", 4.0}};
  s2.sdr_db = {{"drums", 1.0}, {"bass", 2.0}};
  s3.sdr_db = {{"drums", 9.0}};
  Road separator;
  separator.title = "separator";
  separator.outputs = STEMS;
  const RowSummary stems = summarise(separator, {s1, s2, s3});
  // The drums' values 4, 1 and 9 have the median 4, where the mean would be about 4.67. Index 1 is
  // drums in SOURCES order. Songs without a source are skipped, so bass rests on one value and
  // vocals stays unset.
  EXPECT_DOUBLE_EQ(*stems.sdr_db[1], 4.0);  // median
  EXPECT_DOUBLE_EQ(*stems.sdr_db[2], 2.0);
  EXPECT_FALSE(stems.sdr_db[0]);
  EXPECT_FALSE(stems.bass_agreement);

  // Song a carries scores in columns that the peer does not answer; the peer's outputs have to
  // keep them out of its row.
  const RowSummary peer_row = summarise(peer, {a});
  const std::string text = table_text({row, peer_row});
  // Splits at newlines and drops any text after the last one, so the count of three also requires
  // the last row to end with a newline.
  const auto lines = [&] {
    std::vector<std::string> out;
    std::size_t start = 0;
    for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1)
      out.push_back(text.substr(start, end - start));
    return out;
  }();
  ASSERT_EQ(lines.size(), 3u) << text;
  EXPECT_EQ(lines[0].rfind("road", 0), 0u);
  EXPECT_NE(lines[0].find("beat F"), std::string::npos);
  EXPECT_NE(lines[0].find("s/min"), std::string::npos);
  EXPECT_NE(lines[0].find("bass vs true bass"), std::string::npos);
  // 75 / 90 as a percentage. The spaces on both sides make the match a whole cell, not the tail of
  // a longer number.
  EXPECT_NE(lines[1].find("  83.3  "), std::string::npos) << lines[1];
  // kit: 75.0 beat F, 50.0 tempo, 100.0 at double/half; no SDR
  EXPECT_NE(lines[1].find("  75.0  "), std::string::npos) << lines[1];
  EXPECT_NE(lines[1].find("  100.0  "), std::string::npos) << lines[1];
  EXPECT_NE(lines[1].find("—"), std::string::npos) << lines[1];
  // aubio: beats and tempo only; downbeat, metre, chords, key, bass agreement and the SDRs dashed
  std::size_t dashes = 0;
  // The dash is three bytes long in UTF-8, so the search moves on by 3.
  for (std::size_t at = 0; (at = lines[2].find("—", at)) != std::string::npos; at += 3) ++dashes;
  // Downbeat, metre, four chord levels, key, bass agreement and four SDRs: 1 + 1 + 4 + 1 + 1 + 4 =
  // 12.
  EXPECT_EQ(dashes, 12u) << lines[2];

  const Json doc = table_json({row, peer_row}, {{"kit", {a, b}}});
  EXPECT_DOUBLE_EQ(doc["table"][0]["beat_f"].get<double>(), 0.75);
  // A column without an answer is left out of the JSON row, not written as null.
  EXPECT_FALSE(doc["table"][1].contains("key"));
  EXPECT_DOUBLE_EQ(doc["table"][0]["bass_vs_true_bass"].get<double>(), 75.0 / 90.0);
  EXPECT_FALSE(doc["table"][1].contains("bass_vs_true_bass"));
  EXPECT_DOUBLE_EQ(doc["songs"]["kit"][1]["bass_vs_true_bass"]["same_s"].get<double>(), 45.0);
  EXPECT_EQ(doc["songs"]["kit"].size(), 2u);
  // Index 1 is song b, and "root" is the first chord level.
  EXPECT_DOUBLE_EQ(doc["songs"]["kit"][1]["chords"]["root"]["correct_s"].get<double>(), 1.0);
}

TEST(Roads, TableOrderAndSelection) {
  std::vector<std::string> names;
  for (const Road& r : roads()) names.push_back(r.name);
  EXPECT_EQ(names, (std::vector<std::string>{"portable", "kit", "separator", "aubio", "essentia"}));
  // Asked for in reverse; the result follows the table order, not the order of the list.
  const auto chosen = select_roads("aubio,kit");
  ASSERT_EQ(chosen.size(), 2u);
  EXPECT_EQ(chosen[0]->name, "kit");
  EXPECT_THROW(select_roads("kit,fast"), ValueError);
  // A list with nothing but empty names is an error, not an empty selection.
  EXPECT_THROW(select_roads(","), ValueError);
}

}  // namespace
}  // namespace tb::accuracy
