// The document reader over committed fixtures: resolution, the failures of
// every element kind, malformed XML and the parser's safety.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "kit/file_services/adm/adm.h"
#include "kit/platform/log.h"
#include "tb/files.h"

namespace kit::adm {
namespace {

// The folder comes from the CW_ADM_TESTDATA macro, which the build must define.
std::string fixture(const std::string& name) {
  return tb::files::read_file(std::string(CW_ADM_TESTDATA) + "/" + name);
}

// Temporaries can be passed, since the document copies the bytes. EXPECT is used because gtest's
// ASSERT macros cannot be used in a function that returns a value.
std::unique_ptr<ADMDocument> document_of(const std::string& text) {
  auto document = ADMDocument::initWithADMData(text.data(), text.size());
  EXPECT_NE(document, nullptr);
  return document;
}

// Folds each outcome into one string, so the table of failures needs a single comparison:
// "parsed", "parse returned false" or "Name: reason". An exception of another type passes through
// and fails the test.
std::string parse_failure(ADMDocument& document) {
  try {
    return document.parse() ? "parsed" : "parse returned false";
  } catch (const ADMException& e) {
    return e.name() + ": " + e.reason();
  }
}

// Lists the identifiers in reference order. A reference that reads as null becomes "(none)", which
// lets a test assert on expired references too.
template <class T>
std::vector<std::string> ids(const ADMRefList<T>& refs, const std::string& (T::*id)() const) {
  std::vector<std::string> out;
  for (const auto& ref : refs) out.push_back(ref ? ((*ref).*id)() : "(none)");
  return out;
}

// Walks one complete document from programme down to track UID, checking first the size of each
// map, then the attributes and references of each kind.
TEST(ADMDocument, ResolvesEveryReferenceInDocumentOrder) {
  auto document = document_of(fixture("full.xml"));
  ASSERT_TRUE(document->parse());
  EXPECT_FALSE(document->parseError());
  EXPECT_EQ(document->audioProgrammes().size(), 1u);
  EXPECT_EQ(document->audioContents().size(), 2u);
  EXPECT_EQ(document->audioObjects().size(), 2u);
  EXPECT_EQ(document->audioPackFormats().size(), 1u);
  EXPECT_EQ(document->audioChannelFormats().size(), 1u);
  EXPECT_EQ(document->audioStreamFormats().size(), 1u);
  EXPECT_EQ(document->audioTrackFormats().size(), 1u);
  EXPECT_EQ(document->audioTrackUIDs().size(), 2u);

  // at() throws on a missing key, which gtest reports as a failure, so no separate check for
  // presence is needed.
  const auto& programme = *document->audioProgrammes().at("APR_1001");
  EXPECT_EQ(programme.audioProgrammeLanguage(), "en");
  EXPECT_EQ(programme.end(), 10000000);
  EXPECT_EQ(programme.audioProgrammeLabels().at("en"), "Main mix");
  // ACO_1002 comes before ACO_1001, so a list sorted by identifier, as the maps might suggest,
  // would fail here.
  EXPECT_EQ(ids(programme.audioContents(), &ADMAudioContent::audioContentID),
            (std::vector<std::string>{"ACO_1002", "ACO_1001"}));

  const auto& dialogue = *document->audioContents().at("ACO_1001");
  EXPECT_EQ(dialogue.dialogueMode(), 1);
  EXPECT_EQ(dialogue.dialogueContentKind(), 3);
  EXPECT_EQ(ids(dialogue.audioObjects(), &ADMAudioObject::audioObjectID), (std::vector<std::string>{"AO_1001"}));

  const auto& band = *document->audioObjects().at("AO_1002");
  EXPECT_EQ(ids(band.audioPackFormats(), &ADMAudioPackFormat::audioPackFormatID),
            (std::vector<std::string>{"AP_00031001"}));
  // Objects may refer to other objects, and these are resolved through the same map the object
  // itself is stored in.
  EXPECT_EQ(ids(band.audioObjects(), &ADMAudioObject::audioObjectID), (std::vector<std::string>{"AO_1001"}));
  EXPECT_EQ(ids(band.audioTrackUIDs(), &ADMAudioTrackUID::audioTrackUIDID),
            (std::vector<std::string>{"ATU_00000002", "ATU_00000001"}));
  EXPECT_EQ(document->audioObjects().at("AO_1001")->gainUnit(), 1);

  const auto& pack = *document->audioPackFormats().at("AP_00031001");
  EXPECT_EQ(pack.type(), 3);
  EXPECT_EQ(ids(pack.audioChannelFormats(), &ADMAudioChannelFormat::audioChannelFormatID),
            (std::vector<std::string>{"AC_00031001"}));

  // Blocks in document order, whatever their counters say.
  const auto& blocks = document->audioChannelFormats().at("AC_00031001")->audioBlockFormat();
  // ASSERT, because the next lines index the vector.
  ASSERT_EQ(blocks.size(), 2u);
  EXPECT_EQ(blocks[0]->audioBlockFormatID(), "AB_00031001_00000002");
  EXPECT_EQ(blocks[1]->audioBlockFormatID(), "AB_00031001_00000001");
  auto polar = std::dynamic_pointer_cast<ADMAudioBlockFormat_Object>(blocks[0]);
  auto cartesian = std::dynamic_pointer_cast<ADMAudioBlockFormat_Object>(blocks[1]);
  ASSERT_TRUE(polar && cartesian);
  // Exact float comparison works for the values in this test: -30, 1 and 0.5 have exact binary
  // forms.
  EXPECT_EQ(polar->position().polar.azimuth, -30.0f);
  EXPECT_TRUE(cartesian->position().isCartesian);
  EXPECT_EQ(cartesian->position().cartesian.y, 1.0f);
  EXPECT_EQ(cartesian->rtime(), 5000000);
  EXPECT_EQ(cartesian->gain(), 0.5f);

  const auto& stream = *document->audioStreamFormats().at("AS_00031001");
  // Compares addresses, not identifiers: the reference must lead to the very instance in the map,
  // not to an equal copy.
  EXPECT_EQ(stream.audioChannelFormat().get(), document->audioChannelFormats().at("AC_00031001").get());
  EXPECT_EQ(stream.audioPackFormat(), nullptr);  // no reference, no error
  EXPECT_EQ(ids(stream.audioTrackFormats(), &ADMAudioTrackFormat::audioTrackFormatID),
            (std::vector<std::string>{"AT_00031001_01"}));
  // The stream format and the track format refer to each other, and both directions must resolve.
  // Neither may own the other, or the pair would never be released.
  EXPECT_EQ(document->audioTrackFormats().at("AT_00031001_01")->audioStreamFormat().get(), &stream);

  const auto& uid1 = *document->audioTrackUIDs().at("ATU_00000001");
  // The two track UIDs take different routes: the first names a track format and no channel
  // format, the second names the channel format directly.
  EXPECT_EQ(uid1.audioTrackFormat().get(), document->audioTrackFormats().at("AT_00031001_01").get());
  EXPECT_EQ(uid1.audioChannelFormat(), nullptr);
  EXPECT_EQ(uid1.audioPackFormat().get(), &pack);
  const auto& uid2 = *document->audioTrackUIDs().at("ATU_00000002");
  EXPECT_EQ(uid2.audioChannelFormat().get(), document->audioChannelFormats().at("AC_00031001").get());
  // The description goes on with a memory address that differs from run to run, so only the text
  // up to "0x" is compared.
  EXPECT_NE(uid2.description().find("audioChannelFormat: <ADMAudioChannelFormat: 0x"), std::string::npos);

  // References never own: once the document is gone they read as none.
  const std::shared_ptr<ADMAudioObject> kept = document->audioObjects().at("AO_1002");
  // Only `kept` is used after this point; the other references taken above, such as `pack` and
  // `stream`, now dangle. The object survives through the shared pointer, while its pack format
  // was released with the document. The identifier strings belong to the object and remain.
  document.reset();
  EXPECT_EQ(ids(kept->audioPackFormats(), &ADMAudioPackFormat::audioPackFormatID),
            (std::vector<std::string>{"(none)"}));
  EXPECT_EQ(kept->audioObjectIDRefs(), (std::vector<std::string>{"AO_1001"}));
}

TEST(ADMDocument, FailuresEndTheParseWithTheirNameAndReason) {
  // Pairs each fixture with the full "Name: reason" text, so a change to a message must be made
  // here as well. The line-break case shows that an identifier is looked up untrimmed, with its
  // surrounding white space.
  const std::pair<const char*, const char*> cases[] = {
      {"fail-matrix-block.xml", "UnsupportedDefinition: type '2' not supported for audioBlockFormat"},
      {"fail-objects-block-coordinates.xml",
       "MalformedDefinition: audioBlockFormat 'AB_00031001_00000001' is missing azimuth and/or elevation polar "
       "coordinate"},
      {"fail-position-without-coordinate.xml",
       "MalformedDefinition: cartesian audioBlockFormat position is missing coordinate attribute"},
      {"fail-dangling-object.xml", "MissingDefinition: 'AO_1002' referenced, but not defined"},
      {"fail-dangling-track-uid.xml", "MissingDefinition: 'ATU_00000000' referenced, but not defined"},
      {"fail-identifier-line-break.xml", "MissingDefinition: '\n      AO_1001\n    ' referenced, but not defined"},
      {"fail-two-stream-refs.xml", "MalformedDefinition: only one audioStreamFormatIDRef expected"},
      {"fail-wrong-field-reference.xml", "MissingDefinition: 'AP_00011001' referenced, but not defined"},
      {"fail-programme-prefix.xml", "WrongIDPrefix: prefix 'ACO' is not a valid prefix for audioProgramme"},
      {"fail-pack-without-type.xml", "MalformedDefinition: unsupported type for node AP_00011001"},
      {"fail-stream-not-pcm.xml", "UnsupportedDefinition: unsupported data format FFFF found in AS_00011001"},
      {"fail-object-without-name.xml", "MalformedDefinition: Required attribute 'audioObjectName' not found"},
      {"fail-block-outside-channel.xml",
       "MalformedDefinition: audioBlockFormat 'AB_00011001_00000001' is not inside an audioChannelFormat"},
      {"fail-block-at-top.xml",
       "MalformedDefinition: audioBlockFormat 'AB_00011001_00000001' is not inside an audioChannelFormat"},
  };
  for (const auto& [file, expected] : cases) {
    // EXPECT lets the loop go on after a mismatch, so the trace is what tells which fixture
    // failed.
    SCOPED_TRACE(file);
    auto document = document_of(fixture(file));
    // Compares contents, not pointers, because the left side is a std::string.
    EXPECT_EQ(parse_failure(*document), expected);
  }

  // The Objects block fails at its end tag: nothing after it was read.
  auto early = document_of(fixture("fail-objects-block-coordinates.xml"));
  // This failure comes from block validation in the middle of the read, in contrast to the
  // dangling reference below.
  EXPECT_THROW(early->parse(), ADMException);
  EXPECT_TRUE(early->audioContents().empty());

  // Elements stored before a failure stay.
  auto dangling = document_of(fixture("fail-dangling-object.xml"));
  EXPECT_THROW(dangling->parse(), ADMException);
  EXPECT_EQ(dangling->audioContents().size(), 1u);
}

// Both elements carry AO_1001. The size of 1 shows that they share a key, and the name shows that
// the second one replaced the first.
TEST(ADMDocument, DuplicateIdentifierKeepsTheLastElement) {
  auto document = document_of(fixture("duplicate-identifier.xml"));
  ASSERT_TRUE(document->parse());
  ASSERT_EQ(document->audioObjects().size(), 1u);
  EXPECT_EQ(document->audioObjects().at("AO_1001")->audioObjectName(), "Second");
}

TEST(ADMDocument, MalformedXmlReturnsFalseAndKeepsEarlierElements) {
  auto document = document_of(fixture("malformed.xml"));
  EXPECT_FALSE(document->parse());
  // ASSERT, since the lines below dereference the optional.
  ASSERT_TRUE(document->parseError());
  EXPECT_EQ(document->parseError()->message, "mismatched tag");
  EXPECT_EQ(document->parseError()->line, 6u);
  EXPECT_EQ(document->audioObjects().size(), 1u);  // the closed one; the open one is not stored
  EXPECT_EQ(document->audioObjects().count("AO_1001"), 1u);

  // Four ways to be malformed: no content at all, an element left open, text without an element,
  // and an end tag with another name. Each must give false together with an error, not an
  // exception.
  for (const char* text : {"", "<adm>", "not xml", "<adm></ad>"}) {
    auto d = document_of(text);
    EXPECT_FALSE(d->parse()) << text;
    EXPECT_TRUE(d->parseError()) << text;
  }
}

TEST(ADMDocument, ElementNamesAreComparedAsWritten) {
  // No recognised element: true with empty maps. Namespace prefixes are part of the name.
  for (const std::string& text : {fixture("prefixed-names.xml"), std::string("<root><other a=\"1\">t</other></root>")}) {
    auto document = document_of(text);
    EXPECT_TRUE(document->parse());
    EXPECT_TRUE(document->audioObjects().empty());
    EXPECT_TRUE(document->audioProgrammes().empty());
  }
}

TEST(ADMDocument, UnrecognisedChildrenReachTheInnermostElement) {
  // Nested unknown elements all become sub-elements of the recognised element,
  // the inner one first; text is joined, never trimmed; CDATA and comments are skipped.
  const std::string text =
      "<adm><audioObject audioObjectID=\"AO_1001\" audioObjectName=\"x\">"
      "<wrapper><audioObjectLabel language=\"en\"> A &amp; B<!-- c --><![CDATA[skipped]]> C </audioObjectLabel>"
      "</wrapper>"
      "<mute>1</mute>"
      "</audioObject></adm>";
  auto document = document_of(text);
  ASSERT_TRUE(document->parse());
  const auto& object = *document->audioObjects().at("AO_1001");
  // The text reaches the handler in pieces: " A & B", with the entity decoded, and " C " after the
  // skipped parts. Joined, they give exactly this string, outer spaces included.
  EXPECT_EQ(object.audioObjectLabels().at("en"), " A & B C ");
  // `mute` reuses the slot that `wrapper` had, so this also shows that the depth returned to zero
  // and that the slot was cleared before its reuse.
  EXPECT_TRUE(object.mute());
}

TEST(ADMDocument, FindElementRef) {
  auto document = document_of(fixture("full.xml"));
  ASSERT_TRUE(document->parse());
  // The missing identifier decides: a valid prefix does not turn it into an error.
  EXPECT_EQ(document->findADMElementRef(std::nullopt, "AO"), nullptr);
  // Without a prefix, "AO" is taken from the identifier itself; the next check passes it
  // explicitly.
  EXPECT_EQ(document->findADMElementRef("AO_1001", std::nullopt).get(), document->audioObjects().at("AO_1001").get());
  EXPECT_EQ(document->findADMElementRef("AC_00031001", "AC").get(),
            document->audioChannelFormats().at("AC_00031001").get());
  // One case for each way to fail: an empty prefix, a prefix that selects the wrong map, a
  // well-formed identifier of a kind that has no map, and an identifier that cannot be parsed. The
  // last fails before any lookup, hence the different error name.
  const std::pair<std::function<void()>, const char*> failures[] = {
      {[&] { document->findADMElementRef("AO_1001", ""); }, "ParameterError: prefix missing"},
      {[&] { document->findADMElementRef("AO_1001", "ACO"); }, "MissingDefinition: 'AO_1001' referenced, but not defined"},
      {[&] { document->findADMElementRef("AB_00031001_00000001", std::nullopt); },
       "MissingDefinition: 'AB_00031001_00000001' referenced, but not defined"},
      {[&] { document->findADMElementRef("AP_zz", std::nullopt); }, "MalformedIDString: malformed identifier  AP_zz"},
  };
  for (const auto& [call, expected] : failures) {
    try {
      call();
      // Reached only when the call returned normally; without it a missing exception would go
      // unnoticed.
      ADD_FAILURE() << "no exception for " << expected;
    } catch (const ADMException& e) {
      EXPECT_EQ(e.name() + ": " + e.reason(), expected);
    }
  }
}

TEST(ADMDocument, NullDataIsLoggedAndGivesNoDocument) {
  std::vector<std::string> lines;
  // The sink is global and captures `lines` by reference, so it has to be replaced before this
  // test returns.
  kit::log::set_sink([&](std::string_view line) { lines.emplace_back(line); });
  EXPECT_EQ(ADMDocument::initWithADMData(nullptr, 10), nullptr);
  // Done before the assertions, because a failing ASSERT leaves the function at once and would
  // keep a sink that refers to a dead vector.
  kit::log::set_sink({});
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("ImportADM: nil data pointer passed to ADMDocument"), std::string::npos);
}

TEST(ADMDocument, ReadsFromAStreamInPieces) {
  // Larger than one read, so texts and tags straddle the parser's chunks.
  std::string text = "<adm><audioChannelFormat audioChannelFormatID=\"AC_00031001\" audioChannelFormatName=\"c\" "
                     "typeLabel=\"0003\">";
  // The counter in the identifier is hexadecimal: i = 10 gives 0000000A and i = 2000 gives
  // 000007D0. Each identifier takes 20 characters and a terminator, so 32 bytes are enough.
  for (int i = 1; i <= 2000; ++i) {
    char id[32];
    std::snprintf(id, sizeof id, "AB_00031001_%08X", i);
    text += std::string("<audioBlockFormat audioBlockFormatID=\"") + id +
            "\"><position coordinate=\"azimuth\">" + std::to_string(i) +
            ".25</position><position coordinate=\"elevation\">0</position></audioBlockFormat>\n";
  }
  text += "</audioChannelFormat></adm>";
  // Guards the premise of the test: a shorter text might fit into one read and no longer prove
  // anything about chunk borders.
  ASSERT_GT(text.size(), 64u * 1024u);
  ADMDocument document(std::make_unique<std::istringstream>(text));
  ASSERT_TRUE(document.parse());
  const auto& blocks = document.audioChannelFormats().at("AC_00031001")->audioBlockFormat();
  ASSERT_EQ(blocks.size(), 2000u);
  for (std::size_t i = 0; i < blocks.size(); ++i) {
    // Read back from the hexadecimal counter, so a digit lost at a chunk border or a block out of
    // order shows up here.
    ASSERT_EQ(blocks[i]->blockIndex(), i + 1);
    // Exact comparison is possible: quarters up to 2000.25 have an exact float form. A number
    // split between two chunks and not joined again would give another value.
    ASSERT_EQ(std::static_pointer_cast<ADMAudioBlockFormat_Object>(blocks[i])->position().polar.azimuth,
              static_cast<float>(i + 1) + 0.25f);
  }
}

// The peak of resident memory for the whole process, in KiB on Linux. It never falls, so a
// difference shows only growth beyond the earlier peak.
long max_rss_kib() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

TEST(ADMDocument, EntitiesNeitherReadFilesNorGrowWithoutBound) {
  // The external entity and the external DTD are never loaded (the fixture
  // folder holds the named file).
  for (const char* file : {"external-entity.xml", "external-dtd.xml"}) {
    SCOPED_TRACE(file);
    // Proves that the file is there and readable. Without this check the test would also pass when
    // the entity was loaded but its target was missing.
    std::ifstream probe(std::string(CW_ADM_TESTDATA) + "/secret.txt");
    ASSERT_TRUE(probe.good());
    auto document = document_of(fixture(file));
    // An external reference is passed over and is no parse error: the document still reads to its
    // end.
    ASSERT_TRUE(document->parse());
    const auto& object = *document->audioObjects().at("AO_1001");
    // Checks whatever labels exist; an object without labels passes as well, since nothing was
    // read in.
    for (const auto& [language, label] : object.audioObjectLabels()) {
      EXPECT_EQ(label.find("SECRET"), std::string::npos);
    }
  }

  // Nine levels of tenfold expansion (10 GB of text): the parser's
  // amplification limit stops it early.
  const long before = max_rss_kib();
  const auto start = std::chrono::steady_clock::now();
  auto document = document_of(fixture("nested-entities.xml"));
  // The limit surfaces as an ordinary XML error, through the false result and parseError(), and
  // not as an exception.
  EXPECT_FALSE(document->parse());
  ASSERT_TRUE(document->parseError());
  // Looks for one word only, so the parser may phrase the rest differently; the full message is
  // printed on a mismatch.
  EXPECT_NE(document->parseError()->message.find("amplification"), std::string::npos)
      << document->parseError()->message;
  // A generous bound that tells an early stop from a full expansion without depending on the speed
  // of the machine.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  EXPECT_LT(max_rss_kib() - before, 256 * 1024);  // well under 256 MiB more
}

}  // namespace
}  // namespace kit::adm
