// Children containers of input items: which child ids one parent has, their walk order and where
// each child's item record lies. `SingleInputChildren` parses one children part of the metadata on
// the first question; `ContainerInputChildren` holds children added one by one; the
// `MulitiInputChildren` unites several containers of one parent and learns lazily which member
// holds which child. One thread at a time; failures are 0x1703E9 (no child there, unknown id) and
// 0x1703EE with the position (a children part whose structure does not fit).
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <vector>

#include "plugin/archive/block/input_streams.h"

namespace ArchiveApi {

inline constexpr uint32_t kNoMember = 0xFFFFFFFF;

// One walk over a container; each kind of container uses its own field.
struct ChildPosition {
  std::optional<uint64_t> stream_cursor;  // ContainerInputChildren: current child id
  std::optional<uint64_t> offset_cursor;  // SingleInputChildren
  uint32_t member = kNoMember;            // MulitiInputChildren
};

class InputChildren {
 public:
  virtual ~InputChildren() = default;
  virtual bool HasChildren() = 0;
  virtual bool MoveNext(ChildPosition& position) = 0;
  virtual bool MovePrev(ChildPosition& position) = 0;
  virtual void ResetPosition(ChildPosition& position) = 0;
  virtual bool IsValidPosition(const ChildPosition& position) = 0;
  virtual bool HasChild(uint64_t id) = 0;
  virtual uint64_t GetChildId(const ChildPosition& position) = 0;
  // A stream over the child's item record, or none.
  virtual std::unique_ptr<InputStream> GetChildItem(const ChildPosition& position) = 0;
  virtual std::unique_ptr<InputStream> GetChildItemById(uint64_t id) = 0;
  virtual uint32_t GetChildCount() = 0;
};

// Ascending walk over an id map of the derived container.
template <typename T>
class ChildContainerWithEnum : public InputChildren {
 public:
  bool HasChildren() override;
  bool MoveNext(ChildPosition& position) override;
  bool MovePrev(ChildPosition& position) override;
  void ResetPosition(ChildPosition& position) override { Cursor(position).reset(); }
  bool IsValidPosition(const ChildPosition& position) override {
    return Cursor(position).has_value();
  }
  bool HasChild(uint64_t id) override;
  uint64_t GetChildId(const ChildPosition& position) override;
  uint32_t GetChildCount() override;

 protected:
  // The map as the container has it; a lazy container fills it first.
  virtual const std::map<uint64_t, T>& Children() = 0;
  static std::optional<uint64_t>& Cursor(ChildPosition& position);
  static const std::optional<uint64_t>& Cursor(const ChildPosition& position) {
    return Cursor(const_cast<ChildPosition&>(position));
  }
};

class ContainerInputChildren : public ChildContainerWithEnum<InputStream*> {
 public:
  // The stream is borrowed; an id already present keeps its first stream.
  void AddChild(uint64_t id, InputStream* record) { children_.try_emplace(id, record); }
  std::unique_ptr<InputStream> GetChildItem(const ChildPosition& position) override;
  std::unique_ptr<InputStream> GetChildItemById(uint64_t id) override;

 protected:
  const std::map<uint64_t, InputStream*>& Children() override { return children_; }

 private:
  std::map<uint64_t, InputStream*> children_;
};

// Where a child's record lies in a children part's subtrees: the offset of its size word, and
// that size.
struct ChildRecordPlace {
  uint32_t offset;
  uint32_t size;
};

class SingleInputChildren : public ChildContainerWithEnum<ChildRecordPlace> {
 public:
  // Keeps its own copy of the children part, read from its current position.
  explicit SingleInputChildren(const InputStream& children_part);
  std::unique_ptr<InputStream> GetChildItem(const ChildPosition& position) override;
  std::unique_ptr<InputStream> GetChildItemById(uint64_t id) override;

 protected:
  const std::map<uint64_t, ChildRecordPlace>& Children() override;

 private:
  void PreloadAllItems();
  std::unique_ptr<InputStream> ChildAt(const ChildRecordPlace& place) const;

  // Held in place: every input item read makes one of these, most of them for leaves.
  InputStream stream_;
  std::unique_ptr<InputStream> subtrees_;
  std::map<uint64_t, ChildRecordPlace> children_;
  bool parsed_ = false;
};

class MulitiInputChildren : public InputChildren {
 public:
  explicit MulitiInputChildren(std::unique_ptr<InputChildren> first = nullptr) {
    AddChildren(std::move(first));
  }
  void AddChildren(std::unique_ptr<InputChildren> container);

  bool HasChildren() override { return !members_.empty(); }
  bool MoveNext(ChildPosition& position) override;
  bool MovePrev(ChildPosition& position) override;
  void ResetPosition(ChildPosition& position) override { position.member = kNoMember; }
  bool IsValidPosition(const ChildPosition& position) override;
  bool HasChild(uint64_t id) override;
  uint64_t GetChildId(const ChildPosition& position) override;
  std::unique_ptr<InputStream> GetChildItem(const ChildPosition& position) override;
  std::unique_ptr<InputStream> GetChildItemById(uint64_t id) override;
  uint32_t GetChildCount() override;

 private:
  void Register(uint64_t id, uint32_t member) { registered_.try_emplace(id, member); }
  InputChildren& Member(const ChildPosition& position, const char* site);

  std::map<uint64_t, uint32_t> registered_;  // id -> member that holds it
  std::vector<std::unique_ptr<InputChildren>> members_;
  // Members in [low, high) may still hold unregistered children.
  uint32_t low_ = 0;
  uint32_t high_ = 0;
};

}  // namespace ArchiveApi
