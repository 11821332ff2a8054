#pragma once
// Base classes of the plug-in user-data records: CWPlugInUserDataCpp, the
// interface every record has, and CWPlugInUserDataCpp_Dictionary, a record
// kept as one dictionary.
//
// A dictionary record starts without a dictionary; the first SetValueForKey
// makes one. It is "valid" (well-formed) when it holds its dictionary. No
// locks: one thread at a time per record.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kit/export.h"
#include "kit/platform/value.h"

class CW_EXPORT CWPlugInUserDataCpp {
 public:
  CWPlugInUserDataCpp() = default;
  CWPlugInUserDataCpp(const CWPlugInUserDataCpp&) = default;

  // The record as an untyped pointer (its own address).
  virtual operator const void*() const;
  // A readable form of the record's contents.
  virtual std::string Description() const;
  // Equal contents give equal hashes.
  virtual std::size_t Hash() const;
  virtual bool IsValid() const;
  virtual ~CWPlugInUserDataCpp();
  // Takes over the contents of `other` where the two kinds of record agree.
  virtual CWPlugInUserDataCpp& operator=(const CWPlugInUserDataCpp& other);
};

class CW_EXPORT CWPlugInUserDataCpp_Dictionary : public CWPlugInUserDataCpp {
 public:
  // No dictionary yet.
  CWPlugInUserDataCpp_Dictionary() = default;
  explicit CWPlugInUserDataCpp_Dictionary(kit::Dict dictionary) : dict_(std::move(dictionary)) {}
  CWPlugInUserDataCpp_Dictionary(const CWPlugInUserDataCpp_Dictionary&) = default;
  CWPlugInUserDataCpp_Dictionary& operator=(const CWPlugInUserDataCpp_Dictionary& other);

  // Stores `value` under `key`, replacing what was there.
  void SetValueForKey(kit::Value value, std::string_view key);
  // The value under `key`, or null.
  const kit::Value* GetValueForKey(std::string_view key) const;
  // The keys present; none without a dictionary.
  std::optional<std::vector<std::string>> GetKeys() const;

  std::string Description() const override;
  std::size_t Hash() const override;
  // True when the record holds its dictionary.
  bool IsValid() const override;
  ~CWPlugInUserDataCpp_Dictionary() override;
  // From another dictionary record: its dictionary (or none); from any other
  // record: none.
  CWPlugInUserDataCpp& operator=(const CWPlugInUserDataCpp& other) override;
  // The dictionary, or null without one.
  virtual operator const kit::Dict*() const;

 private:
  std::optional<kit::Dict> dict_;
};
