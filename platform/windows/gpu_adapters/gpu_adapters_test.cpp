/*
 * Runs the adapter listing and choice against a scripted DXGI, so no graphics hardware or Windows
 * is needed. FakeDxgi plays back a list of FakeAdapter records and keeps one entry for each object
 * it hands out; the object pointer is the address of that entry, so every later call finds its way
 * back to it. The tests compare the listed or chosen adapters with the script, and many then check
 * that each entry was released exactly once. The helper choice does both for one script.
 */
#include "tb/gpu_adapters.h"

#include <gtest/gtest.h>

#include <deque>

namespace tb::gpu_adapters {
namespace {

using Object = Dxgi::Object;

constexpr std::uint64_t GiB = 1ull << 30, MiB = 1ull << 20;
// The cast makes the value negative, which is how the enumeration recognises a failure.
constexpr auto NOT_FOUND = static_cast<std::int32_t>(0x887A0002u);  // past the last adapter
constexpr auto NO_INTERFACE = static_cast<std::int32_t>(0x80004002u);

struct FakeAdapter {
  std::u16string name;
  std::uint64_t video_memory = 0;
  std::uint32_t flags = 0;
  // Result of get_desc1 for this adapter; a positive value also makes the enumeration leave it
  // out.
  std::int32_t desc_hr = 0;
};

// DXGI as a script of adapters; counts each object it hands out and each release.
class FakeDxgi final : public Dxgi {
 public:
  explicit FakeDxgi(std::vector<FakeAdapter> list = {}) : list_(std::move(list)) {}
  bool load_fails = false;
  std::int32_t factory_hr = 0;
  // Counts failed calls too, so it shows how far the loop went and not just how many adapters it
  // found.
  std::uint32_t enumerated = 0;  // EnumAdapters1 calls

  void load() override {
    if (load_fails) throw win::MissingSymbolError("dxgi.dll has no function CreateDXGIFactory1");
  }
  std::int32_t create_factory1(const win::Guid& iid, Object* factory) override {
    // IDXGIFactory1's id as the platform lays it out in memory.
    const win::Guid factory1{{0x78, 0xae, 0x0a, 0x77, 0x6f, 0xf2, 0xba, 0x4d, 0xa8, 0x29, 0x25, 0x3c, 0x83, 0xd1,
                              0xb3, 0x87}};
    // Catches an id whose first three groups are in text order: the call would then fail and the
    // list come back empty.
    if (iid != factory1) return NO_INTERFACE;
    // A failure returns before hand_out, so no object exists that would need a release.
    if (factory_hr < 0) return factory_hr;
    *factory = hand_out(-1);
    return factory_hr;
  }
  std::int32_t enum_adapters1(Object factory, std::uint32_t index, Object* adapter) override {
    ++enumerated;
    // Adapters must be asked of the factory, whose entry has index -1, and not of another adapter.
    EXPECT_EQ(find(factory).index, -1);
    if (index >= list_.size()) return NOT_FOUND;
    *adapter = hand_out(static_cast<int>(index));
    return 0;
  }
  std::int32_t get_desc1(Object adapter, Description* d) override {
    // The object must be an adapter: the factory's -1 would turn into a huge position in list_.
    const FakeAdapter& a = list_[static_cast<std::size_t>(find(adapter).index)];
    const std::size_t n = std::min<std::size_t>(a.name.size(), 128);
    // No NUL is written after the name. A shorter name ends only because the caller passes a
    // zeroed Description, and a 128-unit name fills the array completely.
    std::copy_n(a.name.begin(), n, d->name);
    d->video_memory = static_cast<std::uintptr_t>(a.video_memory);
    d->flags = a.flags;
    d->vendor = 0x10de;
    // The fields are filled in even when this reports a failure, so a caller that ignored the
    // result would list the adapter and the test would notice.
    return a.desc_hr;
  }
  std::uint32_t release(Object object) override {
    ++find(object).releases;
    return 0;
  }

  bool released_exactly_once() const {
    // This also holds when nothing was handed out, so tests that depend on objects existing check
    // objects() or the resulting list as well.
    return std::all_of(objects_.begin(), objects_.end(), [](const Held& h) { return h.releases == 1; });
  }
  std::size_t objects() const { return objects_.size(); }

 private:
  struct Held {
    int index;  // adapter index, -1 for the factory
    int releases = 0;
  };
  Object hand_out(int index) {
    objects_.push_back({index});
    // The address serves as the interface pointer and must stay valid until the last release.
    return &objects_.back();
  }
  Held& find(Object object) { return *static_cast<Held*>(object); }

