#pragma once
// Progress trees. A long operation reports how far it has got through a tree of weighted units:
// a simple unit has a fixed total (its weight in its parent) and a current amount; a composite
// turns the done fraction of its sub-units into its own current amount, scaled to its weight.
// The root reports an integer value out of a scale to a `RootProgressHandler`; a named sub-unit
// gets a handler of its own, made by the root handler, that sees the unit's own percentage.
//
//   std::shared_ptr<ProgressCompositeUnit> root = CreateRootProgressUnit(handler, 100);
//   auto copy = root->AddSubunit(3.0, u"Copy");
//   copy->Advance(1.5);                          // handler: SetProgress(50, 100)
//   copy->Finalize(Common::Error());             // the copy's own handler: Finalize(success)
//   root->Finalize(Common::Error());             // handler: SetProgress(100, 100), Finalize
//
// Finalize methods let a composite and its sub-units finalize each other: a sub-unit added with
// `PUFM_PARENT_DRIVEN` is finalized with its parent's error when the parent finalizes; a
// composite added with `PUFM_CHILDREN_DRIVEN` finalizes itself, with the merged errors of its
// sub-units, once every sub-unit added with a finalize method has finalized.
//
// Unfinalized units complete themselves when dropped (as success, unless a `Finalize` stored an
// error); a finalized unit refuses reads and reports with 0x15D0015 "The object is invalid.".
//
// Thread-safety: any thread may use any unit. All operations on one tree are serialized by the
// tree's recursive mutex, and the handlers are called with it held, on the reporting thread: a
// handler must not wait for another thread that reports into the same tree.

#include <cstdint>
#include <memory>
#include <string>

#include "platform/hostcommon/error.h"

namespace AppBackup {

enum ProgressUnitType : uint32_t {
  PUT_SIZE_LIMITED = 0,
  PUT_UNLIMITED = 1,
};

// Flags; other bits have no meaning.
enum ProgressUnitFinalizeMethod : uint32_t {
  PUFM_PARENT_DRIVEN = 1,
  PUFM_CHILDREN_DRIVEN = 2,
};

class ProgressUnitView {
 public:
  virtual ~ProgressUnitView() = default;
  virtual double GetTotal() const = 0;
  virtual double GetCurrent() const = 0;
};

class ProgressUnit : public ProgressUnitView {
 public:
  // Clamped to 0 … total; NaN and negative values give 0. Reported even when unchanged.
  virtual void SetCurrent(double value) = 0;
  virtual void Advance(double delta) = 0;
  // The empty error means success.
  virtual void Finalize(const Common::Error& error) = 0;
};

class ProgressCompositeUnit : public ProgressUnitView {
 public:
  virtual ProgressUnitType GetUnitType() const = 0;
  // The denominator of the done fraction: the sum of the sub-units' weights (unlimited) or the
  // size given at creation (size-limited).
  virtual double GetSize() const = 0;

  // Unlimited composites; `finalize_method` holds `ProgressUnitFinalizeMethod` flags.
  virtual std::shared_ptr<ProgressCompositeUnit> AddCompositeSubunit(
      double weight, const std::u16string& name) = 0;
  virtual std::shared_ptr<ProgressCompositeUnit> AddCompositeSubunit(
      double weight, uint32_t finalize_method, const std::u16string& name) = 0;
  // Size-limited composites: once the weights added reach `size`, further sub-units still work
  // but their progress no longer counts.
  virtual std::shared_ptr<ProgressCompositeUnit> AddCompositeSubunit(
      double weight, double size, const std::u16string& name) = 0;
  virtual std::shared_ptr<ProgressCompositeUnit> AddCompositeSubunit(
      double weight, double size, uint32_t finalize_method, const std::u16string& name) = 0;
  // A weight that is not above 0 (NaN included) gives a unit of total 0.
  virtual std::shared_ptr<ProgressUnit> AddSubunit(double weight, const std::u16string& name) = 0;
  // Refuses `PUFM_CHILDREN_DRIVEN`: a simple unit has no sub-units.
  virtual std::shared_ptr<ProgressUnit> AddSubunit(double weight, uint32_t finalize_method,
                                                   const std::u16string& name) = 0;

