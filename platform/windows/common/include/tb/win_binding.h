#pragma once
// What the Windows bindings share: the platform name they test, the GUID layout the
// platform's interfaces take, and a loader that opens libraries by full path (or,
// on Windows, from the system folder) and finds their functions.
//
// Every binding builds and answers on every platform; only a Windows build reaches
// the platform's own libraries.
#include <array>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>

#include "tb/error.h"

namespace tb::win {

// Host platform names, spelled as the engine spells them.
inline constexpr std::string_view PLATFORM_WINDOWS = "win32";
inline constexpr std::string_view PLATFORM_MACOS = "darwin";
inline constexpr std::string_view PLATFORM_LINUX = "linux";

// The platform this binary was built for. The bindings take it as a default
// argument, so tests can run their Windows branches anywhere.
std::string_view current_platform();

// A GUID in the platform's 16-byte memory layout: the first group as a
// little-endian 32-bit value, the second and third as little-endian 16-bit values,
// the last eight bytes as written.
struct Guid {
  std::array<std::uint8_t, 16> data{};

  // From the canonical text form "xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx" (hex digits
  // in either case). Throws ValueError naming the text for any other form.
  static Guid parse(std::string_view text);

  friend bool operator==(const Guid&, const Guid&) = default;
};

// A library that could not be loaded or refused by its caller (the operating
// system's kind of failure).
class LibraryError : public RuntimeError {
 public:
  using RuntimeError::RuntimeError;
};

// A loaded library that lacks a function its caller needs.
class MissingSymbolError : public RuntimeError {
 public:
  using RuntimeError::RuntimeError;
};

// A loaded shared library, unloaded when the object goes (unless leaked on
// purpose by its owner). Movable, not copyable. Not thread-safe to move while in use.
class SharedLibrary {
 public:
  // Opens the library file `path`, made absolute against the current folder first
  // so no search path is ever consulted. On Windows the library's own dependencies
  // come from its folder and the system folders, never the current folder.
  // Throws LibraryError with the loader's text.
  static SharedLibrary open_file(const std::filesystem::path& path);

#if defined(_WIN32)
  // Opens `name` ("ole32", "dxgi", ...) from the Windows system folder only, so a
  // library of that name planted elsewhere is never picked up.
  // Throws LibraryError with the loader's text.
  static SharedLibrary open_system(std::wstring_view name);
#endif

  SharedLibrary(SharedLibrary&& other) noexcept;
  SharedLibrary& operator=(SharedLibrary&& other) noexcept;
  SharedLibrary(const SharedLibrary&) = delete;
  SharedLibrary& operator=(const SharedLibrary&) = delete;
  ~SharedLibrary();

  // The exported function `name`. Throws MissingSymbolError naming it and the library.
  void* symbol(const char* name) const;

  template <typename Function>
  Function function(const char* name) const {
    return reinterpret_cast<Function>(symbol(name));
  }

  const std::string& name() const { return name_; }

 private:
  SharedLibrary(void* handle, std::string name) : handle_(handle), name_(std::move(name)) {}
  void* handle_ = nullptr;
  std::string name_;  // for messages
};

// The folder of the module (shared library or program) whose code holds `address`.
// Throws LibraryError when the platform cannot tell.
std::filesystem::path module_folder(const void* address);

}  // namespace tb::win
