#include "plugin/progress/progress.h"

#include <cmath>
#include <map>
#include <mutex>
#include <type_traits>
#include <utility>
#include <vector>

#include "plugin/foundation/errors/error.h"
#include "plugin/foundation/errors/trace.h"
#include "plugin/foundation/system/disposable.h"
#include "plugin/foundation/threads/mutex.h"

// How the pieces fit: every unit owns an observer, its link to the parent. A sub-unit's observer
// forwards each report to its master (the composite that made the sub-unit); the root's observer
// turns the root's fraction into an integer value for the root handler, and a named unit's
// observer does the same for the unit's own handler before forwarding. One recursive mutex per
// tree, made with the root observer, serializes every report from the unit to the handler.
//
// Finalize methods: a composite wraps a sub-unit added with a finalize method (when it takes
// part in driving) in a ParentDrivingProgressUnit and keeps the wrapper in its registry until it
// finalizes. The caller's handle holds the wrapper and the parent through LifeCycleCompletion;
// the observer links of such sub-units are weak, so only those handles and the registries keep
// units alive.

namespace Core::Detail {

// Deleter of a caller's handle on a wrapped sub-unit: the handle keeps the wrapper and its parent
// composite alive, and lets go of the wrapper first.
class LifeCycleCompletion {
 public:
  LifeCycleCompletion(std::shared_ptr<AppBackup::ProgressCompositeUnit> parent,
                      std::shared_ptr<AppBackup::ProgressUnitView> wrapper)
      : parent_(std::move(parent)), wrapper_(std::move(wrapper)) {}

  void operator()(const AppBackup::ProgressUnitView*) {
    wrapper_.reset();
    parent_.reset();
  }

 private:
  std::shared_ptr<AppBackup::ProgressCompositeUnit> parent_;
  std::shared_ptr<AppBackup::ProgressUnitView> wrapper_;
};

}  // namespace Core::Detail

namespace AppBackup {

namespace {

constexpr uint64_t kSiteConstant = 0x5C3A91E7D24B086F;

// Sites carry the operation's name, whichever function raises on its behalf.
#define PROGRESS_SITE(name) TARVO_ERROR_SITE_AT(kSiteConstant, name, __LINE__)

constexpr uint32_t kUnitHandlerScale = 100;

// Clamps a done fraction to 0 … 1 (NaN counts as done, as a division 0/0 never reaches here).
double ClampFraction(double fraction) {
  if (!(fraction < 1)) return 1;
  if (!(fraction > 0)) return 0;
  return fraction;
}

double NonNegativeWeight(double weight) { return weight > 0 ? weight : 0; }

void TraceDroppedError(const Common::Error& error) { TraceErrorAsDebug(error); }

// ---------------------------------------------------------------------------------------------
// Internal interfaces.

class Finalizable {
 public:
  virtual void Finalize(const Common::Error& error) = 0;
  virtual ~Finalizable() = default;
};

// Told by a wrapped sub-unit when it has finalized.
class FinalizeObserver {
 public:
  virtual void OnFinalized(const Finalizable* unit, const Common::Error& error) = 0;

 protected:
  ~FinalizeObserver() = default;
};

class ProgressObserver;

// The observer a new observer forwards to: exactly one of the two is set. The strong form keeps
// the master alive.
struct MasterObserverLink {
  std::shared_ptr<ProgressObserver> strong;
  std::weak_ptr<ProgressObserver> weak;
};

class ProgressObserver : public Finalizable {
 public:
  virtual std::shared_ptr<Mutex> GetMutex() = 0;
  virtual void OnChangedCurrent(double old_value, double new_value) = 0;
  virtual void OnChangedTotal(double old_value, double new_value) = 0;
  // Travels up to the root, which makes the observer; `link` names its master.
  virtual std::unique_ptr<ProgressObserver> CreateUnitProgressObserver(
      MasterObserverLink&& link, const std::u16string& name) = 0;
  // Throws 0x15D0015 at `site` when no longer live.
  virtual void EnsureValidity(const Common::LineTag& site) = 0;
};

// ---------------------------------------------------------------------------------------------
// Observers.

// The part of the root and named-unit observers that reports to a handler.
class ProgressObserverBase : public ProgressObserver, protected Disposable {
 public:
  void EnsureValidity(const Common::LineTag& site) override { CheckNotNull(GetLiveFlag(), site); }

  void Finalize(const Common::Error& error) override {
    CheckNotNull(GetLiveFlag(), PROGRESS_SITE("Finalize"));
    error_ = error;
    if (Dispose()) Complete();
  }

