/*
 * Applies a client's JSON patch to a rating record and converts the record to and from its stored
 * form. applying checks the field names, then lets one helper per field validate and set it on a
 * copy. A key that is absent leaves its field alone, while null clears it. A record with nothing
 * left but a name and a date comes out as none.
 */
#include "ServerCore/Review.hpp"

#include <algorithm>

#include "ServerCore/JSONRead.hpp"
#include "ServerCore/Unicode.hpp"

namespace server {
namespace {

void applyRating(Review& review, const JSONValue& value) {
  if (value.isNull()) {
    review.rating.reset();
    return;
  }
  auto rating = value.asInt();
  if (!rating || *rating < 1 || *rating > 5) throw Review::Invalid("rating must be 1 to 5, or null");
  review.rating = *rating;
}

void applyNotes(Review& review, const JSONValue& value) {
  if (value.isNull()) {
    review.notes.reset();
    return;
  }
  auto text = value.asString();
  if (!text) throw Review::Invalid("notes must be a string");
  // A text never has more graphemes than bytes, so the costly count runs only when the byte size
  // already exceeds the limit.
  if (text->size() > Review::kMaxNotes && unicode::graphemeCount(*text) > Review::kMaxNotes) {
    throw Review::Invalid("notes are limited to 20,000 characters");
  }
  review.notes = *text;
}

void applyTags(Review& review, const JSONValue& value) {
  if (value.isNull()) {
    review.tags.reset();
    return;
  }
  auto items = value.asArray();
  // Every item is checked before the list is built, so the loop below can dereference asString.
  if (!items || std::any_of(items->begin(), items->end(), [](const auto& v) { return !v.asString(); })) {
    throw Review::Invalid("tags must be a list of strings");
  }
  std::vector<std::string> tags;
  for (const auto& item : *items) {
    auto tag = unicode::trimHorizontalSpace(*item.asString());
    if (tag.empty()) continue;
    // The first spelling is kept: [" a ", "a", ""] becomes ["a"], and tags that differ only in how
    // an accent is encoded count as the same.
    if (std::any_of(tags.begin(), tags.end(), [&](const auto& t) { return unicode::canonicallyEqual(t, tag); })) continue;
    tags.push_back(std::move(tag));
  }
  review.tags = std::move(tags);
}

void applyBy(Review& review, const JSONValue& value) {
  if (value.isNull()) {
    review.by.reset();
    return;
  }
  auto text = value.asString();
  if (!text) throw Review::Invalid("by must be a string");
  // A long name is cut to its first 80 graphemes, where long notes are refused.
  review.by = text->size() > Review::kMaxBy ? unicode::graphemePrefix(*text, Review::kMaxBy) : *text;
}

}  // namespace

bool Review::isEmpty() const {
  return !rating && (!notes || notes->empty()) && (!tags || tags->empty());
}

JSONValue Review::json() const {
  JSONValue::Object out{{"at", formatStoredDate(at)}};
  if (rating) out.emplace("rating", *rating);
  if (notes) out.emplace("notes", *notes);
  if (tags) out.emplace("tags", JSONValue::arrayOf(*tags));
  if (by) out.emplace("by", *by);
  return JSONValue(std::move(out));
}

// The limits on rating, notes and name are enforced when a patch is applied; this reads the stored
// values as they are.
Review Review::fromJSON(const JSONValue& value) {
  json::Reader read(value, "review");
  auto at = parseStoredDate(read.string("at"));
  if (!at) throw JSONError("review: \"at\" must be a date");
  Review review(*at);
  if (read.has("rating")) review.rating = read.integer("rating");
  review.notes = read.optionalString("notes");
  if (read.has("tags")) review.tags = read.strings("tags");
  review.by = read.optionalString("by");
  return review;
}

std::optional<Review> Review::applying(const JSONValue& patch, const std::optional<Review>& current, Date now) {
  auto members = patch.asObject();
  if (!members) throw Invalid("the body must be a JSON object");
  // Unknown keys are refused before any field is applied, so a misspelt name is reported and not
  // silently ignored.
  for (const auto& [key, value] : *members) {
    if (key != "rating" && key != "notes" && key != "tags" && key != "by") {
      throw Invalid("unknown field " + key + " (rating, notes, tags, by)");
    }
  }
  // Work happens on a copy, so an Invalid thrown halfway leaves the caller's record as it was.
  Review review = current.value_or(Review(now));
  // The date moves with each patch, even one with no members.
  review.at = now;
  if (auto v = patch.get("rating")) applyRating(review, *v);
  if (auto v = patch.get("notes")) applyNotes(review, *v);
  if (auto v = patch.get("tags")) applyTags(review, *v);
  if (auto v = patch.get("by")) applyBy(review, *v);
  if (review.isEmpty()) return std::nullopt;
  return review;
}

}  // namespace server
