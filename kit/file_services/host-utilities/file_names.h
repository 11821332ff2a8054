#pragma once
// The music application's file-naming rules: which extensions mark audio
// files, how the two mono halves of a split-stereo recording are named, how an
// extension is cut, added or replaced, how a name that exists already becomes
// a numbered one, how a temporary file is named, and how a display name is
// made safe for the file system.
//
// Buffer forms work on NUL-terminated UTF-8 text in the caller's buffer and
// never write past the size they are given (or, without a size, past the
// text's own terminating zero). Names taken from file references go through
// 1024-byte buffers (the NUL included); a longer path makes the operation
// answer false or do nothing. Suffix tests compare ASCII letters without
// regard to case.
//
// Stateless; every function may be called from any thread. Nothing throws.
#include <cstdint>
#include <optional>
#include <string>

#include "kit/export.h"
#include "kit/file_access/file_ref.h"

// One row of the known audio file types.
struct AudioFileTypeEntry {
  std::uint32_t fileType;             // four-character code
  std::uint8_t stereoSuffixLength;    // characters a stereo test compares
  char extension[7];                  // ".aif"
  char leftSuffix[7];                 // ".L.aif"; empty in rows without stereo names
  char rightSuffix[7];                // ".R.aif"
  const char* description;            // "AIFF File"
};

// Rows 0 to 10 of the table; null for any other index.
CW_EXPORT const AudioFileTypeEntry* CFileUtilAudioFileType(int index);
// The first row with this file type, or the zero row that ends the table
// (file type 0, empty texts, null description).
CW_EXPORT const AudioFileTypeEntry* CFileUtilGetPointAudioFileType(std::uint32_t fileType);

// ---- Known audio extensions -------------------------------------------------------------------

// Cuts every known extension or stereo suffix from the end, over and over
// ("Loop.aif.wav" gives "Loop"); a text only matches when it is shorter than
// the name. True when something was cut.
CW_EXPORT bool CFileUtilCutKnownAudioFileExtension(char* name);
// The same on the reference's path; the reference is replaced (as a file)
// when something was cut.
CW_EXPORT bool CFileUtilCutKnownAudioFileExtension(CFileRef& ref);
// The file name ends in a known extension or suffix.
CW_EXPORT bool CFileUtilHasKnownAudioFileExtension(const CFileRef& ref);

// ---- Stereo names -----------------------------------------------------------------------------

// Option bits of CFileUtilHasStereoExtension.
inline constexpr int kCFileUtilStereoCutSuffix = 1;      // cut the name where the suffix starts
inline constexpr int kCFileUtilStereoReturnOffset = 2;   // answer the suffix's offset, not its code
inline constexpr int kCFileUtilStereoCutExtension = 4;   // without a suffix: cut a known extension, answer -2

// The stereo code (row × 2, + 1 for the right suffix) or, with option bit 1,
// the suffix's offset in the name; -1 when the name ends in no stereo suffix
// (names of fewer than 3 bytes included); -2 when option bit 2 cut a plain
// extension instead.
CW_EXPORT int CFileUtilHasStereoExtension(char* name, int options);
// On a copy of at most 255 bytes of the name: the code, or -1.
CW_EXPORT int CFileUtilHasStereoExtension(const char* name);
// On such a copy: the suffix's offset in the name, or -1.
CW_EXPORT int CFileUtilGetPointExt(const char* name);
// The suffix of a stereo code. With a buffer (at least 7 bytes), the buffer is
// emptied, receives the suffix and is returned; without one, the text inside
// the table. Null for a code outside 0 to 21.
CW_EXPORT const char* CFileUtilGetStereoExtension(char* buffer, int code);
// True when the path ends in a stereo suffix; `partner`, when given, then names
// the same path with the other suffix of the row ("Gtr.L.aif" → "Gtr.R.aif").
CW_EXPORT bool CFileUtilGetStereoPartner(const CFileRef& ref, CFileRef* partner);

// ---- Extension edits on buffers of `size` bytes -----------------------------------------------

