#pragma once
// The node-host road of one attempt, over the host pool's step run: the values handed over, the
// step's session opened on the leased host, and the answer accepted, completed and kept, or turned
// into the step's failure. The session that serves the node's requests is made by the factory the
// engine hands in; it spends from the attempt's own tally, whose charge the completion records.

#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "runtime/executor/node_hand_over.hpp"
#include "runtime/executor/result_acceptance.hpp"
#include "runtime/executor/step_dispatch.hpp"
#include "runtime/host/node_host_pool.hpp"
#include "runtime/host/step_on_host.hpp"

namespace zu::runtime {

// What a step's session is made from besides its connection and stop signal.
struct StepSessionSeed {
  std::string run_id;
  std::filesystem::path work_dir;
  std::shared_ptr<const CallServices> services;
  std::shared_ptr<const InstanceContext> context;
  std::shared_ptr<RunFileTable> files;
};
// The session serving the node, and the tally its paid calls charge.
struct OpenedStepSession {
  std::shared_ptr<HostStepSession> session;
  std::shared_ptr<StepCallTally> tally;
};
using StepSessionFactory =
    std::function<OpenedStepSession(const HostConnection&, StopSignal step_stop, const StepSessionSeed& seed)>;

class PoolHostRunner final : public StepHostRunner {
 public:
  // `warnings` takes the staging warnings of files whose facts cannot be made out.
  PoolHostRunner(std::shared_ptr<NodeHostPool> pool, StepSessionFactory sessions, std::shared_ptr<LineSink> warnings);
  boost::asio::awaitable<AttemptResult> run_step_on_host(std::shared_ptr<const CallServices> services,
                                                         std::shared_ptr<const InstanceContext> context,
                                                         std::string run_id, std::filesystem::path work_folder,
                                                         StopSignal stop) override;

 private:
  std::shared_ptr<NodeHostPool> pool_;
  StepSessionFactory sessions_;
  std::shared_ptr<LineSink> warnings_;
};

}  // namespace zu::runtime
