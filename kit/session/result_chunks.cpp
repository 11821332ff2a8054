// Stored results: a CWMetroResult read from bytes, JSON files and audio-file
// chunks ("ResU" for the file's own result or a container of several,
// "TruS" for a reference result), written back into them, and its autosave
// and coder forms. The bytes come from files anybody may have written: every
// reader answers null for what it cannot use and never throws.
#include <chrono>
#include <cmath>
#include <sstream>

#include <nlohmann/json.hpp>

#include "kit/analysis/framework/data_sources.h"
#include "kit/core/compression.h"
#include "kit/core/keyed_archive.h"
#include "kit/file_access/chunk_data.h"
#include "kit/file_access/url.h"
#include "kit/file_services/projects/ara_archive.h"
#include "kit/platform/json_convert.h"
#include "kit/platform/log.h"
#include "kit/result_model/result_container.h"
#include "kit/result_model/result_json_keys.h"
#include "kit/result_model/result_json_reader.h"
#include "kit/session/result_object.h"
#include "tb/files.h"

namespace {

const kit::log::Logger& Log() {
  // The function-local static is built on the first call and then shared by all callers in this
  // namespace; C++ guarantees that its initialisation runs once even when threads race.
  static const kit::log::Logger logger("CWMusicAnalysis", "CWMetroResult");
  return logger;
}

constexpr char kBase64Alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

std::string Base64(const std::vector<std::uint8_t>& bytes) {
  std::string out;
  // Each started group of three bytes gives four characters, so the reserve is exact: 4 bytes give
  // (4 + 2) / 3 * 4 = 8.
  out.reserve((bytes.size() + 2) / 3 * 4);
  for (std::size_t i = 0; i < bytes.size(); i += 3) {
    const std::uint32_t b0 = bytes[i];
    // Bytes past the end count as zero for the shifts, while the padding below is chosen by index,
    // not by value. A lone 0x4D gives sextets 19 and 16 and then two pads, "TQ=="; a real zero
    // byte still encodes as letters.
    const std::uint32_t b1 = i + 1 < bytes.size() ? bytes[i + 1] : 0;
    const std::uint32_t b2 = i + 2 < bytes.size() ? bytes[i + 2] : 0;
    const std::uint32_t triple = b0 << 16 | b1 << 8 | b2;
    out += kBase64Alphabet[triple >> 18 & 63];
    out += kBase64Alphabet[triple >> 12 & 63];
    out += i + 1 < bytes.size() ? kBase64Alphabet[triple >> 6 & 63] : '=';
    out += i + 2 < bytes.size() ? kBase64Alphabet[triple & 63] : '=';
  }
  return out;
}

// The bytes up to and including the last non-zero byte.
std::string_view WithoutTrailingZeros(const kit::Data& data) {
  // Counts down from the end, testing the size first so that empty or all-zero data stops at 0.
  // The bytes '{', '}', 0, 0 give a view of length 2. The view borrows the data's storage and must
  // not outlive it.
  std::size_t size = data.bytes.size();
  while (size > 0 && data.bytes[size - 1] == 0) --size;
  return {reinterpret_cast<const char*>(data.bytes.data()), size};
}

// The bytes parsed as JSON without decompression; none for empty data or
// anything that is not JSON.
std::optional<nlohmann::json> ParsePlain(const kit::Data& data) {
  const std::string_view text = WithoutTrailingZeros(data);
  if (text.empty()) return std::nullopt;
  return ParseResultJson(text);
}

// The metadata dictionary under "MetaData": Base64 of a keyed archive.
std::shared_ptr<kit::Dict> DecodeMetaData(const nlohmann::json& document) {
  const auto text = kit::json::ToText(kit::json::Member(document, metroJSONKey_MetaData));
  if (!text || text->empty()) return nullptr;
  // Characters outside the Base64 alphabet are skipped, so text broken into lines still decodes.
  const std::optional<kit::Data> archive = kit::projects::decode_base64_skipping_unknown(*text);
  if (!archive || archive->bytes.empty()) return nullptr;
  // The class list bounds what the archive may hold: a dictionary with a set inside is refused,
  // and the result is then read without metadata instead of being rejected.
  const std::optional<kit::Value> root = CWNSKeyedUnarchiver::unarchivedObjectOfClasses_cw(
      kCWArchiveDictionary | kCWArchiveString | kCWArchiveNumber | kCWArchiveDate, *archive);
  if (!root || root->as_dict() == nullptr) return nullptr;
  // The dictionary is copied because the root that owns it ends with this function.
  return std::make_shared<kit::Dict>(*root->as_dict());
}

double NowInWholeSeconds() {
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  // The cast drops the fraction, so 1700000000.9 becomes 1700000000.
  return static_cast<double>(std::chrono::duration_cast<std::chrono::seconds>(now).count());
}

kit::Data BytesOf(const std::string& text) { return kit::Data{{text.begin(), text.end()}}; }

// The storage's sidecar extension for each identifier.
const char* ExtensionOf(std::uint32_t id) {
  // Reading, writing and removing all take the extension from here; they must agree, or a sidecar
  // written under one name would not be found under another.
  if (id == kCWResultChunkID) return "mre";
  if (id == kCWTruthChunkID) return "mtr";
  return "ooo";
}

CFileRef RefFor(const std::filesystem::path& path) {
  CFileRef ref;
  FileRefForURL(ref, kit::Url::from_path(path.string(), false));
  return ref;
}

// Stored payloads stay as they are.
void LeaveBytesAlone(void*, long, unsigned char) {}

// A plain result object for one entry of a container.
std::shared_ptr<CWMetroResult> Wrap(const CMetroResult* result) {
  return result != nullptr ? CWMetroResult::resultWithCMetroResult(*result) : nullptr;
}

bool WithinRange(const CMetroResult& r, double from, double to) {
  // Both ends must lie less than 0.1 from the request, each on its own. For offset 10 and duration
  // 5, the range 10.09 to 14.91 matches, while 10 to 15.11 misses by 0.11 at the end. A NaN
  // compares false and so never matches.
  return std::fabs(r.offset - from) < 0.1 && std::fabs(r.offset + r.duration - to) < 0.1;
}

}  // namespace

