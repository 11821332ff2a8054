/*
 * Holds the content of loop chunks in memory and translates it to and from the AIFF and CAF forms.
 * setChunkData and chunkDataForAudioFileType pick the container, and the subclasses supply the
 * four conversions behind them. Data read in one form can be asked for in the other, which is how
 * a chunk moves from an AIFF to a CAF file. Generic content passes through unchanged, transients
 * go through a list of fields, and tags and file information through dictionaries.
 */
#include "kit/file_services/loop-chunks/chunk_data_objects.h"

#include <ctime>

#include "kit/file_services/loop-chunks/dictionaries.h"

namespace kit::loop_chunks {

VorelLoopChunkDataProtocol::~VorelLoopChunkDataProtocol() = default;
VorelLoopChunkDataReadingWriting::~VorelLoopChunkDataReadingWriting() = default;

// Any other type is ignored and the old content stays. The data is passed on unchecked, so a null
// pointer reaches the conversion.
void VorelLoopChunkData::setChunkData(const DataRef& data, std::uint32_t audioFileType) {
  if (audioFileType == kLoopFileTypeAIFF) {
    readFromAIFData(data);
  } else if (audioFileType == kLoopFileTypeCAF) {
    readFromCafData(data);
  }
}

DataRef VorelLoopChunkData::chunkDataForAudioFileType(std::uint32_t audioFileType) const {
  if (audioFileType == kLoopFileTypeAIFF) return aifDataRepresentation();
  if (audioFileType == kLoopFileTypeCAF) return cafDataRepresentation();
  return nullptr;
}

// The defaults describe a payload without content: reading drops the data, and both forms are
// null, so a writer stores nothing.
bool VorelLoopChunkData::isEmpty() const { return true; }
void VorelLoopChunkData::readFromCafData(const DataRef&) {}
void VorelLoopChunkData::readFromAIFData(const DataRef&) {}
DataRef VorelLoopChunkData::aifDataRepresentation() const { return nullptr; }
DataRef VorelLoopChunkData::cafDataRepresentation() const { return nullptr; }

// Only a null pointer counts as empty; data of length zero does not.
bool VorelLoopGenericChunkData::isEmpty() const { return chunkData_ == nullptr; }
// Both containers share one block without conversion, so bytes read from an AIFF go into a CAF as
// they are. This suits only chunks whose layout is the same in both.
void VorelLoopGenericChunkData::readFromCafData(const DataRef& data) { chunkData_ = data; }
void VorelLoopGenericChunkData::readFromAIFData(const DataRef& data) { chunkData_ = data; }
DataRef VorelLoopGenericChunkData::aifDataRepresentation() const { return chunkData_; }
DataRef VorelLoopGenericChunkData::cafDataRepresentation() const { return chunkData_; }

// Only the entries count, so a version or percentage without any transient is still empty. The
// conversions below do not ask isEmpty and build a payload even then.
bool VorelLoopTransientChunkData::isEmpty() const { return transients.empty(); }

void VorelLoopTransientChunkData::take(const Transients& t) {
  version = t.version;
  transientDetectionPercentage = t.detectionPercentage;
  forceDivisionValue = t.forceDivision;
  // Without this a second read would append: two entries read twice would become four.
  transients.clear();
  for (const Transient& e : t.entries) transients.push_back({e.type, e.frame});
}

// Unset values become 0. After a round trip through take they are set to 0, so the difference
// between unset and zero is lost.
Transients VorelLoopTransientChunkData::fields() const {
  Transients t;
  t.version = version.value_or(0);
  t.detectionPercentage = transientDetectionPercentage.value_or(0);
  t.forceDivision = forceDivisionValue.value_or(0);
  for (const VorelLoopTransient& e : transients) t.entries.push_back({e.transientType.value_or(0), e.frame.value_or(0)});
  return t;
}

void VorelLoopTransientChunkData::readFromCafData(const DataRef& data) { take(read_caf_transients(bytes_of(data))); }
void VorelLoopTransientChunkData::readFromAIFData(const DataRef& data) { take(read_aiff_transients(bytes_of(data))); }

DataRef VorelLoopTransientChunkData::aifDataRepresentation() const {
  // The current time goes into this call, so the result may differ between calls even when the
  // transients do not.
  return make_data(aiff_transients_payload(fields(), static_cast<std::int64_t>(std::time(nullptr))));
}

DataRef VorelLoopTransientChunkData::cafDataRepresentation() const {
  try {
    return make_data(caf_transients_payload(fields()));
  } catch (const std::bad_alloc&) {
    // Null tells the writer that there is nothing to store, so running out of memory here skips
    // the chunk instead of ending the whole write.
    return nullptr;
  }
}

// A dictionary that was never set and one without entries are both empty.
bool VorelLoopCombinedTagsChunkData::isEmpty() const { return !dataDictionary || dataDictionary->empty(); }

// The result replaces the whole dictionary; tags from an earlier read or set by a caller are not
// merged in.
void VorelLoopCombinedTagsChunkData::readFromCafData(const DataRef& data) {
  dataDictionary = VorelLoopCombinedTagsChunkDataTypes::combinedTagsChunkDataDictionaryFromCafChunkData(data);
}

void VorelLoopCombinedTagsChunkData::readFromAIFData(const DataRef& data) {
  dataDictionary = VorelLoopCombinedTagsChunkDataTypes::combinedTagsChunkDataDictionaryFromAifChunkData(data);
}

// A missing dictionary is passed as an empty one, so the conversion function decides what a chunk
// without tags looks like.
DataRef VorelLoopCombinedTagsChunkData::aifDataRepresentation() const {
  return VorelLoopCombinedTagsChunkDataTypes::aifChunkDataFromCombinedTagsChunkDataDictionary(
      dataDictionary.value_or(kit::Dict{}));
}

DataRef VorelLoopCombinedTagsChunkData::cafDataRepresentation() const {
  return VorelLoopCombinedTagsChunkDataTypes::cafChunkDataFromCombinedTagsChunkDataDictionary(
      dataDictionary.value_or(kit::Dict{}));
}

bool VorelLoopFileInfoChunkData::isEmpty() const { return !dataDictionary || dataDictionary->empty(); }

// As with the tags, each read replaces the dictionary as a whole. Both containers fill the same
// one, so callers need not know which file the entries came from.
void VorelLoopFileInfoChunkData::readFromCafData(const DataRef& data) {
  dataDictionary = VorelLoopFileInfoChunkDataTypes::fileInfoChunkDataDictionaryFromCafChunkData(data);
}

void VorelLoopFileInfoChunkData::readFromAIFData(const DataRef& data) {
  dataDictionary = VorelLoopFileInfoChunkDataTypes::fileInfoChunkDataDictionaryFromAifChunkData(data);
}

DataRef VorelLoopFileInfoChunkData::aifDataRepresentation() const {
  return VorelLoopFileInfoChunkDataTypes::aifChunkDataFromFileInfoChunkDataDictionary(
      dataDictionary.value_or(kit::Dict{}));
}

DataRef VorelLoopFileInfoChunkData::cafDataRepresentation() const {
  return VorelLoopFileInfoChunkDataTypes::cafChunkDataFromFileInfoChunkDataDictionary(
      dataDictionary.value_or(kit::Dict{}));
}

}  // namespace kit::loop_chunks
