/*
 * Runs HTTP sends on one libcurl thread. start_send wraps a prepared request in an Exchange,
 * queues it under the mutex and wakes the thread; run takes the queue, sets up an easy handle for
 * each, drives the transfers and passes results on through finish. libcurl's callbacks fill the
 * Exchange during the transfer, and classify turns its flags into an error. The mutex guards
 * to_add, to_cancel and stopping, while active belongs to the curl thread, which is why a cancel
 * is queued too.
 */
#include "providers/transport/http_transport.hpp"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <dirent.h>
#include <fcntl.h>
#include <sys/socket.h>

#include <atomic>
#include <mutex>
#include <set>
#include <unordered_map>
#include <vector>

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/system_executor.hpp>

#include "core/util/named_thread.hpp"
#include "providers/transport/curl_library.hpp"
#include "providers/transport/header_line.hpp"
#include "providers/transport/prepared_request.hpp"

namespace zu::providers {

namespace asio = boost::asio;

namespace {

std::set<int> open_descriptors() {
  std::set<int> fds;
  if (DIR* dir = opendir("/proc/self/fd")) {
    while (dirent* e = readdir(dir)) {
      // Leaves out "." and ".."; the other names are descriptor numbers.
      if (e->d_name[0] == '.') continue;
      fds.insert(std::atoi(e->d_name));
    }
    closedir(dir);
  }
  return fds;
}

TransportError failure(TransportErrorKind kind, std::string message, bool sent) {
  return TransportError{kind, std::move(message), sent};
}

struct SlistFree {
  void operator()(curl_slist* l) const { loaded_curl_library().slist_free_all(l); }
};
using Slist = std::unique_ptr<curl_slist, SlistFree>;

// One send from hand-over to completion; owned by the curl thread once queued.
struct Exchange {
  explicit Exchange(PreparedRequest r) : request(std::move(r)) {}
  std::uint64_t id = 0;
  PreparedRequest request;
  // Keeps the caller's executor busy while the send runs, so its run() does not return early.
  std::optional<asio::any_io_executor> work;
  // Null when the body is to be collected in memory; on_write chooses by it.
  std::shared_ptr<BodySink> sink;
  // Optional because Boost 1.81's move assignment of any_completion_handler recurses without end.
  std::optional<SendHandler> handler;
  CURL* easy = nullptr;
  CURLU* url = nullptr;
  Slist headers;
  Slist resolve;
  // Set by on_prereq and read by classify, which reports it to the caller as whether the provider
  // may have seen the request.
  bool sent = false;
  bool answered = false;
  bool too_large = false;
  bool sink_failed = false;
  std::uint16_t status = 0;
  std::uint64_t received = 0;
  HttpHeaders response_headers;
  std::string body;