  std::vector<FakeAdapter> list_;
  // A deque, because push_back leaves references to its existing elements valid; a growing vector
  // would move them and break pointers already handed out.
  std::deque<Held> objects_;
};

// Builds a fresh fake for each script, so release counts from one case can't hide a mistake in
// another.
std::optional<std::uint32_t> choice(std::vector<FakeAdapter> list) {
  FakeDxgi dxgi(std::move(list));
  const auto chosen = preferred_adapter(dxgi, "win32");
  EXPECT_TRUE(dxgi.released_exactly_once());
  return chosen;
}

TEST(PreferredAdapter, MostDedicatedMemoryAmongHardwareAdaptersFirstOnTies) {
  struct Case {
    const char* what;
    std::vector<FakeAdapter> list;
    std::optional<std::uint32_t> chosen;
  };
  // Each excluded adapter has at least as much memory as the expected one or is the only kind
  // present, except the basic render driver with 0 bytes. In the case of mixed-case names, five
  // adapters with 8 GiB lose to the one with 1 MiB at index 5.
  const std::vector<Case> cases = {
      {"larger first", {{u"GPU A", 8 * GiB}, {u"GPU B", 512 * MiB}}, 0},
      {"larger second", {{u"GPU B", 512 * MiB}, {u"GPU A", 8 * GiB}}, 1},
      {"a tie goes to the first", {{u"GPU A", 4 * GiB}, {u"GPU B", 4 * GiB}}, 0},
      {"software flag", {{u"Fast Card", 16 * GiB, SOFTWARE_FLAG}, {u"GPU", 1 * GiB}}, 1},
      {"basic render driver, flagged and named",
       {{u"Microsoft Basic Render Driver", 0, SOFTWARE_FLAG}, {u"GPU", 2 * GiB}},
       1},
      {"names of any case, flag clear",
       {{u"Parallels Display Adapter (WDDM)", 8 * GiB},
        {u"Microsoft Remote Display Adapter", 8 * GiB},
        {u"WARP device", 8 * GiB},
        {u"Some SOFTWARE Rasterizer", 8 * GiB},
        {u"basic render", 8 * GiB},
        {u"GPU", 1 * MiB}},
       5},
      {"a lone hardware adapter without dedicated memory", {{u"Integrated", 0}}, 0},
      {"only software or excluded adapters",
       {{u"Microsoft Basic Render Driver", 0, SOFTWARE_FLAG}, {u"Remote Display", 8 * GiB}},
       std::nullopt},
      {"no adapters", {}, std::nullopt},
      {"an unreadable description is skipped", {{u"GPU A", 8 * GiB, 0, 1}, {u"GPU B", 1 * GiB}}, 1},
  };
  for (const auto& c : cases) EXPECT_EQ(choice(c.list), c.chosen) << c.what;
}

TEST(Adapters, ListsEveryAdapterWithItsRecordAndReleasesEachOnce) {
  // The second name needs two bytes for its accented letter and a surrogate pair for its last
  // character, so both paths of the UTF-16 conversion run.
  FakeDxgi dxgi({{u"Microsoft Basic Render Driver", 0, SOFTWARE_FLAG}, {u"Carte \u00e9tendue \U0001F600", 6 * GiB}});
  const std::vector<Adapter> expected = {{0, "Microsoft Basic Render Driver", true, 0},
                                         {1, "Carte \xc3\xa9tendue \xf0\x9f\x98\x80", false, 6 * GiB}};
  EXPECT_EQ(adapters(dxgi, "win32"), expected);
  // One factory and two adapters.
  EXPECT_EQ(dxgi.objects(), 3u);
  EXPECT_TRUE(dxgi.released_exactly_once());
}

TEST(Adapters, AFullNameWithoutNulIsReadWhole) {
  // Exactly the array's size. The different first letter would reveal a name that was shifted or
  // cut at the front.
  std::u16string name(128, u'x');
  name[0] = u'y';
  FakeDxgi dxgi({{name, GiB}});
  const auto list = adapters(dxgi, "win32");
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].name, "y" + std::string(127, 'x'));
}

TEST(Adapters, StopsAfterThirtyTwo) {
  std::vector<FakeAdapter> many(40, FakeAdapter{u"GPU", GiB});
  // Index 35 lies beyond the limit, so the largest adapter must not influence the choice below.
  many[35].video_memory = 64 * GiB;
  FakeDxgi dxgi(many);
  const auto list = adapters(dxgi, "win32");
  ASSERT_EQ(list.size(), 32u);
  EXPECT_EQ(list.back().index, 31u);
  // The loop ends by its own bound: index 32 is never asked for, although the script has an
  // adapter there.
  EXPECT_EQ(dxgi.enumerated, 32u);
  EXPECT_TRUE(dxgi.released_exactly_once());
  // The 32 adapters seen are equal in memory, so the first one wins.
  EXPECT_EQ(choice(many), 0u);
}

TEST(Adapters, NoneWhenTheFactoryOrLibraryIsMissingOrOffWindows) {
  FakeDxgi no_factory({{u"GPU", GiB}});
  // Negative as a signed value, so it reads as a failed HRESULT.
  no_factory.factory_hr = static_cast<std::int32_t>(0x80004005u);
  EXPECT_TRUE(adapters(no_factory, "win32").empty());
  EXPECT_EQ(preferred_adapter(no_factory, "win32"), std::nullopt);
  EXPECT_EQ(no_factory.objects(), 0u);

  FakeDxgi no_library({{u"GPU", GiB}});
  no_library.load_fails = true;
  EXPECT_TRUE(adapters(no_library, "win32").empty());

  FakeDxgi elsewhere({{u"GPU", GiB}});
  EXPECT_TRUE(adapters(elsewhere, "linux").empty());
  EXPECT_EQ(preferred_adapter(elsewhere, "darwin"), std::nullopt);
  // The count stays 0 over both calls, so the platform check comes before any enumeration.
  EXPECT_EQ(elsewhere.enumerated, 0u);
  // This build's own platform.
  EXPECT_TRUE(adapters().empty());
  EXPECT_EQ(preferred_adapter(), std::nullopt);
}

}  // namespace
}  // namespace tb::gpu_adapters