std::optional<kit::Data> ReadGenericDataChunkFromAudioFile(const std::filesystem::path& path, std::uint32_t id) {
  if (path.empty()) return std::nullopt;
  CChunkData record;
  record.id = id;
  const OSStatus status = CFileUtilReadData(RefFor(path), record, ExtensionOf(id), LeaveBytesAlone);
  std::optional<kit::Data> out;
  // An empty chunk counts as no chunk, so callers cannot tell the two apart.
  if (status == kCWNoErr && record.size >= 1 && record.data != nullptr) {
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(record.data);
    // The bytes are copied out here because the record's buffer is released below, on success and
    // failure alike.
    out = kit::Data{{bytes, bytes + record.size}};
  }
  record.ReleaseData();
  return out;
}

int WriteGenericDataChunkToAudioFile(const std::filesystem::path& path, std::uint32_t id, const kit::Data& data,
                                     bool replace) {
  if (path.empty()) return kCWParamErr;
  const CFileRef ref = RefFor(path);
  CChunkData record;
  record.id = id;
  record.size = static_cast<std::int64_t>(data.bytes.size());
  // The record holds this buffer until ReleaseData. The extra byte is not counted in the size; it
  // gives even an empty payload a real allocation.
  record.data = new char[data.bytes.size() + 1];
  std::copy(data.bytes.begin(), data.bytes.end(), record.data);
  // The status of the removal is not kept: what the caller gets is the status of the add alone.
  if (replace) CFileUtilRemoveData(ref, record, ExtensionOf(id));
  const int status = CFileUtilAddData(ref, record, ExtensionOf(id), 0, LeaveBytesAlone);
  record.ReleaseData();
  return status;
}

int DeleteGenericDataChunkFromAudioFile(const std::filesystem::path& path, std::uint32_t id) {
  if (path.empty()) return kCWParamErr;
  CChunkData record;
  // Removal needs only the identifier, so the record carries no payload.
  record.id = id;
  return CFileUtilRemoveData(RefFor(path), record, ExtensionOf(id));
}

std::string CWMetroResult::serialize() const {
  std::string metaData;
  if (metaData_ && !metaData_->empty()) {
    std::string error;
    const std::optional<kit::Data> archive =
        CWNSKeyedArchiver::archivedDataWithRootObject_cw(kit::Value(*metaData_), true, &error);
    if (archive) {
      // The Base64 alphabet has no character that JSON must escape, so plain quotes make a valid
      // string literal. Without metadata, or when archiving fails, the text stays empty and the
      // rest of the result is still written.
      metaData = '"' + Base64(archive->bytes) + '"';
    } else {
      Log().infof("the metadata is left out: %s", error.c_str());
    }
  }
  std::ostringstream os;
  // The precision has to be set before the append, since the numbers are formatted by this stream.
  os.precision(CMetroResult::SerializationPrecision);
  result_.AppendJsonString(os, metaData, false);
  return std::move(os).str();
}

