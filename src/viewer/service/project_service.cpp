#include "viewer/service/project_service.hpp"

#include <unistd.h>

#include <condition_variable>
#include <memory>
#include <future>
#include <mutex>
#include <thread>


#include "viewer/http/open_page.hpp"
#include "viewer/http/owner_gate.hpp"
#include "viewer/http/server.hpp"
#include "viewer/service/service_router.hpp"

namespace zu::viewer {

namespace asio = boost::asio;

namespace {

// The wording of a failure to open the port: in use and not permitted name the port and the option.
core::ErrorRecord service_listen_error(std::uint16_t port, const ListenFailure& failure) {
  const std::string p = std::to_string(port);
  if (failure.step == ListenStep::Bind || failure.step == ListenStep::Listen) {
    if (failure.error == std::errc::address_in_use)
      return {"port " + p + " is in use; choose another with --port N", core::ErrorClass::Io};
    if (failure.error == std::errc::permission_denied)
      return {"port " + p + " is not permitted for this user; choose another with --port N", core::ErrorClass::Io};
    return core::io_error_with_path("port " + p, failure.error);
  }
  return core::io_error_with_path("ZU service", failure.error);
}

// The stopping notice. The server never ends by itself before a stop, so the body waits for this alone.
struct Wake {
  std::mutex mutex;
  std::condition_variable changed;
  bool stopping = false;

  void notify() {
    std::lock_guard lock(mutex);
    stopping = true;
    changed.notify_all();
  }
};

core::ErrorRecord labelled(std::string_view label, core::ErrorRecord error) {
  return std::move(error).with_prefix(label);
}

}  // namespace

core::Result<void> run_project_service(asio::any_io_executor executor, const ServiceInputs& in,
                                       const ServiceBodyOps& ops, RunObservation observation) {
  if (in.instance_id.empty() || in.token.empty() || in.page_secret.empty())
    return core::fail(core::ErrorClass::Io, "ZU service: " + std::string(kServiceIdentityEmpty));
  if (auto intact = service_state_dir(in.project); !intact)
    return core::fail(core::ErrorClass::Io, "ZU service: " + intact.error().text());
  auto listener = LoopbackListener::bind(in.port);
  if (!listener) return std::unexpected(service_listen_error(in.port, listener.error()));

  auto pool = BlockingPool::start();
  if (!pool) return std::unexpected(labelled("ZU service", std::move(pool).error()));
  auto wake = std::make_shared<Wake>();

  auto state = std::make_shared<ServiceState>();
  state->project = in.project;
  state->authority = listener->authority();
  state->url = listener->url();
  state->instance_id = in.instance_id;
  state->token = in.token;
  state->page_secret = in.page_secret;

  // Pages a killed instance left send the browser to an address that no longer answers.
  remove_open_pages(in.project.service_dir);
  ServiceDescriptor descriptor{in.port, in.project.project_id, in.instance_id, static_cast<std::int64_t>(::getpid()),
                               in.token};
  if (auto written = ops.write_descriptor(in.project, descriptor); !written) {
    (*pool)->stop();
    return std::unexpected(labelled("service descriptor", std::move(written).error()));
  }
  if (auto written = ops.write_settings(in.project, in.port); !written) {
    (*pool)->stop();
    return std::unexpected(labelled("service settings", std::move(written).error()));
  }

  Router router = build_service_router(state, ViewerServices{pool->get(), std::move(observation)});
  auto server = HttpServer::start(executor, std::move(*listener), Router::share(std::move(router)), **pool);
  if (!server) {
    (*pool)->stop();
    return std::unexpected(labelled("ZU service", std::move(server).error()));
  }
  HttpServer* serving = server->get();
  {
    // The graceful-shutdown trigger: the stop request's sender stops accepting and sends the notice.
    std::lock_guard lock(state->stop_mutex);
    state->stop = [serving, wake] {
      serving->shutdown();
      wake->notify();
    };
  }

  auto finish = [&](bool hard) {
    {
      std::lock_guard lock(state->stop_mutex);
      state->stop = nullptr;  // a stop request from now on finds no sender
    }
    if (hard) serving->cancel();
    else serving->shutdown();
    if (!serving->wait_for(hard ? std::chrono::minutes(1) : kServiceGrace)) {
      serving->cancel();
      serving->wait_for(std::chrono::minutes(1));
    }
    server->reset();
    // A blocking task stuck past the grace is left to the process's exit rather than joined.
    std::shared_ptr<BlockingPool> stopping(std::move(*pool));
    auto stopped = std::make_shared<std::promise<void>>();
    auto done = stopped->get_future();
    std::thread([stopping, stopped]() mutable {
      stopping->stop();
      stopping.reset();  // the body's own reference is then the last one
      stopped->set_value();
    }).detach();
    done.wait_for(kServiceGrace);
  };

  auto status = ops.probe(in.project);
  const core::JsonValue* running = status ? status->find("state") : nullptr;
  if (!running || !running->is_text() || running->as_text() != "running") {
    finish(true);
    return core::fail(core::ErrorClass::Io, std::string(kReadinessFailed));
  }
  if (auto printed = ops.print_state(*status, in.json, in.print_address ? in.page_secret : std::string()); !printed) {
    finish(true);
    return std::unexpected(std::move(printed).error());
  }
  if (in.open) {
    const core::JsonValue* url = status->find("url");
    ops.open_browser(url && url->is_text() ? owner_url(url->as_text(), in.page_secret) : std::string());
  }

  {
    std::unique_lock lock(wake->mutex);
    wake->changed.wait(lock, [&] { return wake->stopping; });
  }
  // Answers in flight get the grace; whatever is still open after it is closed.
  finish(false);
  if (ops.remove_descriptor) ops.remove_descriptor(in.project);
  // The pages that sent browsers here hold this instance's secret.
  remove_open_pages(in.project.service_dir);
  return {};
}

}  // namespace zu::viewer