 protected:
  ProgressObserverBase(std::shared_ptr<ProgressHandler> handler, uint32_t scale)
      : handler_(std::move(handler)), scale_(scale) {}

  // Counts the unit as complete and finalizes the handler.
  virtual void Complete() = 0;

  // For the destructors of the final classes, where Complete still dispatches to them.
  void CompleteIfLive() noexcept {
    if (!Dispose()) return;
    try {
      std::shared_ptr<Mutex> mutex = GetMutex();
      std::lock_guard lock(*mutex);
      Complete();
    } catch (const Common::Error& error) {
      TraceDroppedError(error);
    }
  }

  void SetCurrent(double value) {
    current_ = value;
    Report();
  }
  void SetTotal(double value) {
    total_ = value;
    Report();
  }
  void FinishHandler() {
    current_ = total_;
    Report();
    handler_->Finalize(error_);
  }
  double current() const { return current_; }
  double total() const { return total_; }

 private:
  // The handler hears at most one call per whole step of its scale.
  void Report() {
    int64_t value = 0;
    if (total_ > 0) {
      value = static_cast<int64_t>(std::floor(scale_ * ClampFraction(current_ / total_) + 0.5));
    }
    const uint32_t reported = static_cast<uint32_t>(value);
    if (reported != last_reported_) {
      last_reported_ = reported;
      handler_->SetProgress(reported, scale_);
    }
  }

  std::shared_ptr<ProgressHandler> handler_;
  uint32_t scale_;
  uint32_t last_reported_ = 0;
  double total_ = 0;
  double current_ = 0;
  Common::Error error_;
};

// The forwarding part of the sub-unit observers.
class MasterLink {
 public:
  explicit MasterLink(MasterObserverLink&& link) : link_(std::move(link)) {
    std::shared_ptr<ProgressObserver> master = Get();
    if (master == nullptr) ThrowExpressionError(PROGRESS_SITE("ProgressObserverSlave"), "observer");
    mutex_ = master->GetMutex();
  }

  const std::shared_ptr<Mutex>& mutex() const { return mutex_; }

  // Reports to a master that has gone are dropped.
  void ForwardCurrent(double old_value, double new_value) {
    if (std::shared_ptr<ProgressObserver> master = Get()) {
      master->OnChangedCurrent(old_value, new_value);
    }
  }
  void ForwardTotal(double old_value, double new_value) {
    if (std::shared_ptr<ProgressObserver> master = Get()) {
      master->OnChangedTotal(old_value, new_value);
    }
  }
  std::unique_ptr<ProgressObserver> ForwardCreate(MasterObserverLink&& link,
                                                  const std::u16string& name) {
    std::shared_ptr<ProgressObserver> master = Get();
    if (master == nullptr) {
      ThrowExpressionError(PROGRESS_SITE("CreateUnitProgressObserver"), "observer");
    }
    return master->CreateUnitProgressObserver(std::move(link), name);
  }

 private:
  std::shared_ptr<ProgressObserver> Get() const {
    return link_.strong != nullptr ? link_.strong : link_.weak.lock();
  }

  MasterObserverLink link_;
  std::shared_ptr<Mutex> mutex_;
};

// The observer of an unnamed unit: forwards, and on finalizing counts the unit at its total.
// Errors go no further; a second Finalize does nothing.
class TranslatingProgressObserver : public ProgressObserver, protected Disposable {
 public:
  explicit TranslatingProgressObserver(MasterObserverLink&& link) : master_(std::move(link)) {}
  ~TranslatingProgressObserver() override {
    if (!Dispose()) return;
    try {
      std::lock_guard lock(*master_.mutex());
      master_.ForwardCurrent(current_, total_);
    } catch (const Common::Error& error) {
      TraceDroppedError(error);
    }
  }

  std::shared_ptr<Mutex> GetMutex() override { return master_.mutex(); }
  void EnsureValidity(const Common::LineTag& site) override { CheckNotNull(GetLiveFlag(), site); }

  void OnChangedCurrent(double old_value, double new_value) override {
    CheckNotNull(GetLiveFlag(), PROGRESS_SITE("OnChangedCurrent"));
    master_.ForwardCurrent(old_value, new_value);
    current_ = new_value;
  }
  void OnChangedTotal(double old_value, double new_value) override {
    CheckNotNull(GetLiveFlag(), PROGRESS_SITE("OnChangedTotal"));
    master_.ForwardTotal(old_value, new_value);
    total_ = new_value;
  }
  void Finalize(const Common::Error&) override {
    if (Dispose()) master_.ForwardCurrent(current_, total_);
  }
  std::unique_ptr<ProgressObserver> CreateUnitProgressObserver(
      MasterObserverLink&& link, const std::u16string& name) override {
    CheckNotNull(GetLiveFlag(), PROGRESS_SITE("CreateUnitProgressObserver"));
    return master_.ForwardCreate(std::move(link), name);
  }