std::shared_ptr<CWMetroResult> CWMetroResult::initWithData(const kit::Data& data) {
  std::optional<nlohmann::json> document;
  // Decompression is tried first, and its failure is what marks the bytes as possibly plain JSON.
  // A truncated compressed payload fails both ways and ends as null.
  if (const std::optional<kit::Data> unpacked = decompressedData(data)) {
    document = ParseResultJson(std::string_view(reinterpret_cast<const char*>(unpacked->bytes.data()),
                                                unpacked->bytes.size()));
  } else {
    document = ParsePlain(data);
  }
  if (!document) return nullptr;
  const CMetroResult single = CreateMetroResultWithJSONDictionary(*document);
  // A positive duration marks the document as a result in its own right; otherwise it is tried as
  // a container. Metadata is decoded only on this branch.
  if (single.duration > 0) {
    auto out = std::make_shared<CWMetroResult>(single);
    out->metaData_ = DecodeMetaData(*document);
    return out;
  }
  const CMetroResultContainer container = CreateMetroResultContainerWithJSONDictionary(*document);
  // Only a container of exactly one entry has an unambiguous answer. With two or more the reader
  // gives null, and the lookups by range or identifier must be used.
  return container.results.size() == 1 ? Wrap(&container.results.front()) : nullptr;
}

void CWMetroResult::createKadroAutosaveData() {
  const std::optional<kit::Data> packed = compressedData(BytesOf(serialize()));
  // A failed compression clears an earlier autosave, so no outdated one is left behind.
  kadroAutosaveData_ = packed ? std::make_shared<const kit::Data>(*packed) : nullptr;
}

// The coder receives the JSON uncompressed; initWithData reads either form.
void CWMetroResult::encodeWithCoder(kit::Dict& coder) const { coder.set(kCoderKey, kit::Value(BytesOf(serialize()))); }

std::shared_ptr<CWMetroResult> CWMetroResult::initWithCoder(const kit::Dict& coder) {
  const kit::Value* value = coder.find(kCoderKey);
  const kit::Data* data = value != nullptr ? value->as_data() : nullptr;
  return data != nullptr ? initWithData(*data) : nullptr;
}

int CWMetroResult::attachAsChunkToAudioFileAtURL(const std::filesystem::path& path) {
  // The stamp comes before serialize() so that it is part of the stored payload.
  result_.savedTime = NowInWholeSeconds();
  const std::optional<kit::Data> payload = compressedData(BytesOf(serialize()));
  kadroAutosaveData_.reset();
  if (!payload) return kCWParamErr;
  return WriteGenericDataChunkToAudioFile(path, kCWResultChunkID, *payload, true);
}

// Works like attachAsChunkToAudioFileAtURL, but under the truth identifier and without dropping
// the autosave.
int CWMetroResult::writeAsTruthToChunkOfAudioFileAtURL(const std::filesystem::path& path) {
  result_.savedTime = NowInWholeSeconds();
  const std::optional<kit::Data> payload = compressedData(BytesOf(serialize()));
  if (!payload) return kCWParamErr;
  return WriteGenericDataChunkToAudioFile(path, kCWTruthChunkID, *payload, true);
}

