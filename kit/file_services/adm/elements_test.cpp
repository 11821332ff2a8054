// The element classes on their own: what each reads from its attributes and
// children, its defaults and its failures.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "kit/file_services/adm/adm.h"

namespace kit::adm {
namespace {

// Flattens an outcome into one string, "name: reason", so a test can compare the whole failure
// with a single EXPECT_EQ. Nothing but ADMException is caught, so an exception of another type
// escapes and fails the test. The userInfo of the exception is not in the text; a test that cares
// about it has to catch the exception itself.
std::string failure_of(const std::function<void()>& f) {
  try {
    f();
  } catch (const ADMException& e) {
    return e.name() + ": " + e.reason();
  }
  return "no exception";
}

// Builds through the factory because the factory chooses the derived class from the identifier.
// The map is taken by value so the identifier can be added to it, and it is set last, so it
// replaces an audioBlockFormatID already present in extra.
std::shared_ptr<ADMAudioBlockFormat> block(const std::string& id, AttributeMap extra = {}) {
  extra.set("audioBlockFormatID", id);
  return ADMAudioBlockFormat::audioBlockFormatWithAttributes(extra);
}

TEST(ADMBlockFormat, VariantComesFromTheIdentifierType) {
  auto objects = block("AB_00031001_00000001", {{"typeLabel", "0001"}});  // typeLabel is not read
  ASSERT_NE(std::dynamic_pointer_cast<ADMAudioBlockFormat_Object>(objects), nullptr);
  // The field 00031001 is split in the middle: 0003 is the type and 1001, read as hexadecimal, is
  // the index. The digits after the second underscore give the block index.
  EXPECT_EQ(objects->type(), 3);
  EXPECT_EQ(objects->index(), 0x1001u);
  EXPECT_EQ(objects->blockIndex(), 1u);
  // The two times have different defaults. A missing rtime means 0, while a missing duration is
  // marked invalid, so it can be told from a written length of zero.
  EXPECT_EQ(objects->rtime(), 0);
  EXPECT_EQ(objects->duration(), kADMTimeInvalid);
  EXPECT_EQ(objects->gain(), 1.0f);
  EXPECT_EQ(objects->importance(), 1.0f);
  // gain() already returns 1 here, so hasGain() is the way to tell a written gain from the
  // default.
  EXPECT_FALSE(objects->hasGain());

  // The other supported variant, this time with both times written: one and two seconds become
  // 1000000 and 2000000 microseconds.
  auto speakers = block("AB_00011001_00000001", {{"rtime", "00:00:01.00000"}, {"duration", "00:00:02.00000"}});
  ASSERT_NE(std::dynamic_pointer_cast<ADMAudioBlockFormat_DirectSpeaker>(speakers), nullptr);
  EXPECT_EQ(speakers->rtime(), 1000000);
  EXPECT_EQ(speakers->duration(), 2000000);
}

TEST(ADMBlockFormat, CreationFailures) {
  // Each row holds a lambda so that creation runs inside failure_of and not while the table is
  // being built. The identifiers with types 2 and 0 are well formed and fail on the type alone,
  // and AC_00031001 is well formed too, so it gets as far as the prefix check.
  const std::pair<std::function<void()>, const char*> cases[] = {
      {[] { block("AB_00021001_00000001"); }, "UnsupportedDefinition: type '2' not supported for audioBlockFormat"},
      {[] { block("AB_00001001_00000001"); }, "UnsupportedDefinition: type '0' not supported for audioBlockFormat"},
      {[] { block("AC_00031001"); }, "WrongIDPrefix: prefix 'AC' is not a valid prefix for audioBlockFormat"},
      // Creation reads only the type; initialisation needs the full 8-digit counter.
      {[] { block("AB_00031001_0001"); }, "MalformedIDString: malformed identifier AB_00031001_0001"},
      {[] { ADMAudioBlockFormat::audioBlockFormatWithAttributes({}); },
       "MalformedDefinition: Required attribute 'audioBlockFormatID' not found"},
  };
  for (const auto& [make, expected] : cases) EXPECT_EQ(failure_of(make), expected);
}

TEST(ADMBlockFormat, CommonChildren) {
  auto b = block("AB_00011001_00000001");
  // The number is kept as written and the unit is stored beside it: -6 dB stays -6 and is not
  // converted to a linear factor.
  b->setSubElement("gain", "-6", {{"gainUnit", "dB"}});
  EXPECT_EQ(b->gain(), -6.0f);
  EXPECT_EQ(b->gainUnit(), 1);
  EXPECT_TRUE(b->hasGain());
  // A second gain replaces both the value and the unit, so the dB flag from the first one must not
  // survive.
  b->setSubElement("gain", "0.5", {{"gainUnit", "db"}});  // only "dB" exactly
  EXPECT_EQ(b->gainUnit(), 0);
  EXPECT_EQ(b->gain(), 0.5f);
  b->setSubElement("importance", "7", {});
  // This flag is written as "1" and the next as "true"; both spellings have to read as true.
  b->setSubElement("headLocked", "1", {});
  b->setSubElement("headphoneVirtualize", "true", {});
  // A child with an unknown name is skipped without an exception, and the values set before it
  // stay as they were.
  b->setSubElement("unknownChild", "9", {});
  EXPECT_EQ(b->importance(), 7.0f);
  EXPECT_TRUE(b->headLocked());
  EXPECT_TRUE(b->headphoneVirtualize());
}

TEST(ADMBlockFormat, DirectSpeakersKeepTheLastLabelAndIgnorePositions) {
  // The label and the position are read through the derived type, so the base pointer from the
  // factory is cast first.
  auto b = std::dynamic_pointer_cast<ADMAudioBlockFormat_DirectSpeaker>(block("AB_00011001_00000001"));
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(b->speakerLabel(), std::nullopt);
  b->setSubElement("speakerLabel", "M+030", {});
  b->setSubElement("speakerLabel", "M-030", {});
  // This azimuth would show up as 30 below if it were stored. Instead the position keeps its
  // defaults, azimuth 0 and distance 1.
  b->setSubElement("position", "30", {{"coordinate", "azimuth"}});
  EXPECT_EQ(b->speakerLabel(), "M-030");
  EXPECT_EQ(b->position().polar.azimuth, 0.0f);
  EXPECT_EQ(b->position().polar.distance, 1.0f);
}

// Children are accepted one at a time in whatever order they come, so an incomplete position is
// not an error while they are being set. It is judged in validate(), once it is known whether the
// block is polar or cartesian.
TEST(ADMBlockFormat, ObjectsChildrenAndValidation) {
  using Child = std::tuple<const char*, const char*, AttributeMap>;
  struct Case {
    const char* what;
    // A list and not a map, because the order of the children is part of a case and the name
    // "position" occurs more than once in it.
    std::vector<Child> children;
    const char* failure;  // nullptr: passes validation
  };
  // Polar blocks need azimuth and elevation, cartesian ones X and Y. The second case sends the
  // cartesian flag after the coordinates, so they must be remembered before the mode is known. The
  // third has X and Z, and Z does not make up for the missing Y. The last two each spoil the
  // azimuth alone, by a bound attribute or by a capital letter, which leaves just the elevation.
  const Case cases[] = {
      {"polar azimuth and elevation", {{"position", "30", {{"coordinate", "azimuth"}}},
                                       {"position", "10", {{"coordinate", "elevation"}}}}, nullptr},
      {"cartesian X and Y, cartesian child last", {{"position", "0.5", {{"coordinate", "X"}}},
                                                   {"position", "1", {{"coordinate", "Y"}}},
                                                   {"cartesian", "1", {}}}, nullptr},
      {"cartesian X and Z only", {{"cartesian", "1", {}},
                                  {"position", "0.5", {{"coordinate", "X"}}},
                                  {"position", "0.5", {{"coordinate", "Z"}}}},
       "MalformedDefinition: audioBlockFormat 'AB_00031001_00000001' is missing X and/or Y cartesian coordinate"},
      {"nothing", {}, "MalformedDefinition: audioBlockFormat 'AB_00031001_00000001' is missing azimuth and/or "
                      "elevation polar coordinate"},
      {"bounds are not positions", {{"position", "30", {{"coordinate", "azimuth"}, {"bound", "min"}}},
                                    {"position", "10", {{"coordinate", "elevation"}}}},
       "MalformedDefinition: audioBlockFormat 'AB_00031001_00000001' is missing azimuth and/or elevation polar "
       "coordinate"},
      {"coordinate names are case-sensitive", {{"position", "30", {{"coordinate", "Azimuth"}}},
                                               {"position", "10", {{"coordinate", "elevation"}}}},
       "MalformedDefinition: audioBlockFormat 'AB_00031001_00000001' is missing azimuth and/or elevation polar "
       "coordinate"},
  };
  // Every case starts with a fresh block, so coordinates set by one case cannot satisfy the next.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto b = block("AB_00031001_00000001");
    for (const auto& [name, value, attributes] : c.children) b->setSubElement(name, value, attributes);
    // A null failure is mapped to the text failure_of returns when nothing is thrown, so passing
    // and failing cases share one comparison.
    EXPECT_EQ(failure_of([&] { b->validate(); }), c.failure ? c.failure : "no exception");
  }

