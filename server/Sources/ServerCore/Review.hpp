#pragma once
// A user's rating and notes on a finished job, changed only by applying a JSON patch.
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "ServerCore/JSONValue.hpp"
#include "ServerCore/StoredDate.hpp"

namespace server {

struct Review {
  // A refused patch; the message is shown to the user as it stands.
  struct Invalid : std::runtime_error {
    using std::runtime_error::runtime_error;
    std::string message() const { return what(); }
  };

  std::optional<int64_t> rating;  // 1 to 5
  std::optional<std::string> notes;
  std::optional<std::vector<std::string>> tags;
  std::optional<std::string> by;
  Date at{};

  static constexpr size_t kMaxNotes = 20000;
  static constexpr size_t kMaxBy = 80;

  Review() = default;
  explicit Review(Date at) : at(at) {}

  // No rating, no notes (or empty) and no tags (or none); a name alone is empty.
  bool isEmpty() const;
  // "at" always; the other keys only when present. The stored and the API form are the same.
  JSONValue json() const;
  // Throws JSONError when "at" is missing or not a stored date, or a key has the wrong kind.
  static Review fromJSON(const JSONValue& value);

  // The review after `patch`, or none when it comes out empty. Throws Invalid.
  static std::optional<Review> applying(const JSONValue& patch, const std::optional<Review>& current,
                                        Date now = Clock::now());

  friend bool operator==(const Review&, const Review&) = default;
};

}  // namespace server
