/*
 * Passes cancellation one way, from a weakly held source to an own canceller. The factory builds
 * the object first and links it second, because shared_from_this works only once a shared_ptr owns
 * the object. From then on a cancel of the source arrives in OnCancel and goes on to the own
 * canceller, where callbacks registered through the joint canceller are kept.
 */
#include "plugin/async/joint_canceller.h"

#include <utility>

#include "plugin/foundation/errors/error.h"

namespace AppBackup {

namespace {

constexpr uint64_t kSiteConstant = 0x1E6B47D0A9C3F258;

class JointCanceller final : public Canceller,
                             public CancelCallback,
                             public std::enable_shared_from_this<JointCanceller> {
 public:
  JointCanceller(std::weak_ptr<Canceller> source, std::shared_ptr<Canceller> own)
      : source_(std::move(source)), own_(std::move(own)) {}

  // A source cancelled already tells the joint canceller at once.
  void LinkToSource() {
    if (std::shared_ptr<Canceller> source = source_.lock()) {
      // The source gets a weak pointer, so registering does not keep the joint canceller alive. If
      // the source has gone, registration_ stays empty.
      registration_ = source->RegisterCallback(std::weak_ptr<CancelCallback>(
          std::static_pointer_cast<CancelCallback>(shared_from_this())));
    }
  }

  bool IsCancelled() const override {
    if (std::shared_ptr<Canceller> source = source_.lock()) return source->IsCancelled();
    return own_->IsCancelled();
  }

  void CheckCancelled(const Common::LineTag& site) const override {
    if (std::shared_ptr<Canceller> source = source_.lock()) source->CheckCancelled(site);
    own_->CheckCancelled(site);
  }

  CancelRegistration RegisterCallback(std::weak_ptr<CancelCallback> callback) override {
    return own_->RegisterCallback(std::move(callback));
  }

  void Cancel() override { own_->Cancel(); }
  void OnCancel() override { own_->Cancel(); }

 private:
  std::weak_ptr<Canceller> source_;
  std::shared_ptr<Canceller> own_;
  // Released first: unregisters from the source.
  CancelRegistration registration_;
};

}  // namespace

std::shared_ptr<Canceller> CreateJointCanceller(std::weak_ptr<Canceller> source,
                                                std::shared_ptr<Canceller> own) {
  // Checked before the move below, which leaves own empty.
  CheckNotNull(own.get(), TARVO_ERROR_SITE(kSiteConstant));
  auto joint = std::make_shared<JointCanceller>(std::move(source), std::move(own));
  joint->LinkToSource();
  return joint;
}

}  // namespace AppBackup
