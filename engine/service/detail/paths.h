#pragma once
// Path resolution that follows every symbolic link along a path, dangling ones
// included, and keeps missing components as written.
#include <filesystem>

namespace tb::engine::detail {

// Absolute form of `path` (against the current folder) with every link followed,
// "." dropped and ".." applied after the links before it are resolved. The path
// need not exist. Throws std::filesystem::filesystem_error (ELOOP) for a link loop.
std::filesystem::path resolve_path(const std::filesystem::path& path);

}  // namespace tb::engine::detail