 private:
  MasterLink master_;
  double current_ = 0;
  double total_ = 0;
};

// Stands between a full size-limited composite and the units added after it filled up: takes
// their reports and drops them.
class TranslatingProgressObserverStub final : public TranslatingProgressObserver {
 public:
  using TranslatingProgressObserver::TranslatingProgressObserver;

  void OnChangedCurrent(double, double) override {
    CheckNotNull(GetLiveFlag(), PROGRESS_SITE("OnChangedCurrent"));
  }
  void OnChangedTotal(double, double) override {
    CheckNotNull(GetLiveFlag(), PROGRESS_SITE("OnChangedTotal"));
  }
};

// The observer of a named unit: reports the unit's own fraction to the unit's handler (scale
// 100) and forwards to its master.
class UnitProgressObserver final : public ProgressObserverBase {
 public:
  UnitProgressObserver(std::shared_ptr<ProgressHandler> handler, MasterObserverLink&& link)
      : ProgressObserverBase(Announced(std::move(handler)), kUnitHandlerScale),
        master_(std::move(link)) {}
  ~UnitProgressObserver() override { CompleteIfLive(); }

  std::shared_ptr<Mutex> GetMutex() override { return master_.mutex(); }

  void OnChangedCurrent(double old_value, double new_value) override {
    CheckNotNull(GetLiveFlag(), PROGRESS_SITE("OnChangedCurrent"));
    SetCurrent(new_value);
    master_.ForwardCurrent(old_value, new_value);
  }
  void OnChangedTotal(double old_value, double new_value) override {
    CheckNotNull(GetLiveFlag(), PROGRESS_SITE("OnChangedTotal"));
    SetTotal(new_value);
    master_.ForwardTotal(old_value, new_value);
  }
  std::unique_ptr<ProgressObserver> CreateUnitProgressObserver(
      MasterObserverLink&& link, const std::u16string& name) override {
    CheckNotNull(GetLiveFlag(), PROGRESS_SITE("CreateUnitProgressObserver"));
    return master_.ForwardCreate(std::move(link), name);
  }

 private:
  static std::shared_ptr<ProgressHandler> Announced(std::shared_ptr<ProgressHandler> handler) {
    handler->SetProgress(0, kUnitHandlerScale);
    return handler;
  }

  void Complete() override {
    master_.ForwardCurrent(current(), total());
    FinishHandler();
  }

  MasterLink master_;
};

// The observer of a root unit; it alone makes observers, so every unit handler of a tree comes
// from the root handler.
class RootProgressObserver final : public ProgressObserverBase {
 public:
  RootProgressObserver(std::shared_ptr<RootProgressHandler> handler, uint32_t scale)
      : ProgressObserverBase(handler, scale),
        mutex_(std::make_shared<Mutex>()),
        root_handler_(std::move(handler)) {}
  ~RootProgressObserver() override { CompleteIfLive(); }

  std::shared_ptr<Mutex> GetMutex() override { return mutex_; }

  void OnChangedCurrent(double, double new_value) override {
    CheckNotNull(GetLiveFlag(), PROGRESS_SITE("OnChangedCurrent"));
    SetCurrent(new_value);
  }
  void OnChangedTotal(double, double new_value) override {
    CheckNotNull(GetLiveFlag(), PROGRESS_SITE("OnChangedTotal"));
    SetTotal(new_value);
  }
  std::unique_ptr<ProgressObserver> CreateUnitProgressObserver(
      MasterObserverLink&& link, const std::u16string& name) override {
    CheckNotNull(GetLiveFlag(), PROGRESS_SITE("CreateUnitProgressObserver"));
    if (name.empty()) return std::make_unique<TranslatingProgressObserver>(std::move(link));
    std::shared_ptr<ProgressHandler> handler = root_handler_->CreateUnitProgressHandler(name);
    CheckNotNull(handler.get(), PROGRESS_SITE("CreateUnitProgressObserver"));
    return std::make_unique<UnitProgressObserver>(std::move(handler), std::move(link));
  }

 private:
  void Complete() override { FinishHandler(); }

