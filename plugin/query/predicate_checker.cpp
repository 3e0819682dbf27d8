/*
 * Decides whether an item's properties satisfy a predicate tree, and reads those properties from
 * the item's reader. CheckPredicate walks And, Or and Not in Evaluate and sends each leaf to a
 * fresh PredicateChecker, whose Visit leaves the answer in `result_`. Leaves look up the named
 * property and test it as a number, by equality, by set membership, by wildcard or for mere
 * presence. ReadMergedProperties builds a single map that such a check can run on, while
 * ReadAttributesProperties keeps the attributes apart.
 */
#include "plugin/query/predicate_checker.h"

#include <algorithm>
#include <unordered_map>
#include <utility>
#include <vector>

#include "plugin/foundation/errors/error_site.h"
#include "plugin/foundation/text/string_utils.h"
#include "plugin/query/predicate_kind.h"
#include "plugin/query/query_errors.h"

namespace AppBackup {
namespace {

using Detail::PredicateKind;

constexpr std::uint64_t kSiteConstant = 0x3E8B05D2F71A964C;

// A tree that skipped validation may hold a null operand: refused, as validation would.
const PredicateNode* Operand(const PredicateNodePtr& operand) {
  if (operand == nullptr) {
    ThrowQueryError(TARVO_ERROR_SITE(kSiteConstant), kPredicateNodeNotInitializedErrorCode);
  }
  return operand.get();
}

// And, Or and Not on a heap stack: a query may nest them deeper than the call stack allows.
// A frame's stage counts its operands decided so far. A node with more than one holder may sit
// under several parents (And(n, n) nested k deep is 2^k paths over k nodes): the value of such an
// inner node is kept, so it is decided once.
bool Evaluate(const PredicateNode& root, const PropertyMap& properties) {
  struct Frame {
    const PredicateNode* node;
    Detail::PredicateShape shape;
    int stage;
    bool shared;
  };
  std::vector<Frame> frames;
  std::unordered_map<const PredicateNode*, bool> shared_values;
  bool value = true;
  const PredicateNode* next = &root;
  bool next_shared = false;
  // Each turn either decides `next` and clears it, or pushes it and goes down to its left operand;
  // a decided value then goes to the frame on top. For And(a, b) with a false: the And is pushed,
  // a gives false, the frame's stage becomes 1, the And is decided and popped, and b is never
  // looked at.
  for (;;) {
    if (next != nullptr) {
      const auto known = next_shared ? shared_values.find(next) : shared_values.end();
      if (known != shared_values.end()) {
        value = known->second;
        next = nullptr;
      } else if (const Detail::PredicateShape shape = Detail::GetPredicateShape(*next);
                 shape.kind == PredicateKind::kLeaf) {
        PredicateChecker leaf(properties);
        next->Accept(leaf);
        value = leaf.Result();
        next = nullptr;
      } else {
        frames.push_back({next, shape, 0, next_shared});
        // A holder outside the tree counts as well; that costs an entry in `shared_values` but
        // does not change the result.
        next_shared = shape.left->use_count() > 1;
        next = Operand(*shape.left);
        continue;
      }
    }
    if (frames.empty()) return value;
    Frame& frame = frames.back();
    ++frame.stage;
    // At stage 2 the last operand's value is already the node's: an And gets there only after a
    // true left side, an Or only after a false one, so nothing has to be combined.
    const bool decided = frame.stage == 2 || frame.shape.kind == PredicateKind::kNot ||
                         (frame.shape.kind == PredicateKind::kAnd && !value) ||
                         (frame.shape.kind == PredicateKind::kOr && value);
    if (decided) {
      if (frame.shape.kind == PredicateKind::kNot) value = !value;
      // Stored after the inversion for Not and before the pop, which destroys `frame`.
      if (frame.shared) shared_values.emplace(frame.node, value);
      frames.pop_back();
    } else {
      next_shared = frame.shape.right->use_count() > 1;
      next = Operand(*frame.shape.right);
    }
  }
}

std::uint64_t GetNumber(const PropertyMap& properties, const std::string& name) {
  std::uint64_t number = 0;
  ExtractPropertyValue(GetPropertyValue(properties, name), number);
  return number;
}

// True for an empty set too; the lower bound then finds the end and the value counts as not
// contained.
bool HoldsOneKind(const AttributeInSetPredicateNode::ValueSet& values, std::size_t kind) {
  return std::all_of(values.begin(), values.end(),
                     [kind](const PropertyValueType& element) { return element.index() == kind; });
}

// Copies the entries `source` adds to `target`; takes `source` over when nothing else holds it.
void MergeInto(PropertyMapHolder& source, PropertyMapHolder& target) {
  if (source == nullptr) return;
  // Taking the map over saves a copy, but `target` then points to a different map than before. A
  // source with another holder must be copied, since later merges insert into `target` and would
  // change that holder's map.
  if (target->empty() && source.use_count() == 1) {
    target = std::move(source);
    return;
  }
  // An insert leaves a name that is already there alone, so the attribute read first wins: if ids
  // 0 and 5 both have "Size" and 0 is read first, its value stays.
  for (const auto& entry : *source) target->insert(entry);
}

// Calls `read` for each selected attribute id, in the order that decides which value wins.
template <class Read>
void ForEachSelectedAttribute(const DataReader& reader, const AttributeIdSet& attribute_ids,
                              Read read) {
  if (attribute_ids.IsEmpty()) {
    std::vector<std::uint32_t> ids;
    reader.GetAttributeRanks(ids);
    for (const std::uint32_t id : ids) read(id);
    return;
  }
  for (const std::uint32_t id : attribute_ids.Get()) {
    if (reader.HasAttributes(id)) read(id);
  }
}

}  // namespace

void PredicateChecker::Visit(const AndPredicateNode& node) {
  result_ = Evaluate(node, properties_);
}
void PredicateChecker::Visit(const OrPredicateNode& node) { result_ = Evaluate(node, properties_); }
void PredicateChecker::Visit(const NotPredicateNode& node) {
  result_ = Evaluate(node, properties_);
}

void PredicateChecker::Visit(const AttributeLessPredicateNode& node) {
  result_ = GetNumber(properties_, node.AttributeName()) < node.Value();
}

void PredicateChecker::Visit(const AttributeGreaterPredicateNode& node) {
  result_ = GetNumber(properties_, node.AttributeName()) > node.Value();
}

void PredicateChecker::Visit(const AttributeEqualsPredicateNode& node) {
  result_ =
      ArePropertyValuesEqual(GetPropertyValue(properties_, node.AttributeName()), node.Value());
}

void PredicateChecker::Visit(const AttributeInSetPredicateNode& node) {
  result_ =
      ContainsPropertyValue(node.Values(), GetPropertyValue(properties_, node.AttributeName()));
}

void PredicateChecker::Visit(const AttributeMatchesPredicateNode& node) {
  std::u16string text;
  ExtractPropertyValue(GetPropertyValue(properties_, node.AttributeName()), text);
  result_ = node.CaseSensitive() ? MatchWildcard(node.Pattern(), text)
                                 : MatchWildcard(ToLower(node.Pattern()), ToLower(text));
}

void PredicateChecker::Visit(const AttributeExistsPredicateNode& node) {
  result_ = properties_.find(node.AttributeName()) != properties_.end();
}

bool CheckPredicate(const PredicateNode& root, const PropertyMap& properties) {
  return Evaluate(root, properties);
}

bool ArePropertyValuesEqual(const PropertyValueType& a, const PropertyValueType& b) {
  if (a.index() == b.index()) return EqualSameKind(a, b);
  bool equal = false;
  // The first conversion that applies decides, even when it leaves `equal` false, so the order of
  // the kinds is part of the result. If none applies the values are unequal.
  if (TryEqualAs<Common::Guid>(a, b, equal) || TryEqualAs<PropertyBytes>(a, b, equal) ||
      TryEqualAs<std::u16string>(a, b, equal) || TryEqualAs<std::string>(a, b, equal) ||
      TryEqualAs<std::uint64_t>(a, b, equal)) {
    return equal;
  }
  return false;
}

// Used for set membership, where equality means that neither value is less than the other. A guid
// against a number or a flag is turned away first, because a pair without an order in either
// direction would otherwise pass as equivalent.
bool ArePropertyValuesEquivalent(const PropertyValueType& a, const PropertyValueType& b) {
  const auto unordered_with_guid = [](const PropertyValueType& guid,
                                      const PropertyValueType& other) {
    return guid.index() == kGuidKind &&
           (other.index() == kNumberKind || other.index() == kFlagKind);
  };
  if (unordered_with_guid(a, b) || unordered_with_guid(b, a)) return false;
  return !IsPropertyValueLess(a, b) && !IsPropertyValueLess(b, a);
}

bool ContainsPropertyValue(const AttributeInSetPredicateNode::ValueSet& values,
                           const PropertyValueType& value) {
  // Over one kind the set's order is the kind's own, and a lower bound finds the equivalent
  // element. Across kinds values convert (9 = "9") in no order a set could keep (9 < 10,
  // 10 < "9"), so every element is tried.
  if (HoldsOneKind(values, value.index())) {
    // The lower bound is the first element not less than the value, so one more comparison tells a
    // hit from a larger neighbour: in {3, 9} the value 5 lands on 9 and is refused because 5 < 9.
    const auto found = values.lower_bound(value);
    return found != values.end() && !IsPropertyValueLess(value, *found);
  }
  return std::any_of(values.begin(), values.end(), [&value](const PropertyValueType& element) {
    return ArePropertyValuesEquivalent(element, value);
  });
}

// `position` is the number of text units consumed so far. For "a*c" against "abc": "a" moves it to
// 1, the star only sets a flag, and "c" is found at offset 1 of the rest "bc", which moves it to
// 3, the end of the text. After a backslash the next special character is compared as a literal.
bool MatchWildcard(const std::u16string& pattern, const std::u16string& text) {
  std::size_t position = 0;
  bool escaped = false;
  bool star = false;
  for (std::size_t start = 0; start < pattern.size();) {
    const char16_t unit = pattern[start];
    const bool special = unit == u'*' || unit == u'?' || unit == u'\\';
    std::size_t end = start + 1;
    if (!special) {
      while (end < pattern.size() && pattern[end] != u'*' && pattern[end] != u'?' &&
             pattern[end] != u'\\') {
        ++end;
      }
    }
    const std::u16string_view token(pattern.data() + start, end - start);
    start = end;
    if (special && !escaped) {
      if (unit == u'?') {
        ++position;
      } else if (unit == u'*') {
        star = true;
      }
      escaped = unit == u'\\';
      continue;
    }
    // After '?' tokens the position may lie past the end: no literal can stand there.
    if (position > text.size()) return false;
    const std::u16string_view rest = std::u16string_view(text).substr(position);
    if (star) {
      if (position >= text.size()) return false;
      const std::size_t found = rest.find(token);
      if (found == std::u16string_view::npos) return false;
      position += found + token.size();
    } else {
      if (rest.substr(0, token.size()) != token) return false;
      position += token.size();
    }
    escaped = false;
    star = false;
  }
  // A trailing star accepts whatever text is left, but '?' may have moved the position too far:
  // "a?*" against "a" ends at 2 > 1 and fails. An empty pattern matches only an empty text.
  return star ? position <= text.size() : position == text.size();
}

// Entries already in `result` win over those read here.
void ReadMergedProperties(const DataReader& reader, const AttributeIdSet& attribute_ids,
                          PropertyMapHolder& result) {
  if (result == nullptr) result = std::make_shared<PropertyMap>();
  ForEachSelectedAttribute(reader, attribute_ids, [&](std::uint32_t id) {
    PropertyMapHolder properties;
    reader.ReadProperties(id, properties);
    MergeInto(properties, result);
  });
}

// An id that is already in `result` gets its holder replaced, and entries for ids that are not
// selected stay as they were.
void ReadAttributesProperties(const DataReader& reader, const AttributeIdSet& attribute_ids,
                              std::map<std::uint32_t, PropertyMapHolder>& result) {
  ForEachSelectedAttribute(reader, attribute_ids, [&](std::uint32_t id) {
    PropertyMapHolder properties;
    reader.ReadProperties(id, properties);
    result[id] = std::move(properties);
  });
}

}  // namespace AppBackup