// Merges this result into the stored ones. With a plain result for 0 to 4 stored, adding one for
// 10 to 15 first turns the old one into a container entry, then appends the new one and writes
// both.
int CWMetroResult::addToChunkOfAudioFileAtURL(const std::filesystem::path& path) {
  result_.savedTime = NowInWholeSeconds();
  std::optional<nlohmann::json> document;
  if (const std::optional<kit::Data> stored = ReadGenericDataChunkFromAudioFile(path, kCWResultChunkID)) {
    // Only uncompressed JSON is merged. A compressed payload gives no document here, so the new
    // result replaces it through the attach path below.
    document = ParsePlain(*stored);
  }
  CMetroResultContainer container;
  if (document) container = CreateMetroResultContainerWithJSONDictionary(*document);
  if (container.results.empty()) {
    const CMetroResult single = document ? CreateMetroResultWithJSONDictionary(*document) : CMetroResult();
    if (!(single.duration > 0)) return attachAsChunkToAudioFileAtURL(path);
    container.AddResult(single, std::string());
  }
  // Removal goes before the add, so saving a range again replaces its entry instead of duplicating
  // it.
  container.RemoveResultForRange(result_.offset, result_.offset + result_.duration);
  container.AddResult(result_, std::string());
  std::ostringstream os;
  container.AppendJsonString(os);
  // Containers are stored uncompressed because this method and the lookups by range and identifier
  // parse the chunk without unpacking it.
  return WriteGenericDataChunkToAudioFile(path, kCWResultChunkID, BytesOf(os.str()), true);
}

std::shared_ptr<CWMetroResult> CWMetroResult::resultFromChunkInAudioFileAtURL(const std::filesystem::path& path) {
  const std::optional<kit::Data> stored = ReadGenericDataChunkFromAudioFile(path, kCWResultChunkID);
  return stored ? initWithData(*stored) : nullptr;
}

std::shared_ptr<CWMetroResult> CWMetroResult::truthFromChunkInAudioFileAtURL(const std::filesystem::path& path) {
  const std::optional<kit::Data> stored = ReadGenericDataChunkFromAudioFile(path, kCWTruthChunkID);
  return stored ? initWithData(*stored) : nullptr;
}

std::shared_ptr<CWMetroResult> CWMetroResult::resultFromJSONFile(const std::filesystem::path& path) {
  try {
    // Reading may throw, for instance on a missing file; the catch turns that into the null that
    // callers expect.
    return initWithData(BytesOf(tb::files::read_file(path)));
  } catch (const std::exception& e) {
    Log().infof("cannot read %s: %s", path.c_str(), e.what());
    return nullptr;
  }
}

std::shared_ptr<CWMetroResult> CWMetroResult::resultFromChunkData(const kit::Data& data, double from, double to) {
  const std::optional<nlohmann::json> document = ParsePlain(data);
  if (!document) return nullptr;
  CMetroResultContainer container = CreateMetroResultContainerWithJSONDictionary(*document);
  // Without container entries the document itself is the one candidate, held to the same range
  // test.
  if (container.results.empty()) {
    const CMetroResult single = CreateMetroResultWithJSONDictionary(*document);
    return WithinRange(single, from, to) ? resultWithCMetroResult(single) : nullptr;
  }
  const CMetroResult* best = container.ResultForRange(from, to);
  // The container's pick must still pass the tolerance at both ends.
  return best != nullptr && WithinRange(*best, from, to) ? Wrap(best) : nullptr;
}

std::shared_ptr<CWMetroResult> CWMetroResult::resultFromChunkInAudioFileAtURL(const std::filesystem::path& path,
                                                                              double from, double to) {
  const std::optional<kit::Data> stored = ReadGenericDataChunkFromAudioFile(path, kCWResultChunkID);
  return stored ? resultFromChunkData(*stored, from, to) : nullptr;
}

std::shared_ptr<CWMetroResult> CWMetroResult::resultFromChunkData(const kit::Data& data, const std::string& identifier) {
  const std::optional<nlohmann::json> document = ParsePlain(data);
  if (!document) return nullptr;
  const CMetroResultContainer container = CreateMetroResultContainerWithJSONDictionary(*document);
  // Only container entries are searched. Those added by addToChunkOfAudioFileAtURL all carry an
  // empty identifier, so this lookup cannot tell them apart.
  return Wrap(container.ResultWithIdentifier(identifier));
}

std::shared_ptr<CWMetroResult> CWMetroResult::resultFromContainerChunkInAudioFileAtURL(
    const std::filesystem::path& path, const std::string& identifier) {
  const std::optional<kit::Data> stored = ReadGenericDataChunkFromAudioFile(path, kCWResultChunkID);
  return stored ? resultFromChunkData(*stored, identifier) : nullptr;
}

// Stores the caller's bytes unchanged, with no compression, parsing or new time stamp, so the
// caller decides the format. Plain JSON stored this way is what later additions can merge with.
int CWMetroResult::attachResultData(const kit::Data& data, const std::filesystem::path& path) {
  return WriteGenericDataChunkToAudioFile(path, kCWResultChunkID, data, true);
}