  // The tree's mutex: every observer of the tree holds it, so it outlives them all.
  std::shared_ptr<Mutex> mutex_;
  std::shared_ptr<RootProgressHandler> root_handler_;
};

// ---------------------------------------------------------------------------------------------
// Units.

class ProgressUnitImpl final : public ProgressUnit {
 public:
  ProgressUnitImpl(std::unique_ptr<ProgressObserver> observer, double total)
      : observer_(std::move(observer)), mutex_(observer_->GetMutex()), total_(total) {}

  ProgressObserver& observer() { return *observer_; }

  double GetTotal() const override {
    std::lock_guard lock(*mutex_);
    observer_->EnsureValidity(PROGRESS_SITE("GetTotal"));
    return total_;
  }
  double GetCurrent() const override {
    std::lock_guard lock(*mutex_);
    observer_->EnsureValidity(PROGRESS_SITE("GetCurrent"));
    return current_;
  }
  void SetCurrent(double value) override {
    std::lock_guard lock(*mutex_);
    Store(value);
  }
  void Advance(double delta) override {
    std::lock_guard lock(*mutex_);
    Store(current_ + delta);
  }
  void Finalize(const Common::Error& error) override {
    std::lock_guard lock(*mutex_);
    observer_->Finalize(error);
  }

 private:
  void Store(double value) {
    if (!(value > 0)) value = 0;
    if (value > total_) value = total_;
    const double old_value = current_;
    current_ = value;
    observer_->OnChangedCurrent(old_value, value);
  }

