// The option checks of `run`: their order, the stand-in forms, amounts and delivery values.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "cli/verbs/run/run_options.hpp"
#include "scratch_dir.hpp"

namespace zu::cli {
namespace {

const char* kNames = "run names use 1\u201364 ASCII letters, digits, underscores or hyphens, beginning with a letter or digit";
const char* kTakes = "--stand-in takes <file>.py#<function>, or -";

TEST(RunOptions, ChecksInOrder) {
  struct Case {
    std::function<void(RunArgs&)> set;
    std::string error;
  };
  const std::vector<Case> cases = {
      {[](RunArgs& a) { a.name = "-x"; a.stand_in = "bad"; }, kNames},
      {[](RunArgs& a) { a.name = ""; }, kNames},
      {[](RunArgs& a) { a.name = std::string(65, 'a'); }, kNames},
      {[](RunArgs& a) { a.resume = "a b"; }, kNames},
      {[](RunArgs& a) { a.stand_in = "x.py#f"; a.live = true; a.yes_up_to = "1"; }, "--stand-in cannot be used with --live"},
      {[](RunArgs& a) { a.stand_in = "x.py#f"; a.yes_up_to = "1"; }, "--stand-in cannot be used with --yes-up-to"},
      {[](RunArgs& a) { a.stand_in = ".py#f"; }, kTakes},
      {[](RunArgs& a) { a.stand_in = "a/.py#f"; }, kTakes},
      {[](RunArgs& a) { a.stand_in = "a.py#"; }, kTakes},
      {[](RunArgs& a) { a.stand_in = "a.py#1f"; }, kTakes},
      {[](RunArgs& a) { a.stand_in = "a.py#f-g"; }, kTakes},
      {[](RunArgs& a) { a.stand_in = "a.txt#f"; }, kTakes},
      {[](RunArgs& a) { a.stand_in = "a.py"; }, kTakes},
      {[](RunArgs& a) { a.stand_in = "a.py#_f9"; }, "no stand-in file a.py"},
      {[](RunArgs& a) { a.max_usd = "lots"; a.deliver = {"x"}; }, ""},  // the amount's own wording
      {[](RunArgs& a) { a.deliver = {"a=b", "=b"}; }, "--deliver =b: write OUTPUT=PATH"},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    RunArgs args;
    args.target = "wf";
    cases[i].set(args);
    auto checked = check_run_options(args, -1);
    ASSERT_FALSE(checked) << i;
    // An empty error marks the amount row. There the text after the option and its value belongs
    // to the amount parser, so just the prefix is compared.
    if (!cases[i].error.empty()) EXPECT_EQ(checked.error().message, cases[i].error) << i;
    else EXPECT_TRUE(checked.error().message.starts_with("--max-usd lots: ")) << checked.error().message;
  }
}

TEST(RunOptions, AcceptedValues) {
  testing::ScratchDir dir("zu-runopts");
  testing::put_file(dir / "stand.py", "def f(): pass\n");
  const auto cwd = std::filesystem::current_path();
  std::filesystem::current_path(dir.path());
  RunArgs args;
  args.name = "Best_run-2";
  // The file defines f and not _f9, yet this is accepted: the check covers the file's existence
  // and the form of the function name, not the Python inside.
  args.stand_in = "stand.py#_f9";
  args.max_usd = "2.50";
  args.deliver = {"img=out/a=b.png"};
  auto checked = check_run_options(args, -1);
  std::filesystem::current_path(cwd);
  ASSERT_TRUE(checked) << checked.error().message;
  const auto& function = std::get<StandInFunction>(checked->stand_in);
  EXPECT_EQ(function.file, "stand.py");
  EXPECT_EQ(function.function, "_f9");
  EXPECT_EQ(function.path, dir / "stand.py");
  // Usd counts millionths, so 2.50 becomes 2.50 × 1,000,000 = 2,500,000.
  EXPECT_EQ(checked->amounts.of<&RunArgs::max_usd>(), core::Usd{2500000});
  EXPECT_EQ(checked->amounts.of<&RunArgs::yes_up_to>(), std::nullopt);
  ASSERT_EQ(checked->deliveries.size(), 1u);
  // The request is split at its first equals sign: img=out/a=b.png gives the output img and a path
  // that keeps its own equals sign.
  EXPECT_EQ(checked->deliveries[0].path, "out/a=b.png");
}

TEST(RunOptions, StandInSocketMustBeUnixDomain) {
  const std::string refusal = "--stand-in - needs the stand-in's socket on standard input";
  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
  auto taken = take_stand_in_socket(pair[0]);
  ASSERT_TRUE(taken);
  // The test closes pair[0] itself while taken still owns a descriptor, so the two must differ.
  // The taken one must also stay clear of 0 to 2, the standard streams.
  EXPECT_GE(taken->fd.get(), 3);
  EXPECT_EQ(::fcntl(taken->fd.get(), F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
  ::close(pair[0]);
  ::close(pair[1]);

  int pipe_fds[2];
  ASSERT_EQ(::pipe2(pipe_fds, O_CLOEXEC), 0);
  EXPECT_EQ(take_stand_in_socket(pipe_fds[0]).error().message, refusal);
  ::close(pipe_fds[0]);
  ::close(pipe_fds[1]);

  // A TCP socket is a stream socket too, so this case fails unless the address family is checked
  // and not merely that the descriptor is a socket.
  const int tcp = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(tcp, 0);
  EXPECT_EQ(take_stand_in_socket(tcp).error().message, refusal);
  ::close(tcp);
  EXPECT_EQ(take_stand_in_socket(-1).error().message, refusal);
}

TEST(RunOptions, DeliveryNames) {
  // Dereferences the parsed request without a check, so it is for well-formed OUTPUT=PATH texts.
  const auto req = [](const char* v) { return *parse_delivery_request(v); };
  // With no declared outputs there is nothing to suggest, so the message differs from the next
  // one, which lists the declared names sorted: c, b, a becomes a, b, c.
  EXPECT_EQ(check_delivery_names({req("a=x")}, {}).error().message, "--deliver a=x: the workflow declares no outputs");
  EXPECT_EQ(check_delivery_names({req("b=x"), req("zz=y")}, {"c", "b", "a"}).error().message,
            "--deliver zz=y: name one of a, b, c");
  EXPECT_TRUE(check_delivery_names({req("b=x")}, {"c", "b"}));
  EXPECT_TRUE(check_delivery_names({}, {}));
}

}  // namespace
}  // namespace zu::cli
