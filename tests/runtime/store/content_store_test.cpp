// Storing, finding, verifying, placing and describing files by digest.

#include "runtime/store/content_store.hpp"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <functional>
#include <thread>

#include "core/json/json.hpp"
#include "runtime/store/atomic_file.hpp"
#include "store_test_support.hpp"

namespace zu::runtime {
namespace {

namespace fs = std::filesystem;
using zu::testing::names_in;
using zu::testing::read_file;
using zu::testing::StoreFixture;
using zu::testing::TempDir;
using zu::testing::write_store_file;

// Puts bytes into the content store from a path, a string or an open descriptor, then checks both
// the returned digest and size and what really lies on disk. An entry's place follows from its
// digest: files/, its first two digits, then the whole digest. Tests that need a store build their
// own StoreFixture, so no state passes between them. Several first store good bytes, then disturb
// the entry by hand and ask again, in that order, because asking has_stored_file can itself rename
// a changed entry. Modes, inodes, modification times and folder listings show whether an entry was
// kept, replaced or set aside.
const std::string kEmptyDigest = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

// Gives 0 when stat fails, so a vanished file compares unlike a present one. A new file renamed
// over an entry would carry another inode number, so equal numbers before and after show the entry
// was left alone.
ino_t inode_of(const fs::path& p) {
  struct stat st;
  return ::stat(p.c_str(), &st) == 0 ? st.st_ino : 0;
}

// Looks at the three write bits rather than trying to open the file, so the answer is the same for
// root, who may write whatever the mode says. A missing file counts as not read-only.
bool read_only(const fs::path& p) {
  struct stat st;
  return ::stat(p.c_str(), &st) == 0 && (st.st_mode & 0222) == 0;
}

TEST(HashFile, MatchesTheDigestOfTheBytesAcrossChunkBoundaries) {
  TempDir dir;
  // Sizes sit one below, on and one above 65536, and 200000 is three such chunks and 3392 bytes
  // more, so short last reads and exact fits are both covered.
  for (std::size_t size : {0u, 1u, 65535u, 65536u, 65537u, 200000u}) {
    std::string bytes(size, '\0');
    // The cast keeps the low eight bits, giving 7, 38, 69 and so on, so neighbouring bytes differ
    // and a lost piece changes the digest.
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>(i * 31 + 7);
    write_store_file(dir / "f", bytes);
    core::UniqueFd fd(::open((dir / "f").c_str(), O_RDONLY | O_CLOEXEC));
    auto hashed = hash_file(fd.get());
    ASSERT_TRUE(hashed.has_value());
    EXPECT_EQ(hashed->digest, core::sha256_hex(bytes)) << size;
    EXPECT_EQ(hashed->size, size);
  }
}

TEST(StorePaths, DigestsAndKeysAreCheckedBeforeTheyJoinAPath) {
  const std::string d = "ab" + std::string(62, '0');
  StoreFixture f;
  EXPECT_EQ(*digest_path(f.store, d), f.root() / "files" / "ab" / d);
  // Record paths are relative to the store's root, while digest_path gives the full path. Results
  // and calls get a folder from the first two digits; jobs lie flat in one folder.
  EXPECT_EQ(*record_path(RecordKind::Result, d), "results/ab/" + d + ".json");
  EXPECT_EQ(*record_path(RecordKind::Call, d), "calls/ab/" + d + ".json");
  EXPECT_EQ(*record_path(RecordKind::Job, d), "jobs/" + d + ".json");
  // A path that climbs out, 63 digits, capitals, 65 digits and nothing at all: a digest is exactly
  // 64 lower-case hex digits, and anything else must be refused before it becomes part of a path.
  for (const std::string& bad : {std::string("../../etc/passwd"), d.substr(1), "AB" + d.substr(2), d + "0", std::string()}) {
    EXPECT_EQ(digest_path(f.store, bad).error().message(), "not a digest: " + bad);
    EXPECT_EQ(record_path(RecordKind::Job, bad).error().message(), "not a digest: " + bad);
  }
}

TEST(StoreFile, StoresOnceReadOnlyAndFindsItAfterwards) {
  StoreFixture f;
  write_store_file(f.dir / "in.png", "picture bytes");
  auto first = store_file(f.store, f.dir / "in.png", "in.png");
  ASSERT_TRUE(first.has_value()) << first.error().message();
  EXPECT_EQ(first->digest, core::sha256_hex("picture bytes"));
  EXPECT_EQ(first->size, 13u);
  fs::path placed = *digest_path(f.store, first->digest);
  EXPECT_EQ(read_file(placed), "picture bytes");
  EXPECT_TRUE(read_only(placed));
  // Taken before the second store, to be compared after it.
  ino_t inode = inode_of(placed);

  // A second store of the same bytes finds the entry and neither writes nor asks the prune guard: a
  // table whose lock cannot be taken would say so.
  zu::testing::NoteLog notes;
  CacheLockTable broken({}, notes.sink());
  WorkLockTable work;
  // Another Store over the same root with lock tables of its own, so what it knows of the first
  // store can come only from the disk.
  Store again(f.root(), broken, work);
  fs::remove(f.root() / "lock");
  // A folder under the lock's name cannot be opened as a lock file, so an attempt to lock would
  // leave a line in `notes`. This must come after the first store, which needs a working lock.
  fs::create_directory(f.root() / "lock");
  auto second = store_file(again, f.dir / "in.png", "in.png");
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(*second, *first);
  EXPECT_EQ(inode_of(placed), inode);
  EXPECT_TRUE(notes.lines().empty());
  // The entry is alone in its folder, so neither store left a temporary copy beside it.
  EXPECT_EQ(names_in(placed.parent_path()), std::vector<std::string>{first->digest});
}

TEST(StoreFile, AnEmptyFileAndAWrongSizedEntry) {
  StoreFixture f;
  write_store_file(f.dir / "empty", "");
  auto empty = store_file(f.store, f.dir / "empty", "empty");
  ASSERT_TRUE(empty.has_value());
  // Compared with a written-out digest, so this check does not lean on the program's own hash
  // function as the others do.
  EXPECT_EQ(empty->digest, kEmptyDigest);
  EXPECT_EQ(fs::file_size(*digest_path(f.store, kEmptyDigest)), 0u);

  // An entry of the right name and another size is rewritten by the next store of those bytes.
  const std::string bytes = "the real bytes";
  fs::path target = *digest_path(f.store, core::sha256_hex(bytes));
  // Four bytes stand where fourteen belong, so the size alone is enough to tell that the entry is
  // not the one named.
  write_store_file(target, "junk");
  EXPECT_FALSE(has_stored_file(f.store, core::sha256_hex(bytes), bytes.size()));
  ASSERT_TRUE(store_bytes(f.store, bytes).has_value());
  EXPECT_EQ(read_file(target), bytes);
  EXPECT_TRUE(read_only(target));
}

TEST(StoreFile, ASourceThatChangesBetweenThePassesIsRefusedAndLeavesNothing) {
  // A FIFO gives each open its own bytes: the first pass hashes one text, the copy reads another. The
  // writer opens the second time only once the store is between its passes: the prune guard, which
  // runs then, notes that the cache cannot be locked (its `lock` is a folder here).
  const std::pair<std::string, std::string> cases[] = {
      {"first version", "other version"},  // same size, other bytes
      {"a longer first text", "short"},    // truncated
  };
  for (const auto& [first, second] : cases) {
    StoreFixture f;
    // Must exist before the store runs: it makes the prune guard write the note that the writer
    // thread waits for.
    fs::create_directories(f.root() / "lock");
    fs::path fifo = f.dir / "source";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // Opening a FIFO for writing blocks until a reader opens it, so the first round waits by
    // itself for the store's first pass.
    std::thread writer([&] {
      for (const std::string* text : {&first, &second}) {
        // Comparing pointers picks out the second round. Without the wait the writer could reopen
        // while the first pass still reads, and that pass would take in both texts as one.
        if (text == &second && !f.notes.wait_for_lines(1)) return;
        int fd = ::open(fifo.c_str(), O_WRONLY | O_CLOEXEC);
        (void)!::write(fd, text->data(), text->size());
        ::close(fd);
      }
    });
    auto stored = store_file(f.store, fifo, "source.txt");
    // Joined before the assertions, because a failed ASSERT returns at once and destroying a
    // thread still joinable ends the whole program.
    writer.join();
    ASSERT_FALSE(stored.has_value());
    EXPECT_EQ(stored.error().message(), "source.txt changed while it was being stored");
    // The first pass settles the digest and so the folder; the copy that then differs must not
    // remain there. In the first case both texts have 13 bytes, so the size cannot give the change
    // away.
    fs::path shard = f.root() / "files" / core::sha256_hex(first).substr(0, 2);
    // The streamed part is evaluated only when the check fails, so front() is not called on an
    // empty list.
    EXPECT_TRUE(names_in(shard).empty()) << "left " << names_in(shard).front();
  }
}

TEST(StoreFile, AnUnreadableSourceIsNamedInTheMessage) {
  StoreFixture f;
  auto stored = store_file(f.store, f.dir / "absent.png", "absent.png");
  ASSERT_FALSE(stored.has_value());
  // The message uses the name passed as third argument, not the full path.
  EXPECT_EQ(stored.error().message(), "cannot read absent.png: no such file");
  fs::create_directory(f.dir / "folder");
  auto folder = store_file(f.store, f.dir / "folder", "folder");
  // A folder can be opened for reading on Linux; it is the read that fails, so this error comes
  // from a later step than the missing file's.
  EXPECT_EQ(folder.error().message(), "cannot read folder: Is a directory (os error 21)");
}

TEST(StoreDescriptor, StoresAnUnnamedFileWholeWhateverItsPosition) {
  StoreFixture f;
  // Larger than one copy buffer, so both passes read it in pieces.
  std::string bytes(200'003, '\0');
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 13 + 1);
  // O_TMPFILE takes the folder that is to hold the file and gives the file no name there. O_RDWR
  // matters, since the store reads through the same descriptor the test writes with.
  core::UniqueFd fd(::open(f.dir.path().c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600));
  ASSERT_TRUE(fd);
  ASSERT_EQ(::write(fd.get(), bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  ::lseek(fd.get(), 17, SEEK_SET);
  auto stored = store_descriptor(f.store, fd.get(), "the answer's video");
  ASSERT_TRUE(stored.has_value()) << stored.error().message();
  // The position was 17 when the store began. Reading from there would have dropped 17 bytes and
  // changed both digest and size.
  EXPECT_EQ(stored->digest, core::sha256_hex(bytes));
  EXPECT_EQ(stored->size, bytes.size());
  fs::path placed = *digest_path(f.store, stored->digest);
  EXPECT_EQ(read_file(placed), bytes);
  EXPECT_TRUE(read_only(placed));
  // The caller's position is the same afterwards, so a caller may go on reading where it was.
  EXPECT_EQ(::lseek(fd.get(), 0, SEEK_CUR), 17);
  // Stored again: the same name, and the second copy is not left waiting.
  auto again = store_descriptor(f.store, fd.get(), "the answer's video");
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(*again, *stored);
  // This check needs a digest that does not begin with 00, since a placed entry in that folder
  // would be counted as well.
  EXPECT_TRUE(names_in(f.root() / "files" / "00").empty()) << names_in(f.root() / "files" / "00").front();

  // The descriptor is open and valid, but reading from one opened for writing alone fails with
  // error 9, which must reach the caller under the given label.
  core::UniqueFd write_only(::open((f.dir / "w").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
  auto refused = store_descriptor(f.store, write_only.get(), "the answer's model");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(), "cannot read the answer's model: Bad file descriptor (os error 9)");
}

TEST(HasStoredFile, AnythingButAStoredRegularFileOfThatSizeIsFalse) {
  StoreFixture f;
  auto stored = store_bytes(f.store, "12345");
  ASSERT_TRUE(stored.has_value());
  const std::string d = stored->digest;
  EXPECT_TRUE(has_stored_file(f.store, d, 5));
  EXPECT_FALSE(has_stored_file(f.store, d, 4));
  // A malformed digest is plain false here, where digest_path would report an error: the function
  // answers yes or no.
  EXPECT_FALSE(has_stored_file(f.store, d.substr(1), 5));
  std::string upper = d;
  for (auto& c : upper) c = static_cast<char>(std::toupper(c));
  EXPECT_FALSE(has_stored_file(f.store, upper, 5));
  const std::string folder_digest = core::sha256_hex("folder");
  fs::create_directories(*digest_path(f.store, folder_digest));
  // 4096 is a size that small folders often report on Linux, so the refusal has to come from the
  // file type and not from a size that happens to differ.
  EXPECT_FALSE(has_stored_file(f.store, folder_digest, 4096));
  // A link is not followed, even to a stored file of those bytes, and is left as it is.
  const fs::path linked = *digest_path(f.store, core::sha256_hex("12345"));
  // Renaming keeps the inode, mode and modification time, so the link is the one thing that
  // differs from a good entry.
  fs::rename(linked, f.dir / "12345");
  fs::create_symlink(f.dir / "12345", linked);
  EXPECT_FALSE(has_stored_file(f.store, d, 5));
  EXPECT_TRUE(fs::is_symlink(linked));
}

// Only the fraction of a second is returned, as that is the part the store's mark shows in. A
// failed stat gives -1, which no real fraction equals.
long mtime_nanoseconds(const fs::path& p) {
  struct stat st;
  return ::stat(p.c_str(), &st) == 0 ? st.st_mtim.tv_nsec : -1;
}

TEST(HasStoredFile, AFileWrittenInPlaceIsHashedAgainAndSetAsideWhenItDiffers) {
  StoreFixture f;
  const std::string bytes = "picture bytes";
  auto stored = store_bytes(f.store, bytes);
  ASSERT_TRUE(stored.has_value());
  const fs::path placed = *digest_path(f.store, stored->digest);
  const long mark = mtime_nanoseconds(placed);

  // Touched but whole: hashed once, still stored, and marked again so the next look needs no hash.
  const struct timespec touched[2] = {{0, UTIME_OMIT}, {12345, 678}};
  // Leaves the access time alone and sets the modification time to 12345 seconds and 678
  // nanoseconds, in place of the mark. The bytes stay as they were.
  ASSERT_EQ(::utimensat(AT_FDCWD, placed.c_str(), touched, 0), 0);
  EXPECT_TRUE(has_stored_file(f.store, stored->digest, bytes.size()));
  EXPECT_EQ(mtime_nanoseconds(placed), mark);
  EXPECT_EQ(names_in(placed.parent_path()), std::vector<std::string>{stored->digest});

  // Changed in place (its size and read-only bit restored): set aside with its bytes, not in the store.
  ::chmod(placed.c_str(), 0644);
  // One letter differs and the length is still 13. With size and mode as before, the lost mark is
  // what makes the store hash the file again.
  write_store_file(placed, "Picture bytes");
  ::chmod(placed.c_str(), 0444);
  EXPECT_FALSE(has_stored_file(f.store, stored->digest, bytes.size()));
  // The look itself renamed the entry; nothing was deleted, and the name is free for the next
  // store.
  EXPECT_EQ(names_in(placed.parent_path()), std::vector<std::string>{stored->digest + ".damaged"});
  EXPECT_EQ(read_file(placed.parent_path() / (stored->digest + ".damaged")), "Picture bytes");

  // Stored again, whole and marked, beside what was set aside.
  ASSERT_TRUE(store_bytes(f.store, bytes).has_value());
  EXPECT_EQ(read_file(placed), bytes);
  // Stored at another moment, yet the fraction is the same: the mark does not depend on the clock.
  EXPECT_EQ(mtime_nanoseconds(placed), mark);
  EXPECT_TRUE(has_stored_file(f.store, stored->digest, bytes.size()));
  EXPECT_EQ(names_in(placed.parent_path()),
            (std::vector<std::string>{stored->digest, stored->digest + ".damaged"}));
}

TEST(StoreBytes, WhatHoldsTheNameIsSetAsideRatherThanWrittenThroughOrReplaced) {
  StoreFixture f;
  const std::string bytes = "picture bytes";
  const std::string digest = core::sha256_hex(bytes);
  const fs::path target = *digest_path(f.store, digest);
  const fs::path mine = f.dir / "mine.png";
  // Also 13 bytes, so a store that followed the link would find the size it expects.
  write_store_file(mine, "my own bytes!");
  fs::create_directories(target.parent_path());
  // Each shape is made by a void function, which ASSERT needs, and is run only once the folder has
  // been emptied.
  const std::function<void()> shapes[] = {
      [&] { fs::create_symlink(mine, target); },
      [&] { ASSERT_EQ(::mkfifo(target.c_str(), 0600), 0); },
      [&] { fs::create_directories(target / "inside"); },
      [&] { write_store_file(target, bytes); },  // whole but writable: perhaps another name of a user's file
  };
  for (std::size_t i = 0; i < std::size(shapes); ++i) {
    // The round before leaves two names, and one shape is a folder with contents, so this needs
    // remove_all rather than remove.
    for (const auto& name : names_in(target.parent_path())) fs::remove_all(target.parent_path() / name);
    shapes[i]();
    // For the FIFO a plain open for reading would wait without end, there being no writer, so the
    // check must settle the type without such an open.
    EXPECT_FALSE(has_stored_file(f.store, digest, bytes.size())) << i;
    auto stored = store_bytes(f.store, bytes);
    ASSERT_TRUE(stored.has_value()) << i << ": " << stored.error().message();
    EXPECT_EQ(read_file(target), bytes) << i;
    EXPECT_TRUE(read_only(target)) << i;
    EXPECT_TRUE(has_stored_file(f.store, digest, bytes.size())) << i;
    EXPECT_EQ(names_in(target.parent_path()), (std::vector<std::string>{digest, digest + ".damaged"})) << i;
    if (i == 0) {
      // The link itself was renamed, so it still points at the user's file.
      EXPECT_EQ(fs::read_symlink(target.parent_path() / (digest + ".damaged")), mine);
    }
  }
  // Checked after all rounds: no store wrote through the link.
  EXPECT_EQ(read_file(mine), "my own bytes!");
}

TEST(VerifyStoredFile, RehashesTheBytes) {
  StoreFixture f;
  auto stored = store_bytes(f.store, "original");
  ASSERT_TRUE(stored.has_value());
  // Comparing the result with a bool holds only if there is a value and it is equal, so an error
  // would pass neither as true nor as false.
  EXPECT_EQ(verify_stored_file(f.store, stored->digest), true);
  EXPECT_EQ(verify_stored_file(f.store, core::sha256_hex("never stored")), false);
  fs::path placed = *digest_path(f.store, stored->digest);
  ::chmod(placed.c_str(), 0644);
  // Same length again, one letter changed; only hashing the bytes can tell.
  write_store_file(placed, "Original");
  EXPECT_EQ(verify_stored_file(f.store, stored->digest), false);
  EXPECT_EQ(verify_stored_file(f.store, "xyz").error().message(), "not a digest: xyz");
}

TEST(PlaceInputFile, StoresALocalCopyThatStillMatchesThePlan) {
  StoreFixture f;
  write_store_file(f.dir / "input.txt", "planned");
  core::FileRef planned;
  planned.digest = core::sha256_hex("planned");
  planned.size = 7;
  planned.name = "input.txt";
  planned.kind = "text/plain";
  planned.path = (f.dir / "input.txt").string();
  auto placed = place_input_file(f.store, planned);
  ASSERT_TRUE(placed.has_value()) << placed.error().message();
  EXPECT_EQ(placed->path, planned.path);
  EXPECT_TRUE(has_stored_file(f.store, planned.digest, 7));

  core::FileRef no_copy = planned;
  no_copy.digest = core::sha256_hex("elsewhere");
  // With neither an entry under that digest nor a path to copy from, there is nothing to place.
  no_copy.path.reset();
  EXPECT_EQ(place_input_file(f.store, no_copy).error().message(), "input.txt has no local copy");
  // Stored already: no local copy needed.
  no_copy.digest = planned.digest;
  // The same reference without a path passes once its digest is stored, so the store is asked
  // before the local copy is.
  EXPECT_TRUE(place_input_file(f.store, no_copy).has_value());

  write_store_file(f.dir / "changed.txt", "edited after planning");
  core::FileRef changed = planned;
  // The digest belongs to other text than the file now holds, as if the file had been edited
  // between planning and running.
  changed.digest = core::sha256_hex("as planned");
  changed.name = "changed.txt";
  changed.path = (f.dir / "changed.txt").string();
  EXPECT_EQ(place_input_file(f.store, changed).error().message(), "changed.txt changed since it was planned");
  core::FileRef bad = planned;
  bad.digest = "nope";
  EXPECT_EQ(place_input_file(f.store, bad).error().message(), "not a digest: nope");
}

TEST(DescribeStoredFile, LoadsJsonAndSmallTextAndRefusesWhatTheyMayNotHold) {
  StoreFixture f;
  // Stores first and builds the entry from the result, so digest and size agree with the disk,
  // while kind and name are whatever the caller claims. EXPECT is used because ASSERT cannot
  // return from a function that gives a value.
  auto entry_for = [&](const std::string& bytes, std::string kind, std::string name) {
    auto stored = store_bytes(f.store, bytes);
    EXPECT_TRUE(stored.has_value());
    return FileEntry{stored->digest, std::move(kind), std::move(name), std::nullopt, stored->size};
  };
  auto what = [](const FileEntry& e) { return "the store's files/" + e.digest.substr(0, 2) + "/" + e.digest + ": "; };

  auto json = describe_stored_file(f.store, entry_for(R"({"b": [1, 2]})", "model/gltf+json", "scene.gltf"));
  ASSERT_TRUE(json.has_value());
  // Compared as parsed values, so the spacing of the stored text does not matter.
  EXPECT_EQ(std::get<core::JsonValue>(json->content), *core::parse_json(R"({"b":[1,2]})"));
  EXPECT_EQ(json->path, digest_path(f.store, json->digest)->string());

  auto text = describe_stored_file(f.store, entry_for("\xEF\xBB\xBFhello", "text/markdown", "notes.md"));
  ASSERT_TRUE(text.has_value());
  // The three bytes of the byte order mark are dropped from the text, though they still count in
  // the stored size.
  EXPECT_EQ(std::get<std::string>(text->content), "hello");

  // The limit includes 1,000,000 bytes. One byte more is no error: the description succeeds and
  // its content is left empty, as for the image below.
  auto at_limit = describe_stored_file(f.store, entry_for(std::string(1'000'000, 't'), "text/plain", "a.txt"));
  EXPECT_TRUE(std::holds_alternative<std::string>(at_limit->content));
  auto big = describe_stored_file(f.store, entry_for(std::string(1'000'001, 't'), "text/plain", "b.txt"));
  EXPECT_TRUE(std::holds_alternative<std::monostate>(big->content));
  auto binary = describe_stored_file(f.store, entry_for("\x89PNG", "image/png", "c.png"));
  EXPECT_TRUE(std::holds_alternative<std::monostate>(binary->content));

  // An object whose one member is `file` with 64 hex digits would read as a file reference, so it
  // is refused wherever it is nested; the message gives its place as a[0].
  auto marker = entry_for(R"({"a": [{"file": ")" + std::string(64, 'c') + R"("}]})", "json", "out.json");
  EXPECT_EQ(describe_stored_file(f.store, marker).error().message(),
            what(marker) + "out.json.a[0]: an object holding only `file` in this shape is reserved for ZU's own values");
  auto not_json = entry_for("{oops", "annotations", "notes.json");
  // The kind `annotations` is read as JSON too. Only the start is compared, as the parser's own
  // wording follows.
  EXPECT_TRUE(describe_stored_file(f.store, not_json).error().message().starts_with(what(not_json) + "notes.json: line 1: "));
  // In UTF-8 the byte E9 opens a sequence of three, and here nothing follows it.
  auto latin1 = entry_for("caf\xE9", "text/plain", "menu.txt");
  EXPECT_EQ(describe_stored_file(f.store, latin1).error().message(), what(latin1) + "menu.txt is not UTF-8 text");
  FileEntry missing{core::sha256_hex("gone"), "text/plain", "gone.txt", std::nullopt, 4};
  EXPECT_EQ(describe_stored_file(f.store, missing).error().message(), what(missing) + "no such file");
}

}  // namespace
}  // namespace zu::runtime