  // The observer completes the unit when it is deleted still live.
  std::unique_ptr<ProgressObserver> observer_;
  std::shared_ptr<Mutex> mutex_;
  double total_;
  double current_ = 0;
};

class ProgressCompositeUnitBase : public ProgressCompositeUnit,
                                  public ProgressObserver,
                                  public FinalizeObserver,
                                  private Disposable,
                                  public std::enable_shared_from_this<ProgressCompositeUnitBase> {
 public:
  ProgressCompositeUnitBase(std::unique_ptr<ProgressObserver> observer, double weight,
                            uint32_t finalize_method)
      : observer_(std::move(observer)),
        mutex_(observer_->GetMutex()),
        weight_(weight),
        finalize_method_(finalize_method) {}

  ~ProgressCompositeUnitBase() override {
    try {
      std::lock_guard lock(*mutex_);
      if (Dispose()) FinalizeOnce();
    } catch (const Common::Error& error) {
      TraceDroppedError(error);
    }
  }

  ProgressObserver& observer() const { return *observer_; }
  // The wrapper its parent made for it, if any; set once, under the tree mutex.
  void SetWrapper(std::weak_ptr<Finalizable> wrapper) { wrapper_ = std::move(wrapper); }

  double GetTotal() const override {
    std::lock_guard lock(*mutex_);
    observer_->EnsureValidity(PROGRESS_SITE("GetTotal"));
    return weight_;
  }
  double GetCurrent() const override {
    std::lock_guard lock(*mutex_);
    observer_->EnsureValidity(PROGRESS_SITE("GetCurrent"));
    return weighted_current_;
  }

  std::shared_ptr<ProgressCompositeUnit> AddCompositeSubunit(double weight,
                                                             const std::u16string& name) override {
    return AddComposite(weight, nullptr, 0, name, false);
  }
  std::shared_ptr<ProgressCompositeUnit> AddCompositeSubunit(double weight,
                                                             uint32_t finalize_method,
                                                             const std::u16string& name) override {
    return AddComposite(weight, nullptr, finalize_method, name, true);
  }
  std::shared_ptr<ProgressCompositeUnit> AddCompositeSubunit(double weight, double size,
                                                             const std::u16string& name) override {
    return AddComposite(weight, &size, 0, name, false);
  }
  std::shared_ptr<ProgressCompositeUnit> AddCompositeSubunit(double weight, double size,
                                                             uint32_t finalize_method,
                                                             const std::u16string& name) override {
    return AddComposite(weight, &size, finalize_method, name, true);
  }
  std::shared_ptr<ProgressUnit> AddSubunit(double weight, const std::u16string& name) override {
    return AddSimple(weight, 0, name, false);
  }
  std::shared_ptr<ProgressUnit> AddSubunit(double weight, uint32_t finalize_method,
                                           const std::u16string& name) override {
    if ((finalize_method & PUFM_CHILDREN_DRIVEN) != 0) {
      ThrowExpressionError(PROGRESS_SITE("AddSubunit"), "!(finalizeMethod & PUFM_CHILDREN_DRIVEN)");
    }
    return AddSimple(weight, finalize_method, name, true);
  }

  // No validity check: a later call only replaces the error stored.
  void Finalize(const Common::Error& error) override {
    std::lock_guard lock(*mutex_);
    error_ = error;
    if (Dispose()) FinalizeOnce();
  }

  // As the observer of the sub-units' observers.
  std::shared_ptr<Mutex> GetMutex() override { return mutex_; }
  void OnChangedCurrent(double old_value, double new_value) override {
    observer_->EnsureValidity(PROGRESS_SITE("OnChangedCurrent"));
    sum_of_currents_ += new_value - old_value;
    Aggregate();
  }
  void OnChangedTotal(double old_value, double new_value) override {
    observer_->EnsureValidity(PROGRESS_SITE("OnChangedTotal"));
    sum_of_totals_ += new_value - old_value;
    Aggregate();
  }
  std::unique_ptr<ProgressObserver> CreateUnitProgressObserver(
      MasterObserverLink&& link, const std::u16string& name) override {
    return observer_->CreateUnitProgressObserver(std::move(link), name);
  }
  void EnsureValidity(const Common::LineTag&) override {
    CheckNotNull(GetLiveFlag(), PROGRESS_SITE("EnsureValidity"));
  }

  // A registered sub-unit has finalized: it leaves the registry, and a children-driven
  // composite piles up its error and finalizes with the last one.
  void OnFinalized(const Finalizable* unit, const Common::Error& error) override {
    std::shared_ptr<Finalizable> released;  // let go outside the lock
    std::lock_guard lock(*mutex_);
    if (auto entry = registry_.find(unit); entry != registry_.end()) {
      released = std::move(entry->second.unit);
      registry_.erase(entry);
    }
    if ((finalize_method_ & PUFM_CHILDREN_DRIVEN) != 0) {
      error_ = MergeErrors(error_, error);
      if (registry_.empty()) {
        // A wrapped composite finalizes through its wrapper, so that its own parent's registry
        // learns of it too (and a children-driven parent can complete in turn).
        const Common::Error merged = error_;
        std::shared_ptr<Finalizable> wrapper = wrapper_.lock();
        if (wrapper != nullptr && IsLive()) {
          wrapper->Finalize(merged);
        } else {
          Finalize(merged);
        }
      }
    }
  }

 protected:
  // Sum of totals (unlimited) or the size (size-limited).
  virtual bool IsFull() const = 0;

  double sum_of_totals() const { return sum_of_totals_; }
  Mutex& tree_mutex() const { return *mutex_; }

 private:
  struct RegistryEntry {
    std::shared_ptr<Finalizable> unit;
    bool parent_driven;
  };

  // `make` builds the unit over its observer and total.
  template <class T, class Make>
  std::shared_ptr<T> AddUnit(const Common::LineTag& site, uint32_t finalize_method,
                             const std::u16string& name, bool wrappable, double weight,
                             const Make& make);

  std::shared_ptr<ProgressCompositeUnit> AddComposite(double weight, const double* size,
                                                      uint32_t finalize_method,
                                                      const std::u16string& name, bool wrappable);
  std::shared_ptr<ProgressUnit> AddSimple(double weight, uint32_t finalize_method,
                                          const std::u16string& name, bool wrappable);

  // The link a new sub-unit's observer gets to this composite: weak when the two finalize each
  // other, so that only the caller's handle and the registry keep them alive.
  MasterObserverLink LinkFor(uint32_t finalize_method) {
    std::shared_ptr<ProgressCompositeUnitBase> self = shared_from_this();
    if ((finalize_method_ & PUFM_CHILDREN_DRIVEN) != 0 ||
        (finalize_method & PUFM_PARENT_DRIVEN) != 0) {
      return MasterObserverLink{nullptr, std::shared_ptr<ProgressObserver>(self)};
    }
    return MasterObserverLink{std::shared_ptr<ProgressObserver>(self), {}};
  }

  template <class T, class Unit>
  std::shared_ptr<T> Wrap(std::shared_ptr<Unit> unit, uint32_t finalize_method);

  void Aggregate() {
    const double old_value = weighted_current_;
    const double size = GetSize();
    weighted_current_ = size > 0 ? ClampFraction(sum_of_currents_ / size) * weight_ : 0;
    observer_->OnChangedCurrent(old_value, weighted_current_);
  }

  // The one-time finalization; the tree mutex is held. Parent-driven sub-units finalize (and
  // count as complete here) before this composite reports itself complete to its parent.
  void FinalizeOnce() {
    const Common::Error error = error_;
    std::vector<std::shared_ptr<Finalizable>> parent_driven;
    for (const auto& [key, entry] : registry_) {
      if (entry.parent_driven) parent_driven.push_back(entry.unit);
    }
    for (const std::shared_ptr<Finalizable>& unit : parent_driven) unit->Finalize(error);
    observer_->Finalize(error);
  }

  std::unique_ptr<ProgressObserver> observer_;
  std::shared_ptr<Mutex> mutex_;
  double weight_;
  double weighted_current_ = 0;
  double sum_of_totals_ = 0;
  double sum_of_currents_ = 0;
  Common::Error error_;
  uint32_t finalize_method_;
  std::weak_ptr<Finalizable> wrapper_;
  // Ordered by the wrappers' identity; destroyed first, finalizing what is still live.
  std::map<const Finalizable*, RegistryEntry> registry_;
};

class UnlimitedProgressCompositeUnit final : public ProgressCompositeUnitBase {
 public:
  using ProgressCompositeUnitBase::ProgressCompositeUnitBase;

