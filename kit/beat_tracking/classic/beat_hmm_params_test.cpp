/*
 * Checks how preset text becomes field values of the beat HMM stream, and how single keys are
 * routed to the stream's own settings, its prior model and its observation model. Presets go in as
 * text through SetParams and the results are read back through the stream's accessors, so parser
 * and routing are tested together. The table-driven parser test recognises a skipped entry by the
 * default value it leaves behind, which is why each preset gets a fresh stream. Separate tests pin
 * the built-in presets, the exported names and the key-value text reader, the last one through a
 * string and a temporary file.
 */
#include "kit/beat_tracking/classic/beat_hmm_params.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>
#include <string>

#include "kit/beat_tracking/classic/beat_hmm_stream.h"

namespace {

struct StreamFields {
  double tempoMean, tempoStdDev, initialOther, sigBeat;
  bool useTriplet;
};

// Applies the preset to a newly built stream without calling Initialize, so the returned fields
// hold either a parsed value or the untouched constructor default.
StreamFields FieldsAfter(const std::string& preset) {
  CMetroBeatHMM_Stream stream;
  stream.SetParams(preset);
  return {stream.Prior().tempoMean, stream.Prior().tempoStdDev, stream.Prior().initialOther,
          stream.Observation().sigBeat, stream.Observation().useTriplet};
}

}  // namespace

TEST(BeatHMMParams, PresetParserTable) {
  // An empty preset exposes the defaults. Both are 140, so in the table below an expected 140
  // means that the entry did not arrive.
  const StreamFields d = FieldsAfter("");
  EXPECT_EQ(d.tempoMean, 140.0);
  EXPECT_EQ(d.tempoStdDev, 140.0);
  const struct {
    const char* what;
    const char* preset;
    double tempoMean, tempoStdDev;
  } cases[] = {
      {"one entry", "PriorTempoMean|float=120", 120, 140},
      {"spaces around name and type, after the comma", "  PriorTempoMean |\tfloat =120,  PriorTempoStDev|float=50\n",
       120, 50},
      {"the built-in separator", "PriorTempoMean|float = 90,            PriorTempoStDev|float = 30", 90, 30},
      {"capital type", "PriorTempoMean|Float=120", 140, 140},
      {"other type word", "PriorTempoMean|double=120", 140, 140},
      {"empty name", "|float=120", 140, 140},
      {"empty value", "PriorTempoMean|float=", 140, 140},
      {"no equals sign", "PriorTempoMean|float 120", 140, 140},
      {"no type", "PriorTempoMean=120", 140, 140},
      {"empty entries", ",,PriorTempoMean|float=77,", 77, 140},
      {"later entry wins", "PriorTempoMean|float=100,PriorTempoMean|float=110", 110, 140},
      {"trailing text after the number", "PriorTempoMean|float=125bpm", 125, 140},
      {"value that is no number stops the preset",
       "PriorTempoMean|float=100,PriorTempoStDev|float=abc,PriorTempoMean|float=60", 100, 140},
      {"int outside 32 bits stops the preset",
       "PriorTempoMean|float=100,BeatHMMParamStateMappingNumTempo|int=99999999999,PriorTempoStDev|float=9", 100, 140},
  };
  // The two tempo fields are enough to see where parsing stopped: in the "abc" case the first
  // entry leaves 100, and the 60 after the bad value must not replace it.
  for (const auto& c : cases) {
    const StreamFields f = FieldsAfter(c.preset);
    EXPECT_EQ(f.tempoMean, c.tempoMean) << c.what;
    EXPECT_EQ(f.tempoStdDev, c.tempoStdDev) << c.what;
  }
}

TEST(BeatHMMParams, FlagsAndUnreachableNames) {
  EXPECT_TRUE(FieldsAfter("ObservationMatchUseTriplet|int=1").useTriplet);
  // Applying 1 and then 0 shows that a flag can be cleared again; 0 alone would not differ from a
  // field that was never set.
  EXPECT_FALSE(FieldsAfter("ObservationMatchUseTriplet|int=1,ObservationMatchUseTriplet|int=0").useTriplet);
  // "InitialPriorOther" does not begin with "Prior": no router passes it on.
  EXPECT_EQ(FieldsAfter("InitialPriorOther|float=0.2").initialOther, 0.7);
  // Setting the key on the prior model directly succeeds, so the refusal above comes from the
  // stream's prefix routing and not from the prior's own table.
  CBeatHMMPriorMultiPatterns prior;
  const double v = 0.2;
  EXPECT_EQ(prior.SetValueForKey(sBeatHMMParamPriorInitialPriorOther, &v), CMetroBase::kKeyTaken);
  EXPECT_EQ(prior.initialOther, 0.2);
}

