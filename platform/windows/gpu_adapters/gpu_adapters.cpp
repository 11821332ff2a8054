// Adapter enumeration over the DXGI calls, and the choice among the adapters.
#include "tb/gpu_adapters.h"

#include <algorithm>
#include <cctype>

#include "tb/utf8.h"

namespace tb::gpu_adapters {

namespace {

// IDXGIFactory1
const win::Guid FACTORY1_IID = win::Guid::parse("770aae78-f26f-4dba-a829-253c83d1b387");

// Released on every way out of its scope.
struct Held {
  Dxgi& dxgi;
  // Stays null until a call fills it in, so a failed call leaves the destructor nothing to
  // release.
  Dxgi::Object object = nullptr;
  explicit Held(Dxgi& d) : dxgi(d) {}
  // A copy would release the same object a second time.
  Held(const Held&) = delete;
  Held& operator=(const Held&) = delete;
  ~Held() {
    if (object) dxgi.release(object);
  }
};

// The name up to its first NUL, or all 128 units; an unpaired surrogate becomes U+FFFD.
std::string name_text(const char16_t (&units)[128]) {
  // When no NUL is found, std::find answers the end, so n is 128 and nothing past the array is
  // read.
  const std::size_t n = std::find(std::begin(units), std::end(units), u'\0') - std::begin(units);
  std::string out;
  for (std::size_t i = 0; i < n; ++i) {
    char32_t cp = units[i];
    // The bound on i + 1 makes a high surrogate in the last unit count as unpaired.
    if (cp >= 0xD800 && cp <= 0xDBFF && i + 1 < n && units[i + 1] >= 0xDC00 && units[i + 1] <= 0xDFFF) {
      // For U+1F600 the units are D83D DE00: 0x3D shifted left by 10 is 0xF400, plus 0x200 is
      // 0xF600, plus 0x10000 is 0x1F600.
      cp = 0x10000 + ((cp - 0xD800) << 10) + (units[i + 1] - 0xDC00);
      ++i;
    } else if (cp >= 0xD800 && cp <= 0xDFFF) {
      cp = REPLACEMENT_CHARACTER;
    }
    append_utf8(out, cp);
  }
  return out;
}

std::vector<Adapter> enumerate(Dxgi& dxgi) {
  dxgi.load();
  // Declared outside the loop, so the factory is released after every adapter obtained from it.
  Held factory(dxgi);
  if (dxgi.create_factory1(FACTORY1_IID, &factory.object) < 0) return {};
  std::vector<Adapter> result;
  for (std::uint32_t index = 0; index < MAX_ADAPTERS; ++index) {
    // A fresh holder for each index releases the adapter at the end of its pass, also when the
    // description is skipped or name_text throws.
    Held adapter(dxgi);
    // Past the last adapter this answers "not found".
    if (dxgi.enum_adapters1(factory.object, index, &adapter.object) < 0) break;
    Description desc{};
    // Only a result of exactly 0 counts, so a positive code skips the adapter too. The stored
    // index is DXGI's own, so a skipped adapter leaves a gap and later ones are not renumbered.
    if (dxgi.get_desc1(adapter.object, &desc) == 0)
      result.push_back({index, name_text(desc.name), (desc.flags & SOFTWARE_FLAG) != 0, desc.video_memory});
  }
  return result;
}

bool excluded(const Adapter& a) {
  if (a.software) return true;
  std::string lower = a.name;
  // The lambda takes unsigned char because std::tolower is undefined for negative values, which
  // the bytes of non-ASCII UTF-8 can be where char is signed.
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return std::any_of(std::begin(EXCLUDED_NAMES), std::end(EXCLUDED_NAMES),
                     [&](std::string_view fragment) { return lower.find(fragment) != std::string::npos; });
}

}  // namespace

std::vector<Adapter> adapters(Dxgi& dxgi, std::string_view platform) {
  if (platform != win::PLATFORM_WINDOWS) return {};
  try {
    return enumerate(dxgi);
  } catch (const win::LibraryError&) {
    return {};
  } catch (const win::MissingSymbolError&) {
    return {};
  }
}

std::vector<Adapter> adapters() {
  const auto dxgi = system_dxgi();
  // The records hold no interface pointers, so they stay valid after dxgi is destroyed on return.
  return dxgi ? adapters(*dxgi) : std::vector<Adapter>{};
}

namespace {

std::optional<std::uint32_t> choose(const std::vector<Adapter>& list) {
  // Null means nothing qualifies yet, which lets an adapter with 0 bytes win when it is the only
  // candidate. After that only a strictly larger size replaces it, so a tie keeps the earlier one.
  const Adapter* best = nullptr;
  for (const Adapter& a : list)
    if (!excluded(a) && (!best || a.video_memory > best->video_memory)) best = &a;
  return best ? std::optional(best->index) : std::nullopt;
}

}  // namespace

std::optional<std::uint32_t> preferred_adapter(Dxgi& dxgi, std::string_view platform) {
  return choose(adapters(dxgi, platform));
}

std::optional<std::uint32_t> preferred_adapter() { return choose(adapters()); }

#if !defined(_WIN32)
std::unique_ptr<Dxgi> system_dxgi() { return nullptr; }
#endif

}  // namespace tb::gpu_adapters