// Appends "." and the extension (a leading "." of it is skipped). When that
// would not fit, the name is first cut so that the result fills the buffer
// exactly; when even the extension alone cannot fit, the name is left as it
// is. A null or empty extension does nothing.
CW_EXPORT void CFileUtilSetNewExtension(char* name, const char* extension, long size);
// Leaves a name that already ends in the extension (case-insensitive) and
// answers false; otherwise cuts the known audio extensions, appends the
// extension and answers true.
CW_EXPORT bool CFileUtilEnsureExtension(char* name, const char* extension, long size);
// The reference's file name through a 1024-byte buffer; true when it changed.
CW_EXPORT bool CFileUtilEnsureExtension(CFileRef& ref, const char* extension);
// 0 when the name already ends in the extension exactly (case-sensitive, no
// dot needed); otherwise the known audio extensions are cut and the extension
// appended (non-zero). Without an extension only the cut happens, and the
// answer says whether anything was cut.
CW_EXPORT int CFileUtilSetExtension(char* name, const char* extension, long size);
// The same on the reference's file name, always written back.
CW_EXPORT void CFileUtilSetExtension(CFileRef& ref, const char* extension);
// With an extension: cuts it when the name is longer and ends in it
// (case-insensitive). Without one: cuts the text from the last "." when it is
// not all digits (an empty text counts as digits) and, dot included, at most
// 6 characters long or ".aupreset". True when cut.
CW_EXPORT bool CFileUtilCutExtension(char* name, const char* extension);

// ---- Unique and temporary names ---------------------------------------------------------------

// The next numbered name: "Verse 3.aif" → "Verse 4.aif", "Take 007.wav" →
// "Take 008.wav", "Intro.aif" → "Intro 1.aif" (separator " "). `suffix` is
// removed from the end of the base before the number goes on; the name is held
// to `lengthLimit` UTF-16 units not counting the "." before the extension, by
// shortening the base. No file-system access.
CW_EXPORT std::string CFileUtilCreateNextUniqueFileName(const std::string& name, const std::string& separator,
                                                        const std::string& suffix, int lengthLimit);
// The first free name in the reference's folder, or an unchanged copy when
// nothing exists at the reference. A name without a number is tried with the
// suffix alone first ("Take copy.aif"), then numbered from 1; a numbered name
// from its own number on. A candidate whose stereo partner exists (and is not
// `ignore`) is passed over, so both halves of a pair get the same free name.
CW_EXPORT CFileRef CFileUtilCreateUniqueFileName(const CFileRef& ref, const std::string& separator,
                                                const std::string& suffix, int lengthLimit, const CFileRef& ignore);
// The path itself when nothing exists there, else "<path without extension>
// <separator><n>.<extension>" for the first free n = 1, 2, ...; no length limit.
CW_EXPORT std::string CFileUtilCreateUniqueFileName(const std::string& path, const std::string& separator);
// Points `ref` at a free "<prefix>-Temp-<hex time><suffix>" name in its folder
// (its parent when it names no folder, the temporary folder when it is
// invalid). Null does nothing.
CW_EXPORT void CFileUtilBuildTempFileRef(CFileRef* ref, const char* prefix, const char* suffix);

// ---- Safe names -------------------------------------------------------------------------------

// Options of SanitizeFileName for ":" (any other value replaces ":" by itself).
inline constexpr std::uint8_t kSanitizeColonToUnderscore = 0;
inline constexpr std::uint8_t kSanitizeCheckOnly = 254;     // reject ":"; check, do not trim
inline constexpr std::uint8_t kSanitizeRemoveColon = 255;

extern "C" {
// Rewrites the UTF-8 name in place: "/" becomes ":", ":" is handled by the
// option, then leading and trailing blanks and dots are trimmed (option 254
// only checks for them). 1 when the result is usable, 0 when it is empty,
// rejected or not valid UTF-8 (the name may then be partly rewritten).
CW_EXPORT int SanitizeFileName(char* name, std::uint8_t option);
}
// The same on a copy of at most 1023 bytes; none for empty input or a
// result that is not usable.
CW_EXPORT std::optional<std::string> SanitizeFileNameNSString(const std::string& name, std::uint8_t option);