  auto b = std::dynamic_pointer_cast<ADMAudioBlockFormat_Object>(block("AB_00031001_00000001"));
  ASSERT_NE(b, nullptr);
  b->setSubElement("position", "30", {{"coordinate", "azimuth"}});
  b->setSubElement("position", "10", {{"coordinate", "elevation"}});
  EXPECT_EQ(b->position().polar.distance, 1.0f);  // optional, keeps its default
  b->setSubElement("width", "0.2", {});
  b->setSubElement("diffuse", "0.7", {});
  b->setSubElement("screenRef", "1", {});
  b->setSubElement("jumpPosition", "1", {});
  // Width was written and height was not; the has-methods report what was present, independent of
  // the value.
  EXPECT_TRUE(b->hasWidth());
  EXPECT_FALSE(b->hasHeight());
  EXPECT_EQ(b->width(), 0.2f);
  EXPECT_EQ(b->diffuse(), 0.7f);
  EXPECT_TRUE(b->screenRef());
  EXPECT_TRUE(b->jumpPosition());
  // jumpPosition was set without an interpolationLength, and -1 marks that no length was given.
  EXPECT_EQ(b->interpolationLength(), -1.0f);
  // The length is taken from the attribute even though the flag itself is "0" this time.
  b->setSubElement("jumpPosition", "0", {{"interpolationLength", "0.25"}});
  EXPECT_EQ(b->interpolationLength(), 0.25f);
  b->setSubElement("gain", "2", {});  // falls back to the common children
  EXPECT_TRUE(b->hasGain());