  // The easy handle goes before the URL handle it was given. The header lists and the request
  // body, which libcurl reads by pointer, are members and so are freed only after this body has
  // run.
  ~Exchange() {
    const CurlLibrary& curl = loaded_curl_library();
    if (easy != nullptr) curl.easy_cleanup(easy);
    if (url != nullptr) curl.url_cleanup(url);
  }
};

// Asks for close-on-exec in the same call that opens the socket, so a process started by another
// thread in between cannot inherit it.
curl_socket_t open_socket(void*, curlsocktype, curl_sockaddr* address) {
  return ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
}

// libcurl calls this when the connection is ready and before it writes the request, so a failure
// up to here is known to have sent nothing.
int on_prereq(void* clientp, char*, char*, int, int) {
  static_cast<Exchange*>(clientp)->sent = true;
  return CURL_PREREQFUNC_OK;
}

// Gets one header line per call. A return value other than n tells libcurl to end the transfer
// with an error.
std::size_t on_header(char* data, std::size_t size, std::size_t count, void* userdata) {
  auto* x = static_cast<Exchange*>(userdata);
  std::size_t n = size * count;
  if (x->answered) return n;  // trailers of a chunked body are not headers of the answer
  HeaderLine line = read_header_line(std::string_view(data, n));
  switch (line.kind) {
    case HeaderLine::Kind::Status:
      x->status = line.status;
      // Each status line starts over, so the headers of an interim answer such as 103 do not mix
      // with those of the final one.
      x->response_headers.clear();
      break;
    case HeaderLine::Kind::Field: x->response_headers.emplace_back(std::move(line.name), std::move(line.value)); break;
    case HeaderLine::Kind::Continuation:
      // A folded line joins the last header kept, with one space between: "a" and "b" become "a
      // b". Without a header to join, it is dropped.
      if (!x->response_headers.empty()) {
        std::string& v = x->response_headers.back().second;
        if (!v.empty() && !line.value.empty()) v += ' ';
        v += line.value;
      }
      break;
    case HeaderLine::Kind::End: {
      if (x->status >= 100 && x->status < 200) break;  // an interim answer: the real one follows
      x->answered = true;
      curl_off_t declared = -1;
      CURLcode got =
          loaded_curl_library().easy_getinfo(x->easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &declared);
      // An answer that declares too long a body is turned away before any of it is read. Without a
      // declared length the value stays -1 and on_write does the counting.
      if (got == CURLE_OK && declared >= 0) {
        if (static_cast<std::uint64_t>(declared) > x->request.max_response_bytes) {
          x->too_large = true;
          return 0;
        }
        // The check above bounds this, so a declared length cannot reserve more than the request's
        // limit.
        if (!x->sink) x->body.reserve(static_cast<std::size_t>(declared));
      }
      break;
    }
    case HeaderLine::Kind::Ignored: break;
  }
  return n;
}

std::size_t on_write(char* data, std::size_t size, std::size_t count, void* userdata) {
  auto* x = static_cast<Exchange*>(userdata);
  std::size_t n = size * count;
  // Checked before the bytes are taken, and a body of exactly the limit passes: with a limit of 10
  // and 8 received, 2 more fit but 3 end the transfer.
  if (x->received + n > x->request.max_response_bytes) {
    x->too_large = true;
    return CURL_WRITEFUNC_ERROR;
  }
  x->received += n;
  if (x->sink) {
    // Runs on the curl thread, so a slow sink holds up every other send of this transport.
    if (!x->sink->write(std::string_view(data, n))) {
      x->sink_failed = true;
      return CURL_WRITEFUNC_ERROR;
    }
  } else {
    x->body.append(data, n);
  }
  return n;
}

// The failure of a finished exchange, by the phase it reached rather than by libcurl's code.
TransportError classify(const Exchange& x, CURLcode rc) {
  const std::string& target = x.request.target;
  // Tested first because the callback that set the flag also broke off the transfer, and rc then
  // tells only of a failed write.
  if (x.too_large)
    return failure(TransportErrorKind::TooLarge,
                   "the response is larger than " + std::to_string(x.request.max_response_bytes) + " bytes", true);
  std::string timed_out = "the request to " + target + " timed out after " + seconds_text(x.request.timeout) + " s";
  // Nothing has gone out yet, so each error in this branch carries sent = false. A timeout here is
  // reported as a failed connect, without the request's own time limit in the message.
  if (!x.sent) {
    if (rc == CURLE_OPERATION_TIMEDOUT) return failure(TransportErrorKind::Timeout, "could not connect to " + target, false);
    if (rc == CURLE_OUT_OF_MEMORY || rc == CURLE_BAD_FUNCTION_ARGUMENT || rc == CURLE_URL_MALFORMAT ||
        rc == CURLE_NOT_BUILT_IN || rc == CURLE_UNKNOWN_OPTION)
      return failure(TransportErrorKind::Invalid, "the request to " + target + " could not be built", false);
    return failure(TransportErrorKind::Connect, "could not connect to " + target, false);
  }
  if (rc == CURLE_OPERATION_TIMEDOUT) return failure(TransportErrorKind::Timeout, timed_out, true);
  if (!x.answered) return failure(TransportErrorKind::Broken, "the connection to " + target + " broke", true);
  // The header block was complete, so the body failed; a sink that refused its bytes ends up here
  // as well.
  return failure(TransportErrorKind::Broken, "the response from " + target + " could not be read", true);
}

}  // namespace

// State shared by the transport, its thread and the cancel handlers. The transport holds the
// owning pointer, the cancel handlers a weak one and the thread a raw one, which stays valid
// because the destructor joins the thread before it lets go.
struct HttpTransport::Core : std::enable_shared_from_this<HttpTransport::Core> {
  HttpTransportOptions options;
  Slist connect_to;
  ProxySettings proxies;
  const CurlLibrary& curl = loaded_curl_library();
  CURLM* multi = nullptr;
  std::optional<core::NamedThread> thread;

