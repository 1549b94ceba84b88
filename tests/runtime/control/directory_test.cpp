// The control directory and its record files, under a private base folder.

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstring>
#include <regex>

#include "control_fixture.hpp"
#include "runtime/control/control_directory.hpp"

namespace zu::runtime {
namespace {

namespace fs = std::filesystem;
using testing::mode_of;
using testing::names_with;

// Makes, opens and checks the control directory on a real file system, and writes and reads the
// record files kept in it. The fixture gives the expected paths, worked out apart from the
// functions under test, and most cases first open the directory with the create flag set and then
// place files, links or sockets inside it. The refusals fall into kinds: something absent is
// Unavailable, something with the wrong owner, mode, type or size is Unauthorized, and readable
// text of the wrong shape is UnsupportedVersion. The owner record here is shared by the cases, and
// its folder digest also names its file.
const Owner kOwner{1, std::string(64, 'f'), "/run", std::string(64, 'a'), "0123456789abcdef",
                   std::string(32, '1'), "s-" + std::string(32, '1'), std::string(32, '2')};

class ControlDirectory : public ::testing::Test {
 protected:
  // The uid is part of the name, so each user has a parent directory of their own under one base.
  fs::path parent() const { return tree_.root() / ("zezuv-ud-" + std::to_string(::getuid())); }
  fs::path dir() const { return parent() / "control-v1"; }
  core::testing::TempTree tree_;
};

TEST_F(ControlDirectory, IsMadePrivateUnderTheRealBase) {
  // This must come before the creating call: with the flag false nothing is made, so the absent
  // directory is Unavailable.
  EXPECT_EQ(open_control_directory(false, tree_.root()), std::unexpected(ControlCode::Unavailable));
  auto made = open_control_directory(true, tree_.root());
  ASSERT_TRUE(made);
  EXPECT_EQ(*made, dir());
  EXPECT_EQ(mode_of(parent()), 0700u);
  EXPECT_EQ(mode_of(dir()), 0700u);
  EXPECT_EQ(open_control_directory(false, tree_.root()), dir());
  EXPECT_EQ(open_control_directory(true, tree_.root()), dir());  // already there
  // A base that is a link is resolved.
  fs::create_directory_symlink(tree_.root(), tree_ / "link");
  // The answer is the path under the real root, not one that goes through the link.
  EXPECT_EQ(open_control_directory(false, tree_ / "link"), dir());
  EXPECT_EQ(open_control_directory(false, tree_ / "missing"), std::unexpected(ControlCode::Unavailable));
}

TEST_F(ControlDirectory, LevelsThatAreNotPrivateAreRefusedAndLeftAlone) {
  ASSERT_TRUE(open_control_directory(true, tree_.root()));
  ::chmod(parent().c_str(), 0755);
  EXPECT_EQ(open_control_directory(true, tree_.root()), std::unexpected(ControlCode::Unauthorized));
  // The create flag makes no difference: a parent that exists with mode 0755 is refused either
  // way.
  EXPECT_EQ(open_control_directory(false, tree_.root()), std::unexpected(ControlCode::Unauthorized));
  EXPECT_EQ(mode_of(parent()), 0755u);  // never repaired
  ::chmod(parent().c_str(), 0700);

  // control-v1 as a link to a private directory.
  fs::rename(dir(), tree_ / "real-control");
  // The link's target is the same private directory that was accepted before the rename, so the
  // refusal is due to the link itself.
  fs::create_directory_symlink(tree_ / "real-control", dir());
  EXPECT_EQ(open_control_directory(false, tree_.root()), std::unexpected(ControlCode::Unauthorized));
  EXPECT_EQ(open_control_directory(true, tree_.root()), std::unexpected(ControlCode::Unauthorized));
  EXPECT_TRUE(fs::is_symlink(dir()));
  // Removing the link leaves its target alone; the rename then puts the real directory back for
  // the checks below.
  fs::remove(dir());
  fs::rename(tree_ / "real-control", dir());

  // Giving a directory to another uid needs root, so other users skip this part.
  if (::getuid() == 0) {  // another owner
    ASSERT_EQ(::chown(dir().c_str(), 65534, 65534), 0);
    EXPECT_EQ(open_control_directory(false, tree_.root()), std::unexpected(ControlCode::Unauthorized));
    ASSERT_EQ(::chown(dir().c_str(), 0, 0), 0);
  }
  // With each change undone the same tree opens again, which shows that the refusals came from
  // those changes and not from lasting damage.
  EXPECT_TRUE(open_control_directory(false, tree_.root()));
}

TEST_F(ControlDirectory, RandomIdsAreFreshLowerHex) {
  auto a = random_hex_id(), b = random_hex_id();
  ASSERT_TRUE(a && b);
  // regex_match must cover the whole string, so this also fixes the length at 32 digits, which is
  // 128 bits.
  EXPECT_TRUE(std::regex_match(*a, std::regex("[0-9a-f]{32}"))) << *a;
  EXPECT_NE(*a, *b);
}

TEST_F(ControlDirectory, RecordFilesAreWrittenAtomicallyAndReadBack) {
  auto d = open_control_directory(true, tree_.root());
  ASSERT_TRUE(d);
  fs::path path = owner_file_name(*d, kOwner.folder_digest);
  EXPECT_EQ(path.filename(), "p-" + kOwner.folder_digest + ".json");
  ASSERT_TRUE(write_owner_file(path, kOwner));
  EXPECT_EQ(mode_of(path), 0600u);
  EXPECT_EQ(read_owner_file(path), kOwner);
  // Only the token differs. The file name depends on the folder digest, so the second write lands
  // on the same path.
  Owner next = kOwner;
  next.token = std::string(32, '3');
  ASSERT_TRUE(write_owner_file(path, next));  // replaces the earlier record
  EXPECT_EQ(read_owner_file(path), next);
  // Temporary files carry the prefix "t-"; none may remain once a write has succeeded.
  EXPECT_TRUE(names_with(*d, "t-").empty());
  Receipt receipt{1, "f", "p", "i", "n", "d", "accepted"};
  fs::path rpath = receipt_file_name(*d, kOwner);
  // Unlike the owner file, a receipt is also named by invocation and nonce, so two owners of one
  // folder do not overwrite each other's receipts.
  EXPECT_EQ(rpath.filename(), "r-" + kOwner.folder_digest + "-" + kOwner.invocation_id + "-" + kOwner.owner_nonce + ".json");
  ASSERT_TRUE(write_receipt_file(rpath, receipt));
  EXPECT_EQ(read_receipt_file(rpath), receipt);
  EXPECT_EQ(read_receipt_file(*d / "r-missing.json"), std::unexpected(ControlCode::Unavailable));
}

TEST_F(ControlDirectory, RecordFilesOfTheWrongFormAreRefused) {
  auto d = open_control_directory(true, tree_.root());
  ASSERT_TRUE(d);
  std::string record = *write_owner_record(kOwner);
  // Places raw text in the control directory and sets its mode explicitly, so the result does not
  // hang on the umask. The path is made relative because the tree writes below its own root.
  auto put = [&](std::string name, std::string_view text, mode_t mode = 0600) {
    fs::path p = *d / name;
    tree_.write(fs::relative(p, tree_.root()).string(), text);
    ::chmod(p.c_str(), mode);
    return p;
  };
  // White space pads the record to the limit exactly, and one byte past it.
  EXPECT_EQ(read_owner_file(put("exact", record + std::string(kControlRecordLimit - record.size(), ' '))), kOwner);
  // The added spaces would be valid after the record, so the size alone causes this refusal, and
  // it is reported as Unauthorized, not as a parse failure.
  EXPECT_EQ(read_owner_file(put("over", record + std::string(kControlRecordLimit + 1 - record.size(), ' '))),
            std::unexpected(ControlCode::Unauthorized));
  EXPECT_EQ(read_owner_file(put("open", record, 0644)), std::unexpected(ControlCode::Unauthorized));
  EXPECT_EQ(read_owner_file(put("lf", record + "\n")), kOwner);
  // The file itself passes the checks here and only its content fails, hence the different code.
  EXPECT_EQ(read_owner_file(put("trail", record + "\nx")), std::unexpected(ControlCode::UnsupportedVersion));
  // The target "lf" was read without trouble just above, so only the link can be the reason for
  // refusal.
  fs::create_symlink(*d / "lf", *d / "link");
  EXPECT_EQ(read_owner_file(*d / "link"), std::unexpected(ControlCode::Unauthorized));
  fs::create_directory(*d / "dir");
  EXPECT_EQ(read_owner_file(*d / "dir"), std::unexpected(ControlCode::Unauthorized));
  EXPECT_EQ(read_receipt_file(*d / "lf"), std::unexpected(ControlCode::UnsupportedVersion));  // not a receipt
}

TEST_F(ControlDirectory, AWriteOverAForeignTargetIsRefusedAndLeavesIt) {
  auto d = open_control_directory(true, tree_.root());
  ASSERT_TRUE(d);
  tree_.write("elsewhere", "theirs");
  fs::path target = owner_file_name(*d, kOwner.folder_digest);
  fs::create_symlink(tree_ / "elsewhere", target);
  // The target is checked before it is replaced: the link stays and the file it points to keeps
  // its text.
  EXPECT_EQ(write_owner_file(target, kOwner), std::unexpected(ControlCode::Unauthorized));
  EXPECT_TRUE(fs::is_symlink(target));
  EXPECT_EQ(testing::read_file(tree_ / "elsewhere"), "theirs");
  fs::remove(target);
  tree_.write(fs::relative(target, tree_.root()).string(), "open");
  ::chmod(target.c_str(), 0644);
  EXPECT_EQ(write_owner_file(target, kOwner), std::unexpected(ControlCode::Unauthorized));
  EXPECT_EQ(testing::read_file(target), "open");
  // Too large a record is RecordError, because the fault lies in the data and not in the target.
  EXPECT_EQ(write_record_file(*d / "big", std::string(kControlRecordLimit + 1, ' ')),
            std::unexpected(ControlCode::RecordError));
  EXPECT_TRUE(names_with(*d, "t-").empty());
}

TEST_F(ControlDirectory, AFailedWriteLeavesNoTemporaryFile) {
  auto d = open_control_directory(true, tree_.root());
  ASSERT_TRUE(d);
  // In a child whose files may not grow past 100 bytes: the write of the temporary file fails.
  pid_t child = ::fork();
  // The size limit is set in a child so that the test process keeps its own, and the child leaves
  // through _exit so that it does not run the fixture's clean-up on the shared tree.
  if (child == 0) {
    // By default this signal would kill the child at the limit; when it is ignored, the write
    // returns an error that the code can handle.
    std::signal(SIGXFSZ, SIG_IGN);
    rlimit limit{100, 100};
    ::setrlimit(RLIMIT_FSIZE, &limit);
    auto written = write_record_file(*d / "p-x.json", std::string(4000, ' ') + "{}");
    ::_exit(!written && written.error() == ControlCode::RecordError ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  // A child killed by a signal also fails here, and the raw status is printed to tell the cases
  // apart.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_TRUE(names_with(*d, "t-").empty());
  EXPECT_FALSE(fs::exists(*d / "p-x.json"));
}

TEST_F(ControlDirectory, PrivateSocketCheck) {
  auto d = open_control_directory(true, tree_.root());
  ASSERT_TRUE(d);
  EXPECT_EQ(check_private_socket(*d / "s-none"), SocketCheck::Missing);
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::string path = (*d / "s-one").string();
  // The address was zeroed, so the copied path is followed by its terminating null as long as it
  // is shorter than sun_path.
  std::memcpy(address.sun_path, path.c_str(), path.size());
  // Binding creates the socket file, which stays after the descriptor is closed; the check
  // therefore needs no listener.
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ::close(fd);
  ::chmod(path.c_str(), 0600);
  EXPECT_EQ(check_private_socket(path), SocketCheck::Private);
  ::chmod(path.c_str(), 0666);
  EXPECT_EQ(check_private_socket(path), SocketCheck::NotPrivate);
  tree_.write(fs::relative(*d / "s-file", tree_.root()).string(), "");
  ::chmod((*d / "s-file").c_str(), 0600);
  // Mode 0600 is not enough: a regular file at the name is NotPrivate too.
  EXPECT_EQ(check_private_socket(*d / "s-file"), SocketCheck::NotPrivate);
}

}  // namespace
}  // namespace zu::runtime