  // A second call raises nothing and only replaces the error passed on.
  virtual void Finalize(const Common::Error& error) = 0;
};

// Forward every operation to a target; the bases of decorating units.
class ProgressUnitDelegate : public ProgressUnit {
 public:
  explicit ProgressUnitDelegate(std::shared_ptr<ProgressUnit> target);
  double GetTotal() const override;
  double GetCurrent() const override;
  void SetCurrent(double value) override;
  void Advance(double delta) override;
  void Finalize(const Common::Error& error) override;

 protected:
  const std::shared_ptr<ProgressUnit>& target() const { return target_; }

 private:
  std::shared_ptr<ProgressUnit> target_;
};

class ProgressCompositeUnitDelegate : public ProgressCompositeUnit {
 public:
  explicit ProgressCompositeUnitDelegate(std::shared_ptr<ProgressCompositeUnit> target);
  double GetTotal() const override;
  double GetCurrent() const override;
  ProgressUnitType GetUnitType() const override;
  double GetSize() const override;
  std::shared_ptr<ProgressCompositeUnit> AddCompositeSubunit(double weight,
                                                             const std::u16string& name) override;
  std::shared_ptr<ProgressCompositeUnit> AddCompositeSubunit(double weight,
                                                             uint32_t finalize_method,
                                                             const std::u16string& name) override;
  std::shared_ptr<ProgressCompositeUnit> AddCompositeSubunit(double weight, double size,
                                                             const std::u16string& name) override;
  std::shared_ptr<ProgressCompositeUnit> AddCompositeSubunit(double weight, double size,
                                                             uint32_t finalize_method,
                                                             const std::u16string& name) override;
  std::shared_ptr<ProgressUnit> AddSubunit(double weight, const std::u16string& name) override;
  std::shared_ptr<ProgressUnit> AddSubunit(double weight, uint32_t finalize_method,
                                           const std::u16string& name) override;
  void Finalize(const Common::Error& error) override;

 protected:
  const std::shared_ptr<ProgressCompositeUnit>& target() const { return target_; }

 private:
  std::shared_ptr<ProgressCompositeUnit> target_;
};

// Where a tree's progress ends up. Called with the tree's mutex held (see above).
class ProgressHandler {
 public:
  virtual ~ProgressHandler() = default;
  // `value` out of `scale`: (0, scale) when the handler is attached, then once per change of
  // the integer value.
  virtual void SetProgress(uint32_t value, uint32_t scale) = 0;
  // Once, with the error the unit was finalized with (empty: success).
  virtual void Finalize(const Common::Error& error) = 0;
  // The handler of a named sub-unit anywhere in the tree, at scale 100.
  virtual std::unique_ptr<ProgressHandler> CreateUnitProgressHandler(
      const std::u16string& name) = 0;
};

// The handler given for the root of a tree.
class RootProgressHandler : public ProgressHandler {};

// A byte-transfer progress sink. The plug-in only hands out the null one.
class DataTransferProgress {
 public:
  virtual ~DataTransferProgress() = default;
  virtual void OnTransferStarted(uint64_t total_bytes) = 0;
  virtual void OnBytesTransferred(uint64_t bytes) = 0;
  virtual void OnRateChanged(double bytes_per_second) = 0;
  virtual void OnTransferFinished(const Common::Error& error) = 0;
};

// A tree over `handler`: its root is an unlimited composite of total 1, so a root current c
// gives floor(scale × c + 0.5). The handler hears SetProgress(0, scale) at once.
std::shared_ptr<ProgressCompositeUnit> CreateRootProgressUnit(
    std::shared_ptr<RootProgressHandler> handler, uint32_t scale);

// A tree whose reports go nowhere: the root unit over a handler that discards everything.
std::shared_ptr<ProgressCompositeUnit> CreateNullRootProgressObserver();

// A simple unit of total 1 under a null root. It keeps its tree alive; dropping it unfinalized
// completes it and frees the tree.
std::shared_ptr<ProgressUnit> CreateNullProgressUnit();

// A data-transfer sink that ignores every report.
std::shared_ptr<DataTransferProgress> CreateNullDataTransferProgress();

}  // namespace AppBackup
