/*
 * Ties a `ControlOwner` to the lifetime of the `RunControlOwner` handed to the run: destroying the
 * returned object stops it.
 */
#include "runtime/runner/drive/local_control.hpp"

#include "runtime/control/control_owner.hpp"

namespace zu::runtime {

namespace {

class LocalOwner final : public RunControlOwner {
 public:
  explicit LocalOwner(std::unique_ptr<ControlOwner> owner) : owner_(std::move(owner)) {}
  // The body runs before `owner_` is destroyed, so the stop still has a live object; `owner_` must
  // not be null.
  ~LocalOwner() override { owner_->stop(); }
  bool save_receipt(const core::JsonValue& terminal_event) override {
    return save_control_receipt(*owner_, terminal_event).has_value();
  }

 private:
  std::unique_ptr<ControlOwner> owner_;
};

}  // namespace

std::unique_ptr<RunControlOwner> start_local_control(const std::filesystem::path& folder, std::string_view plan,
                                                     std::string_view invocation_id,
                                                     std::shared_ptr<RunAdmission> admission,
                                                     const std::filesystem::path& base) {
  auto started = start_control_owner(folder, plan, invocation_id, std::move(admission), base);
  // The error is dropped here, so the caller learns only that there is no owner.
  if (!started) return nullptr;
  return std::make_unique<LocalOwner>(std::move(*started));
}

}  // namespace zu::runtime
