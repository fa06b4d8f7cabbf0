#pragma once
// Shared by the record decoders and encoders of this module; not part of its interface.
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "bundle/directory.h"
#include "platform/json/json.h"

namespace bundle::internal {

// Reads the members of one JSON object into record fields with the decoding rules of our
// records: an absent member or one that is null leaves the field as it is; a member of the wrong
// type records an error naming it. Only the first error is kept; later reads still run but
// cannot replace it.
class MemberReader {
 public:
  // REQUIRES: object.is_object().
  explicit MemberReader(const platform::json::Value& object) : object_(object) {}

  void Int(std::string_view name, std::int64_t& field);
  void String(std::string_view name, std::string& field);
  void Bool(std::string_view name, bool& field);
  void Strings(std::string_view name, std::vector<std::string>& field, bool& given);
  void StringMap(std::string_view name, std::map<std::string, std::string>& field);

  // The member's value for decoding by the caller, or nullptr when absent or null.
  const platform::json::Value* Get(std::string_view name) const;
  // Records `error` as the failure of member `name`.
  void Fail(std::string_view name, const base::Error& error);

  // The first error, as 'member "name": detail'.
  base::Result<void> status() const;

 private:
  const platform::json::Value& object_;
  base::Result<void> status_;
};

// Element decoders with the same rules (null gives the zero value).
base::Result<std::int64_t> IntFrom(const platform::json::Value& v);
base::Result<std::string> StringFrom(const platform::json::Value& v);
// An error naming what was expected and what the value is.
base::Error WrongType(std::string_view want, const platform::json::Value& got);

// `s` with every byte that is not part of valid UTF-8 replaced by U+FFFD.
std::string ValidUtf8(std::string_view s);

base::Result<DirectorySnapshot> SnapshotFromJson(const platform::json::Value& v);
platform::json::Value SnapshotToJson(const DirectorySnapshot& snapshot);

}  // namespace bundle::internal
