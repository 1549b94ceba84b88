#pragma once
// The node host of synchronous planning: at most one running host and a private single-threaded
// runtime that runs only while an operation blocks its caller (on the caller's thread, or on a thread
// made for the one call when the caller is itself inside an asynchronous runtime). The host starts on
// first need and is reused; a host that fails in a way that ends its use is stopped and its failure
// remembered until the project folder or its source list changes. Dropping the runtime stops the host.
// Used by one caller at a time.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>

#include "core/project/node_host_ops.hpp"
#include "runtime/host/node_host.hpp"
#include "runtime/host/python_locate.hpp"
#include "runtime/protocol/planning.hpp"

namespace zu::runtime {

// Why describe or build failed: a text for the user, or the host's own error object.
using HostCallError = std::variant<std::string, RpcError>;

class NodeHostRuntime final : public core::NodeHostOps {
 public:
  // `home_root` is the root of the project the command found for its target, if any: a second place
  // to look for a .venv interpreter and a base for naming it.
  explicit NodeHostRuntime(std::optional<std::filesystem::path> home_root = std::nullopt);
  NodeHostRuntime(const NodeHostRuntime&) = delete;
  NodeHostRuntime& operator=(const NodeHostRuntime&) = delete;
  ~NodeHostRuntime() override;

  // The project of every later request; the same folder (written any way) and the same list change
  // nothing, a failure included.
  std::expected<void, std::string> open_project(const std::filesystem::path& project_root,
                                                const std::vector<std::string>& sources);
  std::expected<DescribeResult, HostCallError> describe(const DescribeParams& params);
  std::expected<BuildResult, HostCallError> build(const BuildParams& params);
  // The probe of the interpreter a start would use; none before a project is open or without a runtime.
  std::optional<PythonProbe> check_interpreter();
  const std::optional<InitializeResult>& host_description() const { return host_description_; }

  // NodeHostOps, in the project model's words.
  std::expected<void, std::string> set_project(const std::filesystem::path& root,
                                               const std::vector<std::string>& sources) override;
  std::expected<core::DescribeAnswer, core::HostFailure> describe(const core::DescribeRequest& request) override;
  std::expected<core::BuildAnswer, core::HostFailure> build(const core::BuildRequest& request) override;

 private:
  template <class T>
  std::expected<T, std::string> run_blocking(boost::asio::awaitable<T> job);
  std::expected<NodeHost*, std::string> ensure_host();
  std::optional<int> end_host();
  std::filesystem::path interpreter() const;
  std::expected<core::JsonValue, HostCallError> call(std::string method, core::JsonValue params);

  std::optional<boost::asio::io_context> runtime_;
  std::optional<NodeHost> host_;
  std::vector<std::string> sources_;
  std::optional<std::filesystem::path> project_root_;
  std::optional<std::filesystem::path> home_root_;
  std::optional<InitializeResult> host_description_;
  std::optional<std::string> failure_;
};

// How messages name the interpreter, as seen from the project: relative to the project (through links
// to it), or with ".." steps when it lies in the home project that holds this one, else in full.
std::string python_label(const std::filesystem::path& interpreter, const std::filesystem::path& project_root,
                         const std::optional<std::filesystem::path>& home_root);

}  // namespace zu::runtime