  std::mutex mutex;
  std::vector<std::unique_ptr<Exchange>> to_add;
  std::vector<std::uint64_t> to_cancel;
  bool stopping = false;
  std::atomic<std::uint64_t> next_id{1};

  // The curl thread's own.
  std::unordered_map<std::uint64_t, std::unique_ptr<Exchange>> active;

  ~Core() {
    if (multi != nullptr) curl.multi_cleanup(multi);
  }

  // May be called from other threads, unlike the other multi calls. A wakeup that comes while the
  // thread is not polling makes its next multi_poll return at once, so work queued before the call
  // does not have to wait.
  void wake() { curl.multi_wakeup(multi); }

  // The last step of each exchange. The easy handle must no longer be attached to the multi
  // handle, as destroying x cleans it up; the handler and the work guard are moved out first
  // because they have to outlive x.
  static void finish(std::unique_ptr<Exchange> x, boost::system::error_code ec, SendOutcome outcome) {
    SendHandler handler(std::move(*x->handler));
    asio::any_io_executor work = std::move(*x->work);
    x.reset();  // the connection closes before the caller hears of it
    complete_send_later(std::move(work), std::move(handler), ec, std::move(outcome));
  }

  // Fills a fresh easy handle from the request. libcurl keeps the address of x for its callbacks,
  // so the Exchange must stay where it is on the heap until the handle is gone. On false, run
  // reports the send as Invalid, and the Exchange's destructor frees what was already set.
  bool set_up(Exchange& x) {
    CURL* e = curl.easy_init();
    if (e == nullptr) return false;
    x.easy = e;
    // From here the Exchange owns the URL handle and frees it in its destructor.
    x.url = x.request.url.release();
    const PreparedRequest& r = x.request;
    bool ok = true;
    // After the first failure ok stays false and later options are skipped, so one check at the
    // end covers them all.
    auto set = [&](CURLoption option, auto value) {
      ok = ok && curl.easy_setopt(e, option, value) == CURLE_OK;
    };
    set(CURLOPT_CURLU, x.url);
    set(CURLOPT_PRIVATE, static_cast<void*>(&x));
    set(CURLOPT_PROTOCOLS_STR, "http,https");
    set(CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    set(CURLOPT_FOLLOWLOCATION, 0L);
    set(CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
    set(CURLOPT_NOSIGNAL, 1L);
    set(CURLOPT_FORBID_REUSE, 1L);
    set(CURLOPT_FRESH_CONNECT, 1L);
    set(CURLOPT_SSL_VERIFYPEER, 1L);
    set(CURLOPT_SSL_VERIFYHOST, 2L);
    set(CURLOPT_PROXY_SSL_VERIFYPEER, 1L);
    set(CURLOPT_PROXY_SSL_VERIFYHOST, 2L);
    if (options.ca_file) {
      set(CURLOPT_CAINFO, options.ca_file->c_str());
      set(CURLOPT_PROXY_CAINFO, options.ca_file->c_str());
    }
    if (connect_to) set(CURLOPT_CONNECT_TO, connect_to.get());
    set(CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(options.connect_timeout.count()));
    // Rounds up to whole milliseconds, since libcurl reads 0 as no limit: 1,500,000 ns gives 2 ms
    // and 1 ns gives 1 ms. Zero or a negative timeout gives 0 and is raised to 1 below.
    auto ns = r.timeout.count() < 0 ? 0 : r.timeout.count();
    long ms = static_cast<long>((ns + 999'999) / 1'000'000);
    set(CURLOPT_TIMEOUT_MS, ms < 1 ? 1L : ms);
    set(CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    set(CURLOPT_OPENSOCKETFUNCTION, &open_socket);
    set(CURLOPT_PREREQFUNCTION, &on_prereq);
    set(CURLOPT_PREREQDATA, static_cast<void*>(&x));
    set(CURLOPT_HEADERFUNCTION, &on_header);
    set(CURLOPT_HEADERDATA, static_cast<void*>(&x));
    set(CURLOPT_WRITEFUNCTION, &on_write);
    set(CURLOPT_WRITEDATA, static_cast<void*>(&x));
    // A download goes out without the transport's own user agent.
    if (r.purpose != RequestPurpose::Download) set(CURLOPT_USERAGENT, options.user_agent.c_str());

    // The empty string switches proxies off. Left unset, the option would let libcurl read the
    // proxy variables from the process environment by itself.
    if (r.via_proxies && proxies.proxy) {
      set(CURLOPT_PROXY, proxies.proxy->c_str());
      set(CURLOPT_NOPROXY, proxies.no_proxy.c_str());
    } else {
      set(CURLOPT_PROXY, "");
    }
    in_addr literal{};
    if (r.local_host && !r.url.host()->starts_with('[') && inet_pton(AF_INET, r.url.host()->c_str(), &literal) != 1) {
      // A local name must not be looked up: a resolver answer could send it to another machine.
      std::string pin = *r.url.host() + ":" + std::to_string(r.url.port()) + ":127.0.0.1,[::1]";
      x.resolve.reset(curl.slist_append(nullptr, pin.c_str()));
      ok = ok && x.resolve != nullptr;
      set(CURLOPT_RESOLVE, x.resolve.get());
    }

    curl_slist* list = nullptr;
    for (const std::string& line : r.header_lines) {
      // On failure the append returns null and leaves the old list alone, so list still holds the
      // earlier lines and x.headers frees them.
      curl_slist* next = curl.slist_append(list, line.c_str());
      if (next == nullptr) {
        ok = false;
        break;
      }
      list = next;
    }
    x.headers.reset(list);
    set(CURLOPT_HTTPHEADER, x.headers.get());

    if (r.method == HttpMethod::Post) set(CURLOPT_POST, 1L);
    else set(CURLOPT_HTTPGET, 1L);
    // The body is not copied by libcurl, so it has to stay in x.request until the transfer ends. A
    // POST without a body gets an explicit empty one, or libcurl would ask its read callback for
    // data.
    if (r.body) {
      // Setting the post fields turns the request into a POST, so the method word is put back
      // here.
      if (r.method == HttpMethod::Get) set(CURLOPT_CUSTOMREQUEST, "GET");
      set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(r.body->size()));
      set(CURLOPT_POSTFIELDS, r.body->data());
    } else if (r.method == HttpMethod::Post) {
      set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(0));
      set(CURLOPT_POSTFIELDS, "");
    }
    return ok;
  }

  // The thread's loop: take the queues, add, cancel, stop, transfer, collect, wait. Adds come
  // before cancels so that a send queued and cancelled in the same round is already in active when
  // its id is looked up.
  void run() {
    for (;;) {
      std::vector<std::unique_ptr<Exchange>> adds;
      std::vector<std::uint64_t> cancels;
      bool stop;
      {
        // Swapping the queues out keeps the lock short; no libcurl call and no completion runs
        // under it.
        std::lock_guard lock(mutex);
        adds.swap(to_add);
        cancels.swap(to_cancel);
        stop = stopping;
      }
      for (auto& x : adds) {
        if (stop) {
          finish(std::move(x), asio::error::operation_aborted, std::unexpected(TransportError{}));
          continue;
        }
        if (!set_up(*x) || curl.multi_add_handle(multi, x->easy) != CURLM_OK) {
          // Built before x is moved away, since it reads the request's target.
          std::string message = "the request to " + x->request.target + " could not be built";
          finish(std::move(x), {}, std::unexpected(failure(TransportErrorKind::Invalid, std::move(message), false)));
          continue;
        }
        std::uint64_t id = x->id;
        active.emplace(id, std::move(x));
      }
      for (std::uint64_t id : cancels) {
        auto it = active.find(id);
        if (it == active.end()) continue;  // already finished
        std::unique_ptr<Exchange> x = std::move(it->second);
        active.erase(it);
        curl.multi_remove_handle(multi, x->easy);
        finish(std::move(x), asio::error::operation_aborted, std::unexpected(TransportError{}));
      }
      if (stop) {
        // Completes what is still running before the thread ends, so no caller is left waiting for
        // its handler.
        for (auto& [id, x] : active) {
          curl.multi_remove_handle(multi, x->easy);
          finish(std::move(x), asio::error::operation_aborted, std::unexpected(TransportError{}));
        }
        active.clear();
        return;
      }
      int running = 0;
      curl.multi_perform(multi, &running);
      int left = 0;
      while (CURLMsg* msg = curl.multi_info_read(multi, &left)) {
        if (msg->msg != CURLMSG_DONE) continue;
        void* priv = nullptr;
        curl.easy_getinfo(msg->easy_handle, CURLINFO_PRIVATE, &priv);
        // The message belongs to libcurl and is gone once the handle is removed, so the result is
        // copied first.
        CURLcode rc = msg->data.result;
        // The entry is there without a check, because a handle leaves active and the multi handle
        // together.
        auto it = active.find(static_cast<Exchange*>(priv)->id);
        std::unique_ptr<Exchange> x = std::move(it->second);
        active.erase(it);
        curl.multi_remove_handle(multi, x->easy);
        // An HTTP error status such as 404 or 500 is still a response here; only a failed transfer
        // becomes a TransportError.
        if (rc == CURLE_OK && !x->too_large && !x->sink_failed) {
          HttpResponse response{x->status, std::move(x->response_headers), std::move(x->body)};
          finish(std::move(x), {}, std::move(response));
        } else {
          TransportError error = classify(*x, rc);
          finish(std::move(x), {}, std::unexpected(std::move(error)));
        }
      }
      // Sleeps until a socket is ready, wake is called or a second has passed.
      curl.multi_poll(multi, nullptr, 0, 1000, nullptr);
    }
  }
};

namespace {

// Cancels one send from the caller's side: the curl thread removes the handle, which closes the
// connection, and completes the send with operation_aborted.
struct CancelSend {
  // Weak, so a cancellation slot the caller keeps does not hold the transport's state; once that
  // is gone, a cancel does nothing.
  std::weak_ptr<HttpTransport::Core> core;
  std::uint64_t id;
  void operator()(asio::cancellation_type type) const {
    if (type == asio::cancellation_type::none) return;
    if (auto c = core.lock()) {
      {
        std::lock_guard lock(c->mutex);
        // Queues the id and not a pointer, as the exchange may already be finished and freed; run
        // skips an id it does not find.
        c->to_cancel.push_back(id);
      }
      c->wake();
    }
  }
};

}  // namespace

std::expected<std::unique_ptr<HttpTransport>, std::string> HttpTransport::create(HttpTransportOptions options) {
  // Refuses control characters other than tab, since a line break in the value could start another
  // header line. Bytes from 0x80 up pass.
  for (char ch : options.user_agent) {
    auto c = static_cast<unsigned char>(ch);
    if ((c < 0x20 && c != 0x09) || c == 0x7F) return std::unexpected("the transport's user-agent is not a valid header value");
  }
  const auto& library = curl_library();
  if (!library) return std::unexpected(library.error());
  const CurlLibrary& curl = **library;
  const curl_version_info_data* info = curl.version_info(CURLVERSION_NOW);
  if (info == nullptr || info->ssl_version == nullptr || (info->features & CURL_VERSION_SSL) == 0)
    return std::unexpected("the HTTP client could not be set up (TLS)");
  auto core = std::make_shared<Core>();
  if (options.environment != nullptr) core->proxies = read_proxy_settings(*options.environment);
  for (const std::string& entry : options.connect_to) {
    // The append returns the head of the list, which from the second entry on is the pointer
    // already held. It is released before the reset, which would otherwise free the list it is
    // about to keep.
    curl_slist* next = curl.slist_append(core->connect_to.get(), entry.c_str());
    if (next == nullptr) return std::unexpected("the HTTP client could not be set up (TLS)");
    (void)core->connect_to.release();
    core->connect_to.reset(next);
  }
  core->options = std::move(options);
  // libcurl opens its wakeup pair without close-on-exec; mark whatever the call opened.
  std::set<int> before = open_descriptors();
  core->multi = curl.multi_init();
  for (int fd : open_descriptors())
    if (!before.contains(fd)) fcntl(fd, F_SETFD, fcntl(fd, F_GETFD) | FD_CLOEXEC);
  if (core->multi == nullptr) return std::unexpected("the HTTP client could not be set up (TLS)");
  // Started last, because run uses the options and the multi handle from its first rounds on.
  auto thread = core::NamedThread::start("zu-http", 0, [c = core.get()] { c->run(); });
  if (!thread) return std::unexpected("the HTTP client could not be set up (TLS)");
  core->thread.emplace(std::move(*thread));
  return std::unique_ptr<HttpTransport>(new HttpTransport(std::move(core)));
}

// Sets the flag, wakes the thread and waits for it to complete the sends it still holds. It must
// not run on the curl thread itself, for example inside a sink's write, as a thread cannot join
// itself.
HttpTransport::~HttpTransport() {
  {
    std::lock_guard lock(core_->mutex);
    core_->stopping = true;
  }
  core_->wake();
  core_->thread->join();
}

void HttpTransport::start_send(HttpRequest request, std::shared_ptr<BodySink> sink, asio::any_io_executor executor,
                               SendHandler handler) {
  // A request that cannot be prepared is reported through the handler like any other failure, and
  // never reaches the curl thread.
  auto prepared = prepare_request(std::move(request));
  if (!prepared) {
    complete_send_later(std::move(executor), std::move(handler), {}, std::unexpected(std::move(prepared).error()));
    return;
  }
  auto x = std::make_unique<Exchange>(std::move(*prepared));
  x->id = core_->next_id.fetch_add(1);
  x->work.emplace(asio::prefer(std::move(executor), asio::execution::outstanding_work.tracked));
  x->sink = std::move(sink);
  // The slot is taken before the handler is moved away, and the cancel is in place before the
  // exchange is queued, because from then on the curl thread may complete it at any moment.
  auto slot = asio::get_associated_cancellation_slot(handler);
  if (slot.is_connected()) slot.template emplace<CancelSend>(CancelSend{core_, x->id});
  x->handler.emplace(std::move(handler));
  {
    std::lock_guard lock(core_->mutex);
    // Hands x to the curl thread; nothing here may touch it afterwards.
    core_->to_add.push_back(std::move(x));
  }
  core_->wake();
}

}  // namespace zu::providers
