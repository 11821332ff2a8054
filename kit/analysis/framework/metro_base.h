#pragma once
// CMetroBase: the named base of every module, strategy and model object of the
// analysis framework.
//
// Settings travel through SetValueForKey: a C-string key and a pointer to a
// value of the type that key expects (the caller must pass exactly that
// type). It answers kKeyTaken when the object took the key; any other key is
// ignored and answered kKeyUnknown. Concrete classes compare the key with
// their own names and fall back to their base.
#include <string>

#include "kit/export.h"

class CW_EXPORT CMetroBase {
 public:
  static constexpr int kKeyTaken = 0;
  static constexpr int kKeyUnknown = -1;

  explicit CMetroBase(std::string name = {}) : name(std::move(name)) {}
  virtual ~CMetroBase();

  virtual std::string Description() const;  // "<no description>"
  virtual int SetValueForKey(const char* key, const void* value);  // takes no key

  std::string name;
};