  ProgressUnitType GetUnitType() const override {
    observer().EnsureValidity(PROGRESS_SITE("GetUnitType"));
    return PUT_UNLIMITED;
  }
  double GetSize() const override {
    std::lock_guard lock(tree_mutex());
    observer().EnsureValidity(PROGRESS_SITE("GetSize"));
    return sum_of_totals();
  }

 private:
  bool IsFull() const override { return false; }
};

class SizeLimitedProgressCompositeUnit final : public ProgressCompositeUnitBase {
 public:
  SizeLimitedProgressCompositeUnit(std::unique_ptr<ProgressObserver> observer, double weight,
                                   uint32_t finalize_method, double size)
      : ProgressCompositeUnitBase(std::move(observer), weight, finalize_method), size_(size) {}

  ProgressUnitType GetUnitType() const override {
    observer().EnsureValidity(PROGRESS_SITE("GetUnitType"));
    return PUT_SIZE_LIMITED;
  }
  double GetSize() const override {
    observer().EnsureValidity(PROGRESS_SITE("GetSize"));
    return size_;
  }

 private:
  // A unit added while the sum is below the size counts in full, even past the size.
  bool IsFull() const override { return sum_of_totals() >= GetSize(); }

  double size_;
};

// ---------------------------------------------------------------------------------------------
// Finalize wrappers.

template <class T>
struct DelegateFor;
template <>
struct DelegateFor<ProgressUnit> {
  using Type = ProgressUnitDelegate;
};
template <>
struct DelegateFor<ProgressCompositeUnit> {
  using Type = ProgressCompositeUnitDelegate;
};

// Stands for a sub-unit that a composite drives or is driven by: finalizing it finalizes the
// target and tells the parent. Everything else goes to the target.
template <class T>
class ParentDrivingProgressUnit final : public DelegateFor<T>::Type,
                                        public Finalizable,
                                        private Disposable {
  using Base = typename DelegateFor<T>::Type;

 public:
  ParentDrivingProgressUnit(std::shared_ptr<T> target, std::shared_ptr<Mutex> tree_mutex,
                            std::weak_ptr<FinalizeObserver> parent)
      : Base(std::move(target)), tree_mutex_(std::move(tree_mutex)), parent_(std::move(parent)) {}

  // The tree mutex goes before the wrapper's own, as in a composite's finalization, which
  // finalizes its parent-driven wrappers with the tree mutex held.
  ~ParentDrivingProgressUnit() override {
    try {
      std::lock_guard tree_lock(*tree_mutex_);
      std::lock_guard own_lock(mutex_);
      if (Dispose()) Complete();
    } catch (const Common::Error& error) {
      TraceDroppedError(error);
    }
  }

  void Finalize(const Common::Error& error) override {
    std::lock_guard tree_lock(*tree_mutex_);
    std::lock_guard own_lock(mutex_);
    CheckNotNull(GetLiveFlag(), PROGRESS_SITE("Finalize"));
    error_ = error;
    if (Dispose()) Complete();
  }

 private:
  void Complete() {
    Base::Finalize(error_);
    if (std::shared_ptr<FinalizeObserver> parent = parent_.lock()) {
      parent->OnFinalized(this, error_);
    }
  }

  std::shared_ptr<Mutex> tree_mutex_;
  Mutex mutex_;
  Common::Error error_;
  std::weak_ptr<FinalizeObserver> parent_;
};

// ---------------------------------------------------------------------------------------------
// Sub-unit creation.

template <class T, class Unit>
std::shared_ptr<T> ProgressCompositeUnitBase::Wrap(std::shared_ptr<Unit> unit,
                                                   uint32_t finalize_method) {
  if ((finalize_method_ & PUFM_CHILDREN_DRIVEN) == 0 &&
      (finalize_method & PUFM_PARENT_DRIVEN) == 0) {
    return unit;
  }
  std::shared_ptr<ProgressCompositeUnitBase> self = shared_from_this();
  auto wrapper = std::make_shared<ParentDrivingProgressUnit<T>>(
      unit, mutex_, std::weak_ptr<FinalizeObserver>(self));
  if constexpr (std::is_base_of_v<ProgressCompositeUnitBase, Unit>) {
    unit->SetWrapper(std::shared_ptr<Finalizable>(wrapper));
  }
  const Finalizable* key = wrapper.get();
  registry_.emplace(key, RegistryEntry{wrapper, (finalize_method & PUFM_PARENT_DRIVEN) != 0});
  T* handle = wrapper.get();
  return std::shared_ptr<T>(handle, Core::Detail::LifeCycleCompletion(std::move(self), wrapper));
}

template <class T, class Make>
std::shared_ptr<T> ProgressCompositeUnitBase::AddUnit(const Common::LineTag& site,
                                                      uint32_t finalize_method,
                                                      const std::u16string& name, bool wrappable,
                                                      double weight, const Make& make) {
  std::lock_guard lock(*mutex_);
  observer_->EnsureValidity(site);
  std::unique_ptr<ProgressObserver> observer;
  if (IsFull()) {
    // The stub's own master is this composite; the new unit's observer forwards to the stub.
    auto stub = std::make_shared<TranslatingProgressObserverStub>(LinkFor(finalize_method));
    observer = observer_->CreateUnitProgressObserver(MasterObserverLink{std::move(stub), {}}, name);
  } else {
    observer = observer_->CreateUnitProgressObserver(LinkFor(finalize_method), name);
  }
  const double total = NonNegativeWeight(weight);
  auto unit = make(std::move(observer), total);
  {
    ProgressObserver& unit_observer = unit->observer();
    std::shared_ptr<Mutex> unit_mutex = unit_observer.GetMutex();
    std::lock_guard unit_lock(*unit_mutex);
    unit_observer.OnChangedTotal(0, total);
  }
  if (!wrappable) return unit;
  return Wrap<T>(std::move(unit), finalize_method);
}

std::shared_ptr<ProgressCompositeUnit> ProgressCompositeUnitBase::AddComposite(
    double weight, const double* size, uint32_t finalize_method, const std::u16string& name,
    bool wrappable) {
  const Common::LineTag site = PROGRESS_SITE("AddCompositeSubunit");
  if (size == nullptr) {
    return AddUnit<ProgressCompositeUnit>(
        site, finalize_method, name, wrappable, weight,
        [finalize_method](std::unique_ptr<ProgressObserver> observer, double total) {
          return std::make_shared<UnlimitedProgressCompositeUnit>(std::move(observer), total,
                                                                  finalize_method);
        });
  }
  const double limit = *size;
  return AddUnit<ProgressCompositeUnit>(
      site, finalize_method, name, wrappable, weight,
      [finalize_method, limit](std::unique_ptr<ProgressObserver> observer, double total) {
        return std::make_shared<SizeLimitedProgressCompositeUnit>(std::move(observer), total,
                                                                  finalize_method, limit);
      });
}

std::shared_ptr<ProgressUnit> ProgressCompositeUnitBase::AddSimple(double weight,
                                                                   uint32_t finalize_method,
                                                                   const std::u16string& name,
                                                                   bool wrappable) {
  return AddUnit<ProgressUnit>(
      PROGRESS_SITE("AddSubunit"), finalize_method, name, wrappable, weight,
      [](std::unique_ptr<ProgressObserver> observer, double total) {
        return std::make_shared<ProgressUnitImpl>(std::move(observer), total);
      });
}

// ---------------------------------------------------------------------------------------------
// Null objects.

class NullRootProgressHandler final : public RootProgressHandler, private Disposable {
 public:
  ~NullRootProgressHandler() override { Dispose(); }

