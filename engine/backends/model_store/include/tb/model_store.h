#pragma once
// model_store: the one way the portable analysis route reads its model files (the
// compiled-model manifest, the network files, the chord decoder table). Model files
// are plain files; the store keeps no state, so every function may be called from
// any thread. Relative paths are taken from the process's current folder.
#include <filesystem>
#include <string>

namespace tb::model_store {

// True when `file` names a regular file, a symbolic link counting as what it points
// to. A folder, device or other entry is false, and so is a path that does not
// resolve: missing, running through something that is not a folder, or a loop of
// links. Any other failure of the status query (access denied on a folder on the
// way) throws tb::files::FileError.
bool exists(const std::filesystem::path& file);

// The whole file, as stored. Throws tb::files::FileError (not found, access denied,
// a folder) with the system's reason and the path.
std::string read_bytes(const std::filesystem::path& file);

// The whole file as UTF-8 text, unchanged: CR LF stays CR LF and a leading byte
// order mark stays as U+FEFF. Throws what read_bytes throws, and tb::ValueError
// with the decoder's message naming the first bad byte when the bytes are not UTF-8.
std::string read_text(const std::filesystem::path& file);

}  // namespace tb::model_store
