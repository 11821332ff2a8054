/*
 * Runs the section analysis step against small programs in a temporary folder and checks what it
 * returns, which programs it started and what it leaves on disk. The fixture's Context points
 * PATH, HOME and the work folder into that folder, and the programs append to one shared log, so
 * its line count shows whether a result was reused or made again. Staleness comes from moving file
 * times back, not from waiting. Besides the whole analysis, the tests cover its parts: finding the
 * analyser, preparing four inputs from one mix, refusing file names and turning segments into
 * titles.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>


#include "detail/step_helpers.h"
#include "tb/pipeline.h"
#include "test_files.h"

namespace fs = std::filesystem;
using namespace tb::pipeline;

namespace {

using test_files::error_of;
using test_files::read;
using test_files::write;
using test_files::write_program;
using tb::Json;

// What is in a folder, by name (hidden entries included), sorted.
std::vector<std::string> listing(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
  // Directory iteration has no defined order, so comparing with a fixed list needs the sort.
  std::sort(names.begin(), names.end());
  return names;
}

// Uses lstat so that a symlink reports its own inode. With stat, four links to one mix would share
// the mix's number, and a link that was removed and made again would look untouched.
ino_t inode(const fs::path& path) {
  struct stat info {};
  ::lstat(path.c_str(), &info);
  return info.st_ino;
}

// Counts from the file's present time, so repeated calls add up. The file must exist, or
// last_write_time throws.
void age(const fs::path& path, std::chrono::seconds by) { fs::last_write_time(path, fs::last_write_time(path) - by); }

// A work folder with a stored upload "Song One.wav", a converter on PATH that
// logs "convert" and copies (FFMPEG_FAIL makes it write half a file and fail),
// the stand-in section analyser on PATH (it logs "allin1 <model>") and, for
// some tests, an analyser of their own named by TABULETTE_ALLIN1.
class Sections : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = test_files::temporary_folder("tb-sections-test-");
    audio_ = root_ / "work" / "inputs" / "Song One.wav";
    write(audio_, "RIFF song STANDIN-SEGMENTS=[{\"start\": 1.0, \"label\": \"verse\"}]\n");
    // The loop keeps the word after -i as the source and the last word as the target: "-i a.wav
    // -ac 1 b.wav" gives src=a.wav and last=b.wav. Logging comes first, so a conversion that fails
    // is still counted as a run.
    write_program(root_ / "bin" / "ffmpeg", "echo convert >> '" + log().string() + "'\n"
                                            "while [ $# -gt 0 ]; do [ \"$1\" = -i ] && src=$2; last=$1; shift; done\n"
                                            "if [ -n \"$FFMPEG_FAIL\" ]; then echo half > \"$last\"; exit 1; fi\n"
                                            "cat \"$src\" > \"$last\"\n");
    // Has to follow the write_program call above, because copy_file does not create the bin folder
    // itself.
    fs::copy_file(fs::path(TB_RENDER_STANDINS) / "allin1", root_ / "bin" / "allin1");
    // An analyser that keeps its arguments and working folder, then does what ANALYSER says.
    write_program(root_ / "analyser", "pwd > '" + (root_ / "analyser.args").string() + "'\n"
                                      "for a; do echo \"$a\" >> '" + (root_ / "analyser.args").string() + "'; done\n"
                                      "echo analyser >> '" + log().string() + "'\n"
                                      "out=\"$3/Song One.json\"\n"
                                      "case \"$ANALYSER\" in\n"
                                      "  fail) echo '{\"segm' > \"$out\"; exit 3;;\n"
                                      "  none) ;;\n"
                                      "  broken) echo '{\"segments\": [' > \"$out\";;\n"
                                      "  *) echo '{\"segments\": [{\"start\": 2, \"label\": \"chorus\"}]}' > \"$out\";;\n"
                                      "esac\n");
  }
  void TearDown() override { fs::remove_all(root_); }

  // The extra variables can add to the environment but not replace PATH, HOME or STANDIN_LOG,
  // since merge keeps a key that is already there. It moves entries out of its argument, which is
  // why extra is taken by value. HOME lies in the test folder, so a search of the user's folder
  // stays out of the real one.
  Context context(tb::process::Environment extra = {}) const {
    Context ctx;
    ctx.app = root_ / "app";
    ctx.work = root_ / "work";
    ctx.portable = true;
    ctx.env = {{"PATH", (root_ / "bin").string() + ":/usr/bin:/bin"}, {"HOME", root_.string()},
               {"STANDIN_LOG", log().string()}};
    ctx.env.merge(extra);
    return ctx;
  }
  // The named program is looked for before the search path, so bin/allin1 stays unused although it
  // is still there.
  Context with_analyser(const std::string& mode = "ok") const {
    return context({{"TABULETTE_ALLIN1", (root_ / "analyser").string()}, {"ANALYSER", mode}});
  }

  fs::path log() const { return root_ / "runs.log"; }
  // Tests also call this before any program has written the log, and rely on a missing log reading
  // as no runs.
  std::vector<std::string> runs() const { return test_files::lines(log()); }
  fs::path outputs() const { return root_ / "work" / "outputs"; }
  fs::path mix() const { return outputs() / "sections-mix" / "Song One.wav"; }
  // The last folder is the upload's name without its extension, so another upload name needs
  // another path here.
  fs::path inputs() const { return outputs() / "sections-demix" / "htdemucs" / "Song One"; }

  fs::path root_, audio_;
  tb::engine::JobStatusStore jobs_;
};

TEST_F(Sections, AnalysesOnceAndReusesTheAnalysisWhileItIsFresh) {
  const Json expected = Json::parse(R"([{"start": 1.0, "title": "VERSE 1"}])");
  EXPECT_EQ(analyze_sections(context(), audio_, "job", jobs_), expected);
  EXPECT_EQ(runs(), (std::vector<std::string>{"convert", "allin1 harmonix-fold0"}));
  EXPECT_EQ(jobs_.get_job_status("job"), (tb::engine::JobStatus{"Sections ready", 0.96, 5}));
  EXPECT_EQ(listing(outputs() / "sections"), std::vector<std::string>{"Song One.json"});
  EXPECT_EQ(listing(outputs()), (std::vector<std::string>{"sections", "sections-demix", "sections-mix"}));
  EXPECT_EQ(read(mix()), read(audio_));  // the stand-in converter copies

  // Overwrites the final status of the first call, so that "Sections ready" below can come only
  // from the call that reuses the analysis.
  jobs_.set_job_status("job", "Audio ready to analyze", 0.08, 2);
  EXPECT_EQ(analyze_sections(context(), audio_, "job", jobs_), expected);
  EXPECT_EQ(runs().size(), 2u);
  EXPECT_EQ(jobs_.get_job_status("job")->status, "Sections ready");

  // A new upload of the same name makes the analysis and the mix stale.
  age(outputs() / "sections" / "Song One.json", std::chrono::seconds(10));
  // The mix is aged as well as the analysis, so both programs have to run again: two log lines
  // from the first call plus two more make the 4 expected below.
  age(mix(), std::chrono::seconds(10));
  EXPECT_EQ(analyze_sections(context(), audio_, "job", jobs_), expected);
  EXPECT_EQ(runs().size(), 4u);
}

TEST_F(Sections, TheAnalyserGetsItsCommandLineInTheWorkFolder) {
  ASSERT_EQ(analyze_sections(with_analyser(), audio_, "job", jobs_),
            Json::parse(R"([{"start": 2.0, "title": "CHORUS"}])"));
  const std::vector<std::string> args = test_files::lines(root_ / "analyser.args");
  // One line for the working folder plus nine arguments. The script prints the folder first, so
  // args[n] is the script's own $n for n from 1 to 9, and args[3] is the folder it writes its
  // result into.
  ASSERT_EQ(args.size(), 10u);
  EXPECT_EQ(args[0], (root_ / "work").string());  // working folder
  EXPECT_EQ(args[1], audio_.string());
  EXPECT_EQ(args[2], "-o");
  // A folder of the run's own inside the analyses' folder; gone afterwards.
  EXPECT_EQ(fs::path(args[3]).parent_path(), outputs() / "sections");
  EXPECT_TRUE(fs::path(args[3]).filename().string().starts_with(".tb-run-")) << args[3];
  // The analyser wrote its JSON into this folder, so the result must have been taken out before
  // the folder was removed.
  EXPECT_FALSE(fs::exists(args[3]));
  const std::vector<std::string> rest(args.begin() + 4, args.end());
  EXPECT_EQ(rest, (std::vector<std::string>{"-m", "harmonix-fold0", "--demix-dir", (outputs() / "sections-demix").string(),
                                            "--spec-dir", (outputs() / "sections-spec").string()}));
}

// Covers three ways to fail: "fail" writes cut-off JSON and exits with 3, "none" exits with 0 but
// writes nothing, and "broken" exits with 0 after writing JSON that does not parse. In each case
// the earlier file must keep its exact bytes and its old time, as a newer time would make the next
// request reuse an outdated analysis.
TEST_F(Sections, AFailedRunLeavesTheEarlierAnalysisAsItWas) {
  const fs::path found = outputs() / "sections" / "Song One.json";
  const std::string earlier = R"({"segments": [{"start": 5, "label": "intro"}]})";
  write(found, earlier);
  age(found, std::chrono::seconds(10));  // older than the upload: stale
  struct Case {
    const char* mode;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"fail", "returned non-zero exit status 3"},
      {"none", SECTIONS_NO_RESULT},
      {"broken", "parse error"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    const std::string message = error_of([&] { analyze_sections(with_analyser(c.mode), audio_, "job", jobs_); });
    EXPECT_NE(message.find(c.message), std::string::npos) << message;
    EXPECT_EQ(read(found), earlier);
    // Hidden entries are listed too, so a .tb-run- folder left behind by the failed run would show
    // up here.
    EXPECT_EQ(listing(outputs() / "sections"), std::vector<std::string>{"Song One.json"});
    // Still stale: the next request runs the analyser again.
    EXPECT_FALSE(is_fresh(found, {audio_}));
  }
  // The same stale file is replaced once a run succeeds, which shows that the failures above did
  // not block later requests.
  EXPECT_EQ(analyze_sections(with_analyser(), audio_, "job", jobs_), Json::parse(R"([{"start": 2.0, "title": "CHORUS"}])"));
  EXPECT_TRUE(is_fresh(found, {audio_}));
}

TEST_F(Sections, WithoutAnAnalyserNothingElseHappens) {
  // context() names no analyser of its own, so without this program the development lookup has
  // nothing left to find in the test folder.
  fs::remove(root_ / "bin" / "allin1");
  struct Case {
    const char* name;
    bool release;
    bool fresh_analysis;
    const char* message;
  };
  const std::vector<Case> cases = {
      {"development layout", false, false, SECTIONS_NEED_ALLIN1},
      {"release layout", true, false, SECTIONS_NOT_INCLUDED},
      {"a fresh analysis is no help", false, true, SECTIONS_NEED_ALLIN1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Written after the upload and therefore fresh, yet the call must still fail: the analyser is
    // looked for before a stored analysis is considered.
    if (c.fresh_analysis) write(outputs() / "sections" / "Song One.json", R"({"segments": []})");
    Context ctx = context();
    ctx.release = c.release;
    EXPECT_EQ(error_of([&] { analyze_sections(ctx, audio_, "job", jobs_); }), c.message);
    // No status is recorded, no mix folder is made and no program runs, so the lookup has to come
    // ahead of every other effect of the step.
    EXPECT_FALSE(jobs_.get_job_status("job"));
    EXPECT_FALSE(fs::exists(outputs() / "sections-mix"));
    EXPECT_TRUE(runs().empty());
  }
  // The release layout looks only inside the engine's folder.
  Context release = with_analyser();
  // TABULETTE_ALLIN1 names a program that works here, and the release layout must still ignore it.
  release.release = true;
  EXPECT_EQ(error_of([&] { analyze_sections(release, audio_, "job", jobs_); }), SECTIONS_NOT_INCLUDED);
}

TEST_F(Sections, Allin1IsLookedForInOrder) {
  const fs::path app = root_ / "app";
  const fs::path named = root_ / "named-allin1";
  const fs::path lab = root_ / "lab/.venv-allin1/bin/allin1";
  const fs::path home = root_ / "Library/Application Support/Tabulette/allin1/bin/allin1";
  const fs::path scripts = root_ / "lab/.venv-allin1/Scripts/allin1.exe";
  const fs::path on_path = root_ / "bin" / "allin1";
  const fs::path bundled = app / "Runtime/Python/bin/allin1";
  struct Case {
    const char* name;
    bool release;
    std::vector<fs::path> present;
    std::optional<fs::path> found;
  };
  // Each development case drops the winner of the case before it, so the expected answer moves one
  // place down the order until nothing is left. The two release cases then show that outside
  // programs do not count, even when they are present.
  const std::vector<Case> cases = {
      {"the named program first", false, {named, lab, home, scripts, on_path}, named},
      {"then the development folder", false, {lab, home, scripts, on_path}, lab},
      {"then the user's folder", false, {home, scripts, on_path}, home},
      {"then the development folder on Windows", false, {scripts, on_path}, scripts},
      {"then the search path", false, {on_path}, on_path},
      {"nothing", false, {}, std::nullopt},
      {"a release looks only inside the engine", true, {named, lab, home, scripts, on_path}, std::nullopt},
      {"a release finds its own", true, {bundled, named}, bundled},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears the programs of the previous case, which could otherwise win the lookup. Removing a
    // path that does not exist is not an error for fs::remove.
    for (const fs::path& p : {named, lab, home, scripts, on_path, bundled}) fs::remove(p);
    for (const fs::path& p : c.present) write_program(p, "exit 0\n");
    // The variable is set in every case, also where the named file is absent, so a setting that
    // points to nothing must let the search go on.
    Context ctx = context({{"TABULETTE_ALLIN1", named.string()}});
    ctx.release = c.release;
    EXPECT_EQ(allin1_bin(ctx), c.found);
  }
  // A bundled analyser that is not a regular file does not count.
  fs::remove(bundled);
  // A folder normally carries the execute permission bits too, so a check for existence and
  // permission alone would accept it.
  fs::create_directories(bundled);
  Context release = context();
  release.release = true;
  EXPECT_EQ(allin1_bin(release), std::nullopt);
}

TEST_F(Sections, TheFourStemInputsAreOneMonoMix) {
  // Separated stems of the song, which the section analysis must not use.
  for (const char* stem : {"vocals", "drums", "bass", "other"})
    write(root_ / "work" / "outputs" / "song_one_portable" / "demucs" / "htdemucs" / (std::string(stem) + ".wav"), stem);
  const Context ctx = context();
  prepare_section_mix(ctx, audio_, outputs() / "sections-demix");
  // Kept in the order vocals, drums, bass, other; the checks below use index 0 for vocals and 3
  // for other.
  std::vector<ino_t> links;
  for (const char* name : {"vocals", "drums", "bass", "other"}) {
    const fs::path input = inputs() / (std::string(name) + ".wav");
    EXPECT_TRUE(fs::is_symlink(input)) << name;
    // Reading follows the link to the mix. The separated stems written above hold their own names
    // as text, so using one of them would give "vocals" or "drums" instead of the upload's bytes.
    EXPECT_EQ(read(input), read(audio_)) << name;
    links.push_back(inode(input));
  }
  EXPECT_EQ(runs(), std::vector<std::string>{"convert"});

  // Unchanged: nothing is converted and no link is touched.
  prepare_section_mix(ctx, audio_, outputs() / "sections-demix");
  EXPECT_EQ(runs().size(), 1u);
  EXPECT_EQ(inode(inputs() / "vocals.wav"), links[0]);
  EXPECT_EQ(inode(inputs() / "other.wav"), links[3]);

  // An input that is not a link to the mix: the folder is made again, whole.
  fs::remove(inputs() / "bass.wav");
  // The link had to be removed first: writing through it would have overwritten the shared mix,
  // not replaced the input.
  write(inputs() / "bass.wav", "bass");
  prepare_section_mix(ctx, audio_, outputs() / "sections-demix");
  EXPECT_TRUE(fs::is_symlink(inputs() / "bass.wav"));
  EXPECT_EQ(read(inputs() / "bass.wav"), read(audio_));
  // Nothing but the song's folder may remain beside it, so a temporary folder used for the rebuild
  // would be noticed.
  EXPECT_EQ(listing(inputs().parent_path()), std::vector<std::string>{"Song One"});
  EXPECT_EQ(listing(inputs()), (std::vector<std::string>{"bass.wav", "drums.wav", "other.wav", "vocals.wav"}));

  // A failed conversion keeps the earlier mix and leaves nothing half written.
  age(mix(), std::chrono::seconds(10));
  // The aged mix forces a conversion, and the converter then writes "half" to its target and exits
  // with 1. The old mix must survive that, so the target cannot be the mix itself.
  EXPECT_NE(error_of([&] { prepare_section_mix(context({{"FFMPEG_FAIL", "1"}}), audio_, outputs() / "sections-demix"); }),
            "");
  EXPECT_EQ(read(mix()), read(audio_));
  EXPECT_EQ(listing(mix().parent_path()), std::vector<std::string>{"Song One.wav"});

  // An explicit outputs folder holds the mix; an empty one means the work folder's.
  prepare_section_mix(ctx, audio_, root_ / "demix", root_ / "elsewhere");
  EXPECT_TRUE(fs::exists(root_ / "elsewhere" / "sections-mix" / "Song One.wav"));
  EXPECT_EQ(fs::read_symlink(root_ / "demix" / "htdemucs" / "Song One" / "vocals.wav"),
            root_ / "elsewhere" / "sections-mix" / "Song One.wav");
  // The links in this demix folder are intact but lead to the mix under "elsewhere". They have to
  // be made again, because a link counts as good only when it leads to the mix in use.
  prepare_section_mix(ctx, audio_, root_ / "demix", fs::path());
  EXPECT_EQ(fs::read_symlink(root_ / "demix" / "htdemucs" / "Song One" / "vocals.wav"), mix());
}

// Without the extension, "..wav" leaves "." and "...wav" leaves "..". As a song folder below
// htdemucs these would mean htdemucs itself and the folder above it, so rebuilding the inputs
// there could delete other songs; the kept file stands for such a song.
TEST_F(Sections, FileNamesThatWouldNameTheFoldersAboveAreRefused) {
  const fs::path keep = outputs() / "sections-demix" / "htdemucs" / "Other Song" / "vocals.wav";
  write(keep, "kept");
  for (const char* name : {"..wav", "...wav"}) {
    SCOPED_TRACE(name);
    const fs::path upload = root_ / "work" / "inputs" / name;
    write(upload, "song");
    const std::string message = error_of<tb::ValueError>([&] { prepare_section_mix(context(), upload, outputs() / "sections-demix"); });
    EXPECT_EQ(message, "Section analysis cannot use the file name " + tb::json_quote(name));
    EXPECT_EQ(error_of<tb::ValueError>([&] { analyze_sections(context(), upload, "job", jobs_); }), message);
    EXPECT_EQ(read(keep), "kept");
  }
  // Covers both entry points: the refusal comes before the converter or the analyser is started.
  EXPECT_TRUE(runs().empty());
}

// Rounding to three places works on the binary value. 2.0625 is held exactly, so it is a true tie
// and goes to the even digit, 2.062; 2.0635 is held slightly below its decimal value and becomes
// 2.063. A start given as text is read as a number, segments whose label is null, a number or
// absent are dropped, and the rest keep their input order without sorting.
TEST(SectionTitles, RoundingAndSegmentsOfTheWrongShape) {
  const Json segments = Json::parse(R"([{"start": 12.34567, "label": "intro"}, {"start": "3.5", "label": "verse"},
                                         {"start": 2.0625, "label": "chorus"}, {"start": 2.0635, "label": "bridge"},
                                         {"label": null, "start": 0}, {"label": 4, "start": 0}, {"start": 0}])");
  const Json titled = Json::parse(R"([{"start": 12.346, "title": "INTRO"}, {"start": 3.5, "title": "VERSE 1"},
                                      {"start": 2.062, "title": "CHORUS"}, {"start": 2.063, "title": "BRIDGE"}])");
  EXPECT_EQ(section_titles(segments), titled);
  // In turn: an object in place of the list, a list in place of a segment, a missing start, text
  // that is no number, and "nan", which many number parsers would accept. The verse without a
  // start is refused here because it stands alone; straight after another verse it is skipped, as
  // shown below.
  for (const char* bad : {R"({"label": "verse"})", R"([["verse", 0]])", R"([{"label": "verse"}])",
                          R"([{"label": "verse", "start": "soon"}])", R"([{"label": "verse", "start": "nan"}])"}) {
    SCOPED_TRACE(bad);
    EXPECT_THROW(section_titles(Json::parse(bad)), tb::ValueError);
  }
  // A segment that is skipped needs no start.
  EXPECT_EQ(section_titles(Json::parse(R"([{"label": "verse", "start": 0}, {"label": "verse"}, {"label": "end"}])")).size(), 1u);
}

}  // namespace