  void SetProgress(uint32_t, uint32_t) override {
    CheckNotNull(GetLiveFlag(), PROGRESS_SITE("SetProgress"));
  }
  void Finalize(const Common::Error&) override {
    CheckNotNull(GetLiveFlag(), PROGRESS_SITE("Finalize"));
    Dispose();
  }
  std::unique_ptr<ProgressHandler> CreateUnitProgressHandler(const std::u16string&) override {
    CheckNotNull(GetLiveFlag(), PROGRESS_SITE("CreateUnitProgressHandler"));
    return std::make_unique<NullRootProgressHandler>();
  }
};

class NullDataTransferProgress final : public DataTransferProgress {
 public:
  void OnTransferStarted(uint64_t) override {}
  void OnBytesTransferred(uint64_t) override {}
  void OnRateChanged(double) override {}
  void OnTransferFinished(const Common::Error&) override {}
};

}  // namespace

// ---------------------------------------------------------------------------------------------
// Delegates.

ProgressUnitDelegate::ProgressUnitDelegate(std::shared_ptr<ProgressUnit> target)
    : target_(std::move(target)) {}
double ProgressUnitDelegate::GetTotal() const { return target_->GetTotal(); }
double ProgressUnitDelegate::GetCurrent() const { return target_->GetCurrent(); }
void ProgressUnitDelegate::SetCurrent(double value) { target_->SetCurrent(value); }
void ProgressUnitDelegate::Advance(double delta) { target_->Advance(delta); }
void ProgressUnitDelegate::Finalize(const Common::Error& error) { target_->Finalize(error); }

ProgressCompositeUnitDelegate::ProgressCompositeUnitDelegate(
    std::shared_ptr<ProgressCompositeUnit> target)
    : target_(std::move(target)) {}
double ProgressCompositeUnitDelegate::GetTotal() const { return target_->GetTotal(); }
double ProgressCompositeUnitDelegate::GetCurrent() const { return target_->GetCurrent(); }
ProgressUnitType ProgressCompositeUnitDelegate::GetUnitType() const {
  return target_->GetUnitType();
}
double ProgressCompositeUnitDelegate::GetSize() const { return target_->GetSize(); }
std::shared_ptr<ProgressCompositeUnit> ProgressCompositeUnitDelegate::AddCompositeSubunit(
    double weight, const std::u16string& name) {
  return target_->AddCompositeSubunit(weight, name);
}
std::shared_ptr<ProgressCompositeUnit> ProgressCompositeUnitDelegate::AddCompositeSubunit(
    double weight, uint32_t finalize_method, const std::u16string& name) {
  return target_->AddCompositeSubunit(weight, finalize_method, name);
}
std::shared_ptr<ProgressCompositeUnit> ProgressCompositeUnitDelegate::AddCompositeSubunit(
    double weight, double size, const std::u16string& name) {
  return target_->AddCompositeSubunit(weight, size, name);
}
std::shared_ptr<ProgressCompositeUnit> ProgressCompositeUnitDelegate::AddCompositeSubunit(
    double weight, double size, uint32_t finalize_method, const std::u16string& name) {
  return target_->AddCompositeSubunit(weight, size, finalize_method, name);
}
std::shared_ptr<ProgressUnit> ProgressCompositeUnitDelegate::AddSubunit(
    double weight, const std::u16string& name) {
  return target_->AddSubunit(weight, name);
}
std::shared_ptr<ProgressUnit> ProgressCompositeUnitDelegate::AddSubunit(
    double weight, uint32_t finalize_method, const std::u16string& name) {
  return target_->AddSubunit(weight, finalize_method, name);
}
void ProgressCompositeUnitDelegate::Finalize(const Common::Error& error) {
  target_->Finalize(error);
}

// ---------------------------------------------------------------------------------------------
// Factories.

std::shared_ptr<ProgressCompositeUnit> CreateRootProgressUnit(
    std::shared_ptr<RootProgressHandler> handler, uint32_t scale) {
  CheckNotNull(handler.get(), PROGRESS_SITE("CreateRootProgressUnit"));
  auto observer = std::make_unique<RootProgressObserver>(handler, scale);
  handler->SetProgress(0, scale);
  auto root =
      std::make_shared<UnlimitedProgressCompositeUnit>(std::move(observer), /*weight=*/1.0, 0);
  ProgressObserver& root_observer = root->observer();
  std::shared_ptr<Mutex> mutex = root_observer.GetMutex();
  std::lock_guard lock(*mutex);
  root_observer.OnChangedTotal(0, 1.0);
  return root;
}

std::shared_ptr<ProgressCompositeUnit> CreateNullRootProgressObserver() {
  return CreateRootProgressUnit(std::make_shared<NullRootProgressHandler>(), 100);
}

std::shared_ptr<ProgressUnit> CreateNullProgressUnit() {
  // The sub-unit's observer holds the root strongly: the tree lives as long as the unit.
  return CreateNullRootProgressObserver()->AddSubunit(1.0, std::u16string());
}

std::shared_ptr<DataTransferProgress> CreateNullDataTransferProgress() {
  return std::make_shared<NullDataTransferProgress>();
}

}  // namespace AppBackup
