#pragma once
// Text screening of CWMachineLearning.
//
// OVSHandling screens a text, or every phrase of one to six words in it,
// against a block list held only as MD5 digests (32 lower-case hex
// characters), so the list never holds readable words. StringSearchHelpers
// finds whole-word occurrences of words or phrases, longest first.
//
// Threads: an OVSHandling is used by one thread at a time or only read;
// findOccurrences keeps no state.
#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "kit/export.h"

namespace CWMachineLearning {

class CW_EXPORT TextScreeningError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The MD5 digest of the text's UTF-8 bytes, exactly as given (no case change,
// no trimming), as 32 lower-case hex characters.
CW_EXPORT std::string md5Hex(std::string_view text);

class CW_EXPORT OVSHandling {
 public:
  // `offensive` becomes the set of the digests (duplicates collapse).
  explicit OVSHandling(const std::vector<std::string>& digests);
  virtual ~OVSHandling();

  // A JSON object whose values are arrays of digest strings (the keys carry no
  // meaning). Throws TextScreeningError when the file cannot be read or is not
  // such an object.
  static OVSHandling loadBlockList(const std::filesystem::path& url);
  // "md5_ovs_blocklist.json" among the framework's resources. Throws
  // TextScreeningError when the framework has no such resource, or as
  // loadBlockList.
  static OVSHandling loadDefaultBlockList();

  // Whether the digest of `text`, unchanged, is blocked.
  virtual bool isOffensive(std::string_view text) const;
  // Whether any run of 1 to 6 consecutive words (split at Unicode white space
  // and line breaks, rejoined with single spaces) is offensive; all one-word
  // phrases are asked first, then the two-word ones, and so on, through
  // isOffensive. False for a text without words.
  virtual bool containsOffensive(std::string_view text) const;

  std::unordered_set<std::string> offensive;
};

class CW_EXPORT StringSearchHelpers {
 public:
  // Whole-word occurrences of `words` in `text`: longest word first (length in
  // code points, ties in ascending order), each word's matches in text order.
  // A word is a regular expression in its own right, bounded so that letters,
  // digits, "_" and "-" may not touch it. Every text a word matched is then
  // removed everywhere from the working copy, so shorter words cannot match
  // inside it. A word that is not a valid expression logs
  // "Could not create regex for '<word>' from '<pattern>'." and gives an empty
  // list; so does a search that exceeds the backtracking limits.
  static std::vector<std::string> findOccurrences(const std::vector<std::string>& words, std::string_view text);
};

}  // namespace CWMachineLearning
