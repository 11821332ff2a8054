// Identifiers, type and format codes, time texts, the text rules and the
// tree-form functions.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "kit/file_services/adm/adm.h"
#include "kit/file_services/adm/detail/scanner.h"

namespace kit::adm {
namespace {

// Runs `f`, which must throw ADMException; returns "<name>: <reason>".
template <class F>
std::string adm_failure(F&& f) {
  try {
    // Exceptions of other types are not caught here, so they leave the helper and fail the running
    // test instead of being turned into text.
    f();
  } catch (const ADMException& e) {
    return e.name() + ": " + e.reason();
  }
  // A call that returns normally yields this text, which matches none of the expected messages, so
  // the comparison fails and shows what happened.
  return "no exception";
}

// One accepted identifier with the values the parser must report. A field the identifier's kind
// lacks is expected to be 0, which is also what the test puts in each output beforehand.
struct IdCase {
  const char* id;
  bool ask_sub;  // ask for the sub-number
  const char* prefix;
  std::uint64_t type, number, sub;
};

TEST(ADMIdentifier, SplitsEachKind) {
  // Digits are hexadecimal and split by position: in AS_0003100A the first four give type 3 and
  // the next four give number 0x100A. The width is counted in characters, so AP_0x010002 reads as
  // "0x01" and "0002", and "AP_ 0001002" as " 000" and "1002".
  const IdCase cases[] = {
      {"AP_00010002", true, "AP", 1, 2, 0},
      {"ap_00010002", true, "AP", 1, 2, 0},
      {"AC_00031001", true, "AC", 3, 0x1001, 0},
      {"AS_0003100A", true, "AS", 3, 0x100A, 0},
      {"AT_00031001_01", true, "AT", 3, 0x1001, 1},
      {"AB_00031001_00000002", true, "AB", 3, 0x1001, 2},
      {"AB_00031001_zz", false, "AB", 3, 0x1001, 0},  // sub-number digits read only when asked for
      {"ATU_00000001", true, "ATU", 0, 1, 0},
      {"ACO_1001", true, "ACO", 0, 0x1001, 0},
      {"AO_100f", true, "AO", 0, 0x100F, 0},
      {"APR_1001", true, "APR", 0, 0x1001, 0},
      {"AVS_1002_0003", true, "AVS", 0, 0x1002, 3},
      {"AP_0x010002", true, "AP", 1, 2, 0},   // "0x" counts toward the width
      {"AP_ 0001002", true, "AP", 0, 0x1002, 0},  // so does skipped white space
      {"AP_00010002xyz", true, "AP", 1, 2, 0},  // text after the last field is not examined
  };
  for (const IdCase& c : cases) {
    SCOPED_TRACE(c.id);
    std::string prefix;
    std::uint64_t type = 0, number = 0, sub = 0;
    // A null sub-number pointer tells the parser to leave those digits unread, which is why
    // AB_00031001_zz passes with ask_sub false. The local sub then keeps its initial 0.
    ADMParseIdentifier(c.id, prefix, &type, &number, c.ask_sub ? &sub : nullptr);
    EXPECT_EQ(prefix, c.prefix);
    EXPECT_EQ(type, c.type);
    EXPECT_EQ(number, c.number);
    EXPECT_EQ(sub, c.sub);
  }
}

TEST(ADMIdentifier, MalformedTextsNameTheWholeIdentifier) {
  // A known prefix with a missing part, such as AT_00031001 without its second underscore, is
  // reported as an unsupported prefix; wrong digits or a wrong digit count give a malformed
  // identifier. A ninth digit is rejected in AP_000100020, although letters after the eighth are
  // accepted in the table above. The messages are compared exactly, including the double space
  // when no digit could be read.
  const std::pair<const char*, const char*> cases[] = {
      {"AB_00031001", "MalformedIDString: unsupported prefix in ID AB_00031001"},
      {"AT_00031001", "MalformedIDString: unsupported prefix in ID AT_00031001"},
      {"AP_0001002", "MalformedIDString: malformed identifier AP_0001002"},
      {"AP_000100020", "MalformedIDString: malformed identifier AP_000100020"},
      {"AP_zz", "MalformedIDString: malformed identifier  AP_zz"},
      {"AP_", "MalformedIDString: malformed identifier  AP_"},
      {"XY_0001", "MalformedIDString: unsupported prefix in ID XY_0001"},
      {"AP0001", "MalformedIDString: unsupported prefix in ID AP0001"},
      {"_0001", "MalformedIDString: unsupported prefix in ID _0001"},
      {"", "MalformedIDString: unsupported prefix in ID "},
      {"AT_00031001_1", "MalformedIDString: malformed identifier AT_00031001_1"},
      {"AVS_1002", "MalformedIDString: unsupported prefix in ID AVS_1002"},
      {"APR_101", "MalformedIDString: malformed identifier APR_101"},
  };
  for (const auto& [id, expected] : cases) {
    SCOPED_TRACE(id);
    std::string prefix;
    std::uint64_t type = 0, number = 0, sub = 0;
    // Every output is requested, so each field the kind has must be read and checked.
    EXPECT_EQ(adm_failure([&] { ADMParseIdentifier(id, prefix, &type, &number, &sub); }), expected);
  }
}

TEST(ADMIdentifier, MissingOutputsSkipTheirDigits) {
  std::string prefix;
  // No number asked for: the 4 or 8 digits of these kinds are not read at all.
  EXPECT_NO_THROW(ADMParseIdentifier("ATU_zz", prefix));
  // The prefix is reported even though the digits after it were skipped.
  EXPECT_EQ(prefix, "ATU");
  EXPECT_NO_THROW(ADMParseIdentifier("ACO_1", prefix));
  // The pack, channel and stream digits are always read.
  EXPECT_THROW(ADMParseIdentifier("AP_zz", prefix), ADMException);
}

TEST(ADMTypes, CodesAndNames) {
  EXPECT_EQ(ADMGetTypeFromTypeLabel("0003"), 3u);
  EXPECT_EQ(ADMGetTypeFromTypeLabel("0x1001"), 0x1001u);
  // A label with no readable digits gives 0, the same result as a missing label, so callers cannot
  // tell the two apart by the code alone.
  EXPECT_EQ(ADMGetTypeFromTypeLabel("zz"), 0u);
  EXPECT_EQ(ADMGetTypeFromTypeLabel(std::nullopt), 0u);
  EXPECT_EQ(ADMGetTypeFromTypeLabel("FFFFFFFFFF"), 0xFFFFFFFFu);  // saturates
  EXPECT_EQ(ADMGetTypeFromName("Objects"), 3u);
  // A name that is present but not recognised maps to 0xFFFF, while an empty or missing name maps
  // to 0. The required lookups depend on this difference: 0xFFFF is accepted as a type and 0 is
  // refused.
  EXPECT_EQ(ADMGetTypeFromName("objects"), 0xFFFFu);  // case-sensitive
  EXPECT_EQ(ADMGetTypeFromName(""), 0u);
  EXPECT_EQ(ADMGetTypeFromName(std::nullopt), 0u);

  // The values sit on both sides of each range edge: 0x0FFF and 0x10000 are unknown, while 0x1000
  // and 0xFFFF are custom. Custom names carry four uppercase hex digits, so 0xabcd becomes
  // Custom_ABCD.
  const std::pair<ADMType_t, const char*> names[] = {
      {1, "DirectSpeakers"}, {2, "Matrix"}, {3, "Objects"}, {4, "HOA"}, {5, "Binaural"},
      {0, "Unknown"}, {6, "Unknown"}, {0x0FFF, "Unknown"}, {0x10000, "Unknown"}, {-1, "Unknown"},
      {0x1000, "Custom_1000"}, {0xFFFF, "Custom_FFFF"}, {0xabcd, "Custom_ABCD"}};
  for (const auto& [code, name] : names) EXPECT_EQ(ADMGetNameForType(code), name) << code;

  EXPECT_EQ(ADMGetFormatFromFormatLabel("0001"), 1u);
  EXPECT_EQ(ADMGetFormatFromName("PCM"), 1u);
  EXPECT_EQ(ADMGetFormatFromName("pcm"), 0xFFFFu);
}

TEST(ADMTypes, RequiredLabelOrName) {
  // The label decides when it gives a nonzero code. A label of 0000 or an empty one falls through
  // to the definition name, so the second entry yields 3 from "Objects".
  const std::pair<AttributeMap, ADMType_t> accepted[] = {
      {{{"typeLabel", "0003"}, {"typeDefinition", "DirectSpeakers"}}, 3},  // the label wins
      {{{"typeLabel", "0000"}, {"typeDefinition", "Objects"}}, 3},
      {{{"typeLabel", ""}, {"typeDefinition", "HOA"}}, 4},
      {{{"typeDefinition", "Whatever"}}, 0xFFFF},  // a custom type
  };
  for (const auto& [attributes, type] : accepted) {
    EXPECT_EQ(ADMGetTypeFromRequiredTypeLabelOrName(attributes, "AP_1"), type);
  }
  // The second argument serves as the name of the node in the error text; it is not parsed for a
  // type, since the 0001 inside it does not rescue the lookup.
  EXPECT_EQ(adm_failure([] { ADMGetTypeFromRequiredTypeLabelOrName(AttributeMap{}, "AP_00011001"); }),
            "MalformedDefinition: unsupported type for node AP_00011001");
  // A label that reads as 0 with no name to fall back on is refused just like a missing one.
  EXPECT_EQ(adm_failure([] {
              ADMGetFormatFromRequiredFormatLabelOrName(AttributeMap{{"formatLabel", "0000"}}, "AS_00011001");
            }),
            "MalformedDefinition: unsupported format for node AS_00011001");
  // The node overload applies the same rule to the node's own attributes.
  ADMXMLNode node{"audioPackFormat", {{"typeDefinition", "Binaural"}}, {}, {}};
  EXPECT_EQ(ADMGetTypeFromRequiredTypeLabelOrName(node, "x"), 5);
}

TEST(ADMTime, TextToMicroseconds) {
  // Without an S part the fraction is a count of 10-microsecond units, so ".5" adds 50. With one,
  // it is a numerator over the number after S: "1S3" is a third of a second, cut to 333333. In the
  // last two rows, 2562047788 hours and 54 seconds make 9223372036854 seconds; adding 775807
  // microseconds and the sign gives -9223372036854775807, the value reserved for invalid times,
  // and one microsecond less is still a valid time.
  const std::pair<std::optional<std::string_view>, std::int64_t> cases[] = {
      {"00:00:01.50000", 1500000},
      {"00:00:01.5", 1000050},  // the fraction counts 10-microsecond units
      {"00:00:00.1S3", 333333},
      {"00:00:02.00000S0", 2000000},
      {"01:02:03.00001", 3723000010},
      {" 1 : 2 : 3 . 4", 3723000040},  // white space skipped before each read
      {"00:00:01.5s3", 1000050},        // "S" is compared exactly; the rest is ignored
      {"00:00:00.-5", -50},
      {"00:00:00.1234567890123S10000000000000", 123456},  // no overflow on the way
      {"", kADMTimeInvalid},
      {std::nullopt, kADMTimeInvalid},
      {"12:00", kADMTimeInvalid},
      {"00:00:01", kADMTimeInvalid},
      {"00:00:01.", kADMTimeInvalid},
      {"00:00:01.5S", kADMTimeInvalid},
      {"aa:00:01.5", kADMTimeInvalid},
      {"9999999999:00:00.0", kADMTimeInvalid},  // beyond 64 bits
      {"-2562047788:0:-54.-775807S1000000", kADMTimeInvalid},  // lands on the marker itself
      {"-2562047788:0:-54.-775806S1000000", kADMTimeInvalid + 1},
  };
  for (const auto& [text, expected] : cases) {
    SCOPED_TRACE(text ? std::string(*text) : "none");
    EXPECT_EQ(ADMTimestampStringToMicroSeconds(text), expected);
  }
}

TEST(ADMTime, MicrosecondsToText) {
  // Times are rounded to 10-microsecond units before they are split into fields, so a carry can
  // run through all of them: 3599999996 rounds to 360000000 units, exactly one hour. Hours may
  // grow past two digits, as 360000000000 microseconds is 100 hours.
  const std::pair<std::int64_t, const char*> cases[] = {
      {0, "00:00:00.00000"},
      {3723000005, "01:02:03.00001"},  // halves round up
      {3723000004, "01:02:03.00000"},
      {1999995, "00:00:02.00000"},  // the rounded fraction carries into the seconds
      {3599999996, "01:00:00.00000"},
      {1000050, "00:00:01.00005"},
      {-1500000, "-00:00:01.50000"},
      {-4, "00:00:00.00000"},  // no sign on a time that rounds to zero
      {360000000000, "100:00:00.00000"},
  };
  for (const auto& [us, text] : cases) EXPECT_EQ(ADMTimeMicrosecToTimestampString(us), text) << us;
  // Round trip of the plain form.
  EXPECT_EQ(ADMTimestampStringToMicroSeconds(ADMTimeMicrosecToTimestampString(754321230)), 754321230);
  // The smallest 64-bit value has no positive counterpart in 64 bits, so plain negation would
  // overflow. The test asks for some text without fixing its content.
  EXPECT_FALSE(ADMTimeMicrosecToTimestampString(std::numeric_limits<std::int64_t>::min()).empty());
}

TEST(ADMText, IntegerFloatAndBooleanRules) {
  using detail::bool_value;
  using detail::float_value;
  using detail::integer_value;
  // Leading white space and one sign are accepted, then digits up to the first other character. A
  // sign separated from its digits gives 0, and values out of range stop at the nearest 64-bit
  // limit.
  const std::pair<const char*, std::int64_t> integers[] = {
      {"42", 42}, {"  -7x", -7}, {"+5", 5}, {"x5", 0}, {"", 0}, {"- 5", 0}, {"\n12", 12},
      {"99999999999999999999", std::numeric_limits<std::int64_t>::max()},
      {"-99999999999999999999", std::numeric_limits<std::int64_t>::min()}};
  for (const auto& [text, value] : integers) EXPECT_EQ(integer_value(text), value) << text;

  // The longest numeric start counts: "1e" has no exponent digits and reads as 1, and "2.5dB" as
  // 2.5. The words "inf" and "nan" are not numbers here and give 0.
  const std::pair<const char*, float> floats[] = {
      {"-3", -3.0f}, {" 0.5", 0.5f}, {"1e2", 100.0f}, {".25", 0.25f}, {"5.", 5.0f}, {"1e", 1.0f},
      {"2.5dB", 2.5f}, {"", 0.0f}, {"abc", 0.0f}, {"inf", 0.0f}, {"nan", 0.0f}, {"+.5e-1", 0.05f},
      {"1e-60", 0.0f}, {"0.00000000000000000000000000000000000000000000000000001", 0.0f}};
  for (const auto& [text, value] : floats) EXPECT_EQ(float_value(text), value) << text;
  // Magnitudes beyond the float range become infinity with the sign kept. The second input is
  // about -1.2e48, which a double could still hold, so the limit is that of float.
  EXPECT_EQ(float_value("1e60"), std::numeric_limits<float>::infinity());
  EXPECT_EQ(float_value("-123456789e40"), -std::numeric_limits<float>::infinity());

  // Numeric texts are true when their value is nonzero, so " 007" and "-1" are true and "000" is
  // false. Text that is neither a number nor a known word is false.
  const std::pair<const char*, bool> booleans[] = {
      {"1", true}, {"0", false}, {"true", true}, {"Yes", true}, {"no", false}, {"false", false},
      {" 007", true}, {"-1", true}, {"000", false}, {"", false}, {"2", true}, {"x", false}};
  for (const auto& [text, value] : booleans) EXPECT_EQ(bool_value(text), value) << text;
}

TEST(ADMTree, AttributesLabelsAndSubElements) {
  // The children cover a repeated language, a label without a language, an element that occurs
  // once with empty text, and one that occurs twice.
  const ADMXMLNode node{
      "audioProgramme",
      {{"audioProgrammeID", "APR_1001"}, {"empty", ""}},
      {{"audioProgrammeLabel", {{"language", "en"}}, {}, "First"},
       {"audioProgrammeLabel", {{"language", "en"}}, {}, "Second"},
       {"audioProgrammeLabel", {}, {}, "No language"},
       {"audioProgrammeLabel", {{"language", "fr"}}, {}, "Premier"},
       {"once", {}, {}, ""},
       {"twice", {}, {}, "a"},
       {"twice", {}, {}, "b"}},
      ""};
  EXPECT_EQ(ADMGetAttribute(node, "audioProgrammeID", std::nullopt), "APR_1001");
  // An attribute that is present but empty is treated as absent, so the fallback is returned. The
  // required lookup below throws for the same reason.
  EXPECT_EQ(ADMGetAttribute(node, "empty", "fallback"), "fallback");
  EXPECT_EQ(ADMGetAttribute(node, "absent", std::nullopt), std::nullopt);
  EXPECT_EQ(ADMGetRequiredAttribute(node, "audioProgrammeID"), "APR_1001");
  EXPECT_EQ(adm_failure([&] { ADMGetRequiredAttribute(node, "empty"); }),
            "MalformedDefinition: Required attribute 'empty' not found");

  const auto labels = ADMGetLabelsDictionary(node, "audioProgrammeLabel");
  // The later of two labels in the same language replaces the earlier one, and a label without a
  // language is left out.
  EXPECT_EQ(labels, (std::map<std::string, std::string>{{"en", "Second"}, {"fr", "Premier"}}));

  std::size_t count = 0;
  EXPECT_EQ(ADMGetSubElementValue(node, "twice", &count), "a");
  EXPECT_EQ(count, 2u);
  // The count is written even when nothing matches; otherwise the 2 from the previous call would
  // remain.
  EXPECT_EQ(ADMGetSubElementValue(node, "absent", &count), std::nullopt);
  EXPECT_EQ(count, 0u);

  EXPECT_EQ(ADMGetUniqueSubElementValue(node, "once", "fallback"), "");  // an empty text stays empty
  EXPECT_EQ(ADMGetUniqueSubElementValue(node, "absent", "fallback"), "fallback");
  // The fallback covers absence, not repetition: a duplicate throws even where a default could be
  // given.
  EXPECT_EQ(adm_failure([&] { ADMGetUniqueSubElementValue(node, "twice", std::nullopt); }),
            "MalformedDefinition: Subelement 'twice' defined multiple times, but must be unique");
  // Unlike a required attribute, a required subelement may be empty; it has to exist exactly once.
  EXPECT_EQ(ADMGetRequiredUniqueSubElementValue(node, "once"), "");
  EXPECT_EQ(adm_failure([&] { ADMGetRequiredUniqueSubElementValue(node, "absent"); }),
            "MalformedDefinition: Required subelement 'absent' missing");
  EXPECT_EQ(adm_failure([&] { ADMGetRequiredUniqueSubElementValue(node, "twice"); }),
            "MalformedDefinition: Subelement 'twice' defined multiple times, but must be unique");
}

TEST(ADMException, CarriesItsPartsAndIsAProjectError) {
  try {
    ADMGetTypeFromRequiredTypeLabelOrName(AttributeMap{}, "AP_1");
    FAIL() << "no exception";
  } catch (const tb::ValueError& e) {
    // Thrown inside the framework, caught here by the project's base.
    EXPECT_STREQ(e.what(), "MalformedDefinition: unsupported type for node AP_1");
    // Catching by reference keeps the thrown object whole, so the cast can recover the derived
    // type with its separate name and user info.
    const auto* adm = dynamic_cast<const ADMException*>(&e);
    // This must stop the test on failure, because the next lines dereference the pointer.
    ASSERT_NE(adm, nullptr);
    EXPECT_EQ(adm->name(), kADMExceptionMalformedDefinition);
    EXPECT_TRUE(adm->userInfo().empty());
  }
}

}  // namespace
}  // namespace kit::adm
