/*
 * Fits one attempt to the host pool's generic step run, which calls back for each stage. The
 * runner seeds the attempt with a new file table, and the same table serves the hand-over of
 * values, the session and the acceptance of the answer. Opening the session also yields the tally,
 * from which acceptance later reads the charge. Success, refusal and node error all end as an
 * AttemptResult or as a refusal the step run can turn into one.
 */
#include "runtime/executor/hosted_step.hpp"

#include "runtime/executor/node_error.hpp"
#include "runtime/executor/step_results.hpp"

namespace zu::runtime {

namespace {

// Lives for one attempt. It borrows the session factory and the warning sink from the runner, so
// the runner must outlast the attempt.
class HostedStep final : public HostStepServices<AttemptResult> {
 public:
  HostedStep(StepSessionSeed seed, const StepSessionFactory& sessions, LineSink& warnings)
      : seed_(std::move(seed)), sessions_(sessions), warnings_(warnings) {}

  std::expected<RunParams, std::string> hand_values_to_node() override {
    // The namespace is spelled out because the bare name would find this member function first.
    return runtime::hand_values_to_node(*seed_.context, seed_.run_id, seed_.work_dir, seed_.services->store(),
                                        *seed_.files, warnings_);
  }

  std::shared_ptr<HostStepSession> open_session(const HostConnection& connection, StopSignal step_stop) override {
    OpenedStepSession opened = sessions_(connection, std::move(step_stop), seed_);
    // Kept here because accept needs it after the session has been handed away. If the factory
    // gives no tally, an empty one takes its place, so there is still one to read.
    tally_ = opened.tally ? std::move(opened.tally) : std::make_shared<StepCallTally>();
    return std::move(opened.session);
  }

  // Only a failure of kind Fault sets the refusal's last flag; other kinds are passed on with it
  // false. The facts travel with the refusal, so they are not lost when the answer is turned down.
  std::expected<AttemptResult, AcceptRefusal> accept(RunResult result, core::JsonObject facts,
                                                     std::vector<Mark> marks) override {
    const Store& store = seed_.services->store();
    AcceptInputs inputs{*seed_.context, std::move(facts), std::move(marks), seed_.work_dir, store, *seed_.files};
    auto accepted = accept_result(std::move(inputs), std::move(result));
    if (!accepted) {
      AcceptFailure& failure = accepted.error();
      return std::unexpected(AcceptRefusal{std::move(failure.message), std::move(failure.facts),
                                           failure.kind == AcceptFailure::Kind::Fault});
    }
    // If no session was ever opened there is no tally, and the result is completed without a
    // charge.
    return complete_step_result(store, *seed_.context, std::move(accepted->outputs), std::move(accepted->facts),
                                tally_ ? read_step_charge(*tally_) : std::nullopt);
  }

  std::string result_shape_problem(const core::JsonValue& answer, const core::ReadError& error) override {
    return check_result_shape(answer, error);
  }

  // The node_error flag alone decides whether the attempt may be retried. The engine's detail goes
  // into a field of its own, apart from the message.
  AttemptResult failure(StepFailureInfo info) override {
    AttemptResult result =
        failed_attempt(std::move(info.message), info.error_kind, collect_failure_facts(info.facts, nullptr));
    result.retryable = info.node_error;
    result.engine_fault = std::move(info.engine_detail);
    return result;
  }

  AttemptResult failure_from_error(RpcError error, core::JsonObject facts, const StopSignal& run_stop) override {
    return failure_from_node_error(error, facts, run_stop);
  }

 private:
  StepSessionSeed seed_;
  const StepSessionFactory& sessions_;
  LineSink& warnings_;
  std::shared_ptr<StepCallTally> tally_;
};

}  // namespace

PoolHostRunner::PoolHostRunner(std::shared_ptr<NodeHostPool> pool, StepSessionFactory sessions,
                               std::shared_ptr<LineSink> warnings)
    : pool_(std::move(pool)), sessions_(std::move(sessions)),
      warnings_(warnings ? std::move(warnings) : stderr_line_sink()) {}

boost::asio::awaitable<AttemptResult> PoolHostRunner::run_step_on_host(std::shared_ptr<const CallServices> services,
                                                                       std::shared_ptr<const InstanceContext> context,
                                                                       std::string run_id,
                                                                       std::filesystem::path work_folder,
                                                                       StopSignal stop) {
  // The context is copied here while the other handles are moved, because its timeout is still
  // read below.
  StepSessionSeed seed{std::move(run_id), std::move(work_folder), std::move(services), context,
                       std::make_shared<RunFileTable>()};
  HostedStep step(std::move(seed), sessions_, *warnings_);
  StepOnHostContext on_host{std::move(stop), context->timeout_s, pool_};
  // The step is passed by reference and lives in this coroutine's frame, so the run must be
  // awaited here and not returned to the caller unfinished. The full qualification reaches the
  // free function instead of this member of the same name.
  AttemptResult result = co_await ::zu::runtime::run_step_on_host<AttemptResult>(step, std::move(on_host));
  co_return result;
}

}  // namespace zu::runtime