TEST(BeatHMMParams, StreamRouting) {
  const double number = 0.5;
  const int count = 70000;  // 16 bits keep 4464
  const struct {
    const char* key;
    const void* value;
    int answer;
  } cases[] = {
      {"TransitionTempoStd", &number, CMetroBase::kKeyTaken},
      {"TransitionMinProb", &number, CMetroBase::kKeyTaken},
      {"TransitionSomethingElse", &number, CMetroBase::kKeyUnknown},
      {"PriorBeatWindow", &number, CMetroBase::kKeyTaken},
      {"PriorNothing", &number, CMetroBase::kKeyUnknown},
      {"InitialPriorOther", &number, CMetroBase::kKeyUnknown},
      {"ObservationMatchWeightTriplet", &number, CMetroBase::kKeyTaken},
      {"ObservationStepSize", &number, CMetroBase::kKeyUnknown},
      {"ObservationWindowSize", &number, CMetroBase::kKeyUnknown},
      {"ObservationMatchUse8th", &count, CMetroBase::kKeyUnknown},
      {"BeatHMMParamStateMappingNumTempo", &count, CMetroBase::kKeyTaken},
      {"BeatHMMParamStateMappingMinTempo", &number, CMetroBase::kKeyTaken},
      {"OnsetFilterDistLeft", &number, CMetroBase::kKeyUnknown},
      {"TransientModuleFactor", &number, CMetroBase::kKeyUnknown},
      {"transitionTempoStd", &number, CMetroBase::kKeyUnknown},
  };
  // One stream takes the whole table in order, and the checks after the loop rely on the values it
  // has kept by then.
  CMetroBeatHMM_Stream stream;
  for (const auto& c : cases) EXPECT_EQ(stream.SetValueForKey(c.key, c.value), c.answer) << c.key;
  EXPECT_EQ(stream.TempoStdDev(), 0.5);
  EXPECT_EQ(stream.MinTransitionWeight(), 0.5);
  EXPECT_EQ(stream.Prior().beatWindow, 0.5);
  EXPECT_EQ(stream.Observation().weightTriplet, 0.5);
  // Refused keys must also leave their fields alone: both sizes still hold 1.0 although 0.5 was
  // offered.
  EXPECT_EQ(stream.Observation().stepSize, 1.0);
  EXPECT_EQ(stream.Observation().windowSize, 1.0);
  // The count is narrowed to an unsigned 16-bit state number, so 70000 - 65536 = 4464 is stored.
  // Range checking happens later, in Initialize.
  EXPECT_EQ(stream.Mapping().numTempi, 4464);
  EXPECT_EQ(stream.Mapping().minTempo, 0.5);
}

TEST(BeatHMMParams, BuiltInPresets) {
  EXPECT_EQ(std::strlen(sBeatHMMPresetClassic), 479u);
  CMetroBeatHMM_Stream stream;
  stream.SetParams(sBeatHMMPresetClassic);
  const auto& o = stream.Observation();
  EXPECT_EQ(o.sigBeat, 0.01);
  EXPECT_EQ(o.sigSubbeat, 0.01);
  EXPECT_EQ(o.weightSubbeat, 0.05);
  EXPECT_EQ(o.minProb, 0.0001);
  EXPECT_EQ(o.maxSwingPos, 0.66);
  EXPECT_EQ(stream.TempoStdDev(), 2.0);
  EXPECT_EQ(stream.MinTransitionWeight(), 0.0004);
  EXPECT_EQ(stream.Mapping().numPatterns, 5);

  const struct {
    const char* preset;
    double tempoStd, minWeight;
    int patterns;
  } others[] = {{sBeatHMMPresetMidi, 1.5, 0.0001, 4}, {sBeatHMMPresetOnsets, 1.5, 0.0001, 4}};
  // The MIDI and onset-list presets are expected to agree on these values, so they share one loop.
  for (const auto& c : others) {
    CMetroBeatHMM_Stream s;
    s.SetParams(c.preset);
    EXPECT_EQ(s.TempoStdDev(), c.tempoStd);
    EXPECT_EQ(s.MinTransitionWeight(), c.minWeight);
    EXPECT_EQ(s.Mapping().numPatterns, c.patterns);
    EXPECT_EQ(s.Observation().sigBeat, 0.03);
    EXPECT_EQ(s.Observation().weightSubbeat, 0.2);
  }
  EXPECT_EQ(std::string(sBeatHMMPresetOnsets).find("OnsetFilter"), std::string::npos);
}

TEST(BeatHMMParams, ExportedNames) {
  const auto names = BeatHMMParamNames();
  EXPECT_EQ(names.size(), 66u);
  // A set drops duplicates, so a size of 66 proves that all the names are distinct.
  EXPECT_EQ(std::set<std::string>(names.begin(), names.end()).size(), 66u);
  EXPECT_STREQ(sBeatHMMParamTransitionTempoStDev, "TransitionTempoStd");
  EXPECT_STREQ(sBeatHMMParamPriorInitialPriorOther, "InitialPriorOther");
  EXPECT_STREQ(sBeatHMMParamTransientFactor, "TransientModuleFactor");
  EXPECT_STREQ(sBeatHMMParamTransientUseAmplitude, "TransientsWithAmplitude");
  EXPECT_STREQ(sBeatHMMParamStateMappingNumPos, "BeatHMMParamStateMappingNumPos");
  EXPECT_STREQ(sBeatHMMParamOnsetsFluxPeaksPrefix, "OnsetsFluxPeaks");
}

TEST(BeatHMMParams, KeyValuePairs) {
  // The text covers the edge cases of a line: "c:1:2" splits into three pieces and "d" into one,
  // so both are dropped, while ":. v.5." keeps an empty key. Trimming removes dots only at the
  // ends, so "v.5." becomes "v.5" but ".5" becomes "5".
  std::istringstream text("a: 1\nb : \"x\";\nc:1:2\nd\n\n:. v.5.\ne: .5\n");
  const auto pairs = KeyValuePairsFromStream(text);
  const std::map<std::string, std::string> want = {{"", "v.5"}, {"a", "1"}, {"b", "x"}, {"e", "5"}};
  EXPECT_EQ(pairs, want);

  const std::string path = ::testing::TempDir() + "beat_hmm_pairs.txt";
  {
    std::ofstream out(path);
    out << "a: 1\nb : \"x\";\nc:1:2\nd\n";
  }
  const std::map<std::string, std::string> example = {{"a", "1"}, {"b", "x"}};
  EXPECT_EQ(KeyValuePairsFromFile(path), example);
  std::remove(path.c_str());
  // With the file removed, opening it fails, and that must give an empty map.
  EXPECT_TRUE(KeyValuePairsFromFile(path).empty());
}