  // The coordinate attribute is required even in a polar block.
  EXPECT_EQ(failure_of([&] { b->setSubElement("position", "1", {}); }),
            "MalformedDefinition: cartesian audioBlockFormat position is missing coordinate attribute");
}

TEST(ADMFormatElements, PackFormat) {
  ADMAudioPackFormat pack({{"audioPackFormatID", "AP_00011001"},
                           {"audioPackFormatName", "Stereo"},
                           {"typeDefinition", "DirectSpeakers"}});
  // The type comes from typeDefinition, where "DirectSpeakers" maps to 1. The digits in the
  // identifier are not consulted for it.
  EXPECT_EQ(pack.type(), 1);
  EXPECT_EQ(pack.importance(), 10u);
  EXPECT_EQ(pack.absoluteDistance(), 0.0f);
  // References are stored as plain text here. No resolver is involved, so the elements they name
  // need not exist.
  pack.setSubElement("audioChannelFormatIDRef", "AC_00011001", {});
  pack.setSubElement("audioChannelFormatIDRef", "AC_00011002", {});
  pack.setSubElement("audioPackFormatIDRef", "AP_00011002", {});
  pack.setSubElement("absoluteDistance", "2.5", {});
  EXPECT_EQ(pack.audioChannelFormatIDRefs(), (std::vector<std::string>{"AC_00011001", "AC_00011002"}));
  EXPECT_EQ(pack.audioPackFormatIDRefs(), (std::vector<std::string>{"AP_00011002"}));
  EXPECT_EQ(pack.absoluteDistance(), 2.5f);
  // Called directly because setSubElement has no way to pass a missing value. The result -1
  // differs from the initial 0, so the two states can be told apart.
  pack.addSubElement_absoluteDistance(std::nullopt, {});
  EXPECT_EQ(pack.absoluteDistance(), -1.0f);

  // The same type given as a label instead of a name, together with an explicit importance that
  // replaces the default of 10.
  ADMAudioPackFormat important({{"audioPackFormatID", "AP_00011001"},
                                {"audioPackFormatName", "x"},
                                {"typeLabel", "0001"},
                                {"importance", "3"}});
  EXPECT_EQ(important.importance(), 3u);
}

TEST(ADMFormatElements, StreamAndTrackFormats) {
  // Holds the required identifier and name but no format, so each case below adds just the format
  // attribute it is about.
  const AttributeMap base{{"audioStreamFormatID", "AS_00011001"}, {"audioStreamFormatName", "PCM_x"}};
  const auto with = [&](std::initializer_list<std::pair<std::string, std::string>> extra) {
    AttributeMap a = base;
    for (const auto& [k, v] : extra) a.set(k, v);
    return a;
  };
  // Label and name are two ways to the same code: "0001" is read as hexadecimal 1 and "PCM" is
  // looked up as 1.
  EXPECT_EQ(ADMAudioStreamFormat(with({{"formatLabel", "0001"}})).format(), 1);
  EXPECT_EQ(ADMAudioStreamFormat(with({{"formatDefinition", "PCM"}})).format(), 1);
  // An unknown name yields the code 0xFFFF, not 0, so it passes the check for a missing format and
  // is refused afterwards by the constructor. That is why the message shows FFFF and not the name.
  EXPECT_EQ(failure_of([&] { ADMAudioStreamFormat s(with({{"formatDefinition", "Coded"}})); }),
            "UnsupportedDefinition: unsupported data format FFFF found in AS_00011001");
  EXPECT_EQ(failure_of([&] { ADMAudioStreamFormat s(with({{"formatLabel", "0002"}})); }),
            "UnsupportedDefinition: unsupported data format 0002 found in AS_00011001");
  // With neither label nor name the code is 0, and the failure comes from the lookup, with a
  // different text from the two above.
  EXPECT_EQ(failure_of([&] { ADMAudioStreamFormat s(base); }),
            "MalformedDefinition: unsupported format for node AS_00011001");

  ADMAudioStreamFormat stream(with({{"formatLabel", "0001"}}));
  stream.setSubElement("audioChannelFormatIDRef", "AC_00011001", {});
  stream.setSubElement("audioChannelFormatIDRef", "AC_00011002", {});
  stream.setSubElement("audioTrackFormatIDRef", "AT_00011001_01", {});
  stream.setSubElement("audioTrackFormatIDRef", "AT_00011002_01", {});
  // Repeated references behave differently by kind: the channel reference is overwritten by the
  // later one, while the track references accumulate.
  EXPECT_EQ(stream.audioChannelFormatIDRef(), "AC_00011002");
  EXPECT_EQ(stream.audioPackFormatIDRef(), std::nullopt);
  EXPECT_EQ(stream.audioTrackFormatIDRefs().size(), 2u);

  ADMAudioTrackFormat track({{"audioTrackFormatID", "AT_00011001_01"},
                             {"audioTrackFormatName", "PCM_x"},
                             {"formatLabel", "0002"}});
  EXPECT_EQ(track.formatLabel(), "0002");  // copied, not checked
  EXPECT_EQ(track.formatDefinition(), std::nullopt);
  track.setSubElement("audioStreamFormatIDRef", "AS_00011001", {});
  track.setSubElement("audioStreamFormatIDRef", "AS_00011001", {});  // the same again is fine
  EXPECT_EQ(track.audioStreamFormatRefID(), "AS_00011001");
  // Caught by hand because failure_of drops userInfo, which here has to name the track format that
  // owns the conflicting reference.
  try {
    track.setSubElement("audioStreamFormatIDRef", "AS_00011002", {});
    FAIL() << "no exception";
  } catch (const ADMException& e) {
    EXPECT_EQ(e.name(), "MalformedDefinition");
    EXPECT_EQ(e.reason(), "only one audioStreamFormatIDRef expected");
    EXPECT_EQ(e.userInfo(), (UserInfo{{"audioTrackFormat", "AT_00011001_01"}}));
  }
}

TEST(ADMFormatElements, ChannelFormatKeepsBlocksInOrder) {
  ADMAudioChannelFormat channel(
      {{"audioChannelFormatID", "AC_00031001"}, {"audioChannelFormatName", "Obj"}, {"typeLabel", "0003"}});
  EXPECT_NE(channel.description().find("has audioBlockFormats: NO"), std::string::npos);
  // The block with index 2 goes in first, to show that blocks are kept in the order of insertion
  // and not sorted by their index.
  channel.addAudioBlockFormat(block("AB_00031001_00000002"));
  // A null block is dropped without an exception, so the size below is 2 and not 3.
  channel.addAudioBlockFormat(nullptr);
  channel.addAudioBlockFormat(block("AB_00031001_00000001"));
  ASSERT_EQ(channel.audioBlockFormat().size(), 2u);
  EXPECT_EQ(channel.audioBlockFormat()[0]->blockIndex(), 2u);
  EXPECT_EQ(channel.audioBlockFormat()[1]->blockIndex(), 1u);
  EXPECT_NE(channel.description().find("has audioBlockFormats: YES"), std::string::npos);
}

TEST(ADMContentElements, ProgrammeIdentifierTimesAndLabels) {
  ADMAudioProgramme programme({{"audioProgrammeID", "APR_1001"}, {"audioProgrammeName", "Main"}});
  // The four digits are hexadecimal, so APR_1001 gives 0x1001, which is 4097 in decimal.
  EXPECT_EQ(programme.index(), 0x1001u);
  EXPECT_EQ(programme.start(), 0);
  EXPECT_EQ(programme.end(), kADMTimeInvalid);
  EXPECT_EQ(programme.audioProgrammeLanguage(), std::nullopt);
  EXPECT_EQ(programme.maxDuckingDepth(), 0);
  // Labels are keyed by language. The second "en" replaces the first, and a label without a
  // language has no key and is left out.
  programme.setSubElement("audioProgrammeLabel", "First", {{"language", "en"}});
  programme.setSubElement("audioProgrammeLabel", "Second", {{"language", "en"}});
  programme.setSubElement("audioProgrammeLabel", "Dropped", {});
  EXPECT_EQ(programme.audioProgrammeLabels(), (std::map<std::string, std::string>{{"en", "Second"}}));

  // Has a start but no end, so the description has to print the missing end as a word and not as a
  // time.
  ADMAudioProgramme timed({{"audioProgrammeID", "APR_1002"},
                           {"audioProgrammeName", "x"},
                           {"start", "00:00:10.00000"},
                           {"maxDuckingDepth", "-30"}});
  EXPECT_EQ(timed.start(), 10000000);
  EXPECT_EQ(timed.maxDuckingDepth(), -30);
  EXPECT_NE(timed.description().find("end: invalid"), std::string::npos);

  // The rows fail at different steps. ACO_1001 parses and is then refused for its prefix, APR_101
  // has one digit too few, and the last row has a good identifier but no name.
  const std::pair<AttributeMap, const char*> failures[] = {
      {{{"audioProgrammeID", "ACO_1001"}, {"audioProgrammeName", "x"}},
       "WrongIDPrefix: prefix 'ACO' is not a valid prefix for audioProgramme"},
      {{{"audioProgrammeID", "APR_101"}, {"audioProgrammeName", "x"}},
       "MalformedIDString: malformed identifier APR_101"},
      {{{"audioProgrammeID", "APR_1001"}}, "MalformedDefinition: Required attribute 'audioProgrammeName' not found"},
  };
  for (const auto& [attributes, expected] : failures) {
    EXPECT_EQ(failure_of([&] { ADMAudioProgramme p(attributes); }), expected);
  }
}

TEST(ADMContentElements, ContentDialogue) {
  const AttributeMap attributes{{"audioContentID", "ACO_1001"}, {"audioContentName", "Dialogue"}};
  ADMAudioContent content(attributes);
  EXPECT_EQ(content.dialogueMode(), 2);
  // An empty dialogue element leaves the mode at its default of 2 instead of turning it into 0.
  content.setSubElement("dialogue", "", {});
  EXPECT_EQ(content.dialogueMode(), 2);
  // The mode comes from the text and the kind from an attribute. Only the dialogue kind is given,
  // so the other two kinds must remain 0.
  content.setSubElement("dialogue", "1", {{"dialogueContentKind", "3"}});
  EXPECT_EQ(content.dialogueMode(), 1);
  EXPECT_EQ(content.dialogueContentKind(), 3);
  EXPECT_EQ(content.nonDialogueContentKind(), 0);
  EXPECT_EQ(content.mixedContentKind(), 0);
  EXPECT_EQ(failure_of([] { ADMAudioContent c({{"audioContentID", "APR_1001"}, {"audioContentName", "x"}}); }),
            "WrongIDPrefix: prefix 'APR' is not a valid prefix for audioContent");
}

TEST(ADMContentElements, ObjectDefaultsAndChildren) {
  ADMAudioObject object({{"audioObjectID", "XYZ"}, {"audioObjectName", "Voice"}});  // prefix not checked
  EXPECT_EQ(object.importance(), 10u);
  EXPECT_EQ(object.dialogueMode(), 2);
  EXPECT_FALSE(object.interact());
  EXPECT_FALSE(object.disallowDucking());
  EXPECT_EQ(object.gain(), 1.0f);
  EXPECT_EQ(object.gainUnit(), 0);
  EXPECT_EQ(object.start(), 0);
  EXPECT_EQ(object.duration(), kADMTimeInvalid);
  // The default cartesian offset is not the origin: y starts at 1, while x and z are 0, as checked
  // further down.
  EXPECT_EQ(object.cartesianOffset().y, 1.0f);

  object.setSubElement("gain", "-3", {{"gainUnit", "dB"}});
  object.setSubElement("positionOffset", "30", {{"coordinate", "azimuth"}});
  // An unknown coordinate is ignored. The cartesian checks below would show it if the 9 had ended
  // up in x, y or z.
  object.setSubElement("positionOffset", "9", {{"coordinate", "W"}});
  // "yes" counts as true as well.
  object.setSubElement("mute", "yes", {});
  object.setSubElement("audioObjectLabel", "Stimme", {{"language", "de"}});
  object.setSubElement("audioTrackUIDRef", "ATU_00000001", {});
  EXPECT_EQ(object.gain(), -3.0f);
  EXPECT_EQ(object.gainUnit(), 1);
  EXPECT_EQ(object.polarOffset().azimuth, 30.0f);
  EXPECT_EQ(object.cartesianOffset().x, 0.0f);
  EXPECT_EQ(object.cartesianOffset().y, 1.0f);
  EXPECT_EQ(object.cartesianOffset().z, 0.0f);
  EXPECT_TRUE(object.mute());
  EXPECT_EQ(object.audioObjectLabels().at("de"), "Stimme");
  EXPECT_EQ(object.audioTrackUIDRefs(), (std::vector<std::string>{"ATU_00000001"}));
  const std::string text = object.description();
  // One search covers the number format, the unit and the flags next to it. Streaming the text
  // prints the whole description when the search fails.
  EXPECT_NE(text.find("gain = -3.000000 dB, headLocked = NO, mute = YES"), std::string::npos) << text;
  EXPECT_NE(text.find("duration: invalid"), std::string::npos) << text;

  // Here the same kind of settings come in as attributes at construction. Note that the attribute
  // is called disableDucking while the accessor is disallowDucking().
  ADMAudioObject set({{"audioObjectID", "AO_1001"}, {"audioObjectName", "x"}, {"interact", "1"},
                      {"disableDucking", "1"}, {"importance", "4"}, {"dialogue", "0"},
                      {"start", "00:00:01.00000"}, {"duration", "00:00:02.00000"}});
  EXPECT_TRUE(set.interact());
  EXPECT_TRUE(set.disallowDucking());
  EXPECT_EQ(set.importance(), 4u);
  EXPECT_EQ(set.dialogueMode(), 0);
  EXPECT_EQ(set.start(), 1000000);
  EXPECT_EQ(set.duration(), 2000000);
}

TEST(ADMContentElements, TrackUID) {
  ADMAudioTrackUID uid({{"UID", "ATU_00000001"}, {"sampleRate", "48000"}, {"bitDepth", "24"}});
  EXPECT_EQ(uid.index(), 1);
  EXPECT_EQ(uid.sampleRate(), 48000);
  EXPECT_EQ(uid.bitDepth(), 24);
  uid.setSubElement("audioTrackFormatIDRef", "AT_00011001_01", {});
  uid.setSubElement("audioTrackFormatIDRef", "AT_00011002_01", {});
  uid.setSubElement("audioChannelFormatIDRef", "AC_00011001", {});
  EXPECT_EQ(uid.audioTrackFormatIDRef(), "AT_00011002_01");  // the last one wins
  EXPECT_EQ(uid.audioChannelFormatIDRef(), "AC_00011001");   // both kinds may be held
  // AT_00010001_01 is a well-formed identifier of another kind, so the failure is about the prefix
  // and not about the form.
  EXPECT_EQ(failure_of([] { ADMAudioTrackUID u({{"UID", "AT_00010001_01"}}); }),
            "WrongIDPrefix: prefix 'AT' is not a valid prefix for audioTrackUID");
  // The identifier attribute is plain "UID", unlike the other elements, whose attribute is the
  // element name followed by ID.
  EXPECT_EQ(failure_of([] { ADMAudioTrackUID u({{"audioTrackUIDID", "ATU_00000001"}}); }),
            "MalformedDefinition: Required attribute 'UID' not found");
}

}  // namespace
}  // namespace kit::adm
