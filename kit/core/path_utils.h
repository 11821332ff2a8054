#pragma once
// Path utilities of the CWCore stand-in: where a path lies (its class), its
// components and extensions, bundles on it, and an iterator over components.
//
// Positions are byte offsets into the path text. A component is a run of "/"
// separators followed by a name (the characters up to the next "/"); the
// first component of a relative path has no separator. Positions of
// components point at their first separator. Names are compared exactly
// (case-sensitively) unless stated. Plain functions; thread-safe.
#include <string>
#include <string_view>

#include "kit/export.h"

// Where a path lies, as classifyPath sees it:
//
//   class  meaning                      recognised start (H = /Users/<n>, /home/<n> or [/private]/var/mobile)
//   0      anywhere else                 nothing; classification starts at 0
//   1      a home folder                 H
//   2      an application's container    H/Library/Containers/<C>/Data ("/Data" optional);
//                                        [/private]/var/mobile/Containers/Data/Application/<C>
//   3      a group container             H/Library/Group Containers/<C>;
//                                        [/private]/var/mobile/Containers/Shared/AppGroup/<C>
//   4      inside an application bundle  the first component named "*.app" and a "Contents" right after it;
//                                        [/private]/var/containers/Bundle/Application/<id>/<C>.app
//   5      a cloud container             H/Library/Mobile Documents/<C>
//
// The first row that fits, in the order 2 and 3 on a mobile device, 4 on a
// mobile device, 5, 2, 3, 4, 1, 0, gives the class. The container is <C>
// (for class 4 the "*.app" component), -1 for classes 0 and 1.
// mobileLayout: the path is under [/private]/var/mobile or is a mobile
// application bundle. sharedContainer: class 3.
enum PathClass : int {
  kPathClassOther = 0,
  kPathClassHome = 1,
  kPathClassAppContainer = 2,
  kPathClassGroupContainer = 3,
  kPathClassAppBundle = 4,
  kPathClassCloudContainer = 5,
};

struct CW_EXPORT CWPathUtils {
  // Classifies `path` (table above) and returns the position just past the
  // recognised part (0 for class 0): where component-wise classification goes
  // on. `containerPos` is the position of the container's name (its first
  // character, no separator), or -1.
  static long classifyPath(std::string_view path, PathClass& pathClass, long& containerPos, bool& mobileLayout,
                           bool& sharedContainer);

  // The start of the name at or after `offset` (separators skipped) and its
  // length; -1 (length 0) when no name follows or `offset` lies outside.
  static long currPathComponent(std::string_view path, long offset, long& length);

  // The text after the last "." of the last component; empty when there is
  // none or the only "." opens the name.
  static std::string_view filenameExtension(std::string_view path);
  // The path without "." and the extension.
  static std::string_view deleteFilenameExtension(std::string_view path);

  // The first component whose extension is "framework": its position, and in
  // `length` the bytes from the start of `path` to its end, a following
  // "Versions/<version>" included. -1 when there is none.
  static long isPathWithinFrameworkBundle(std::string_view path, long& length);
  // The same for the first component with `extension`, without the versions step.
  static long isPathWithinBundle(std::string_view path, std::string_view extension, long& length);
  // The first component with `extension` (compared without regard to ASCII
  // case when asked): its position and in `length` its own length, separators
  // included. -1 when there is none.
  static long findPathComponentWithFilenameExtension(std::string_view path, std::string_view extension, long& length,
                                                     bool ignoreCase);

  // `base` and `component` joined by one "/": separators at the seam are
  // merged; an empty side gives the other.
  static std::string addPathComponent(std::string_view base, std::string_view component);
};

// Steps through the components of a path it does not own (the text must
// outlive it). The position is always at a component's first separator, or
// at the end.
class CW_EXPORT CWPathIterator {
 public:
  CWPathIterator() = default;
  CWPathIterator(std::string_view path, long pos);

  long pos() const { return pos_; }
  // Moves to `pos`, held to the path.
  void setPos(long pos);
  std::string_view path() const { return path_; }

  // No name left at or after the position.
  bool atEnd() const;
  // The current component, its separators included; empty at the end.
  std::string_view component() const;
  // The current component's name, without separators.
  std::string_view name() const;
  // Past the current component; false (unmoved) at the end.
  bool next();
  // Back to the previous component (from inside a name: to the start of its
  // own component); false (unmoved) at the first one.
  bool prev();

  friend bool operator==(const CWPathIterator& a, const CWPathIterator& b) {
    return a.path_.data() == b.path_.data() && a.pos_ == b.pos_;
  }

 private:
  std::string_view path_;
  long pos_ = 0;
};
