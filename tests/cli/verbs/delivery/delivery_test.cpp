// Delivery of a run's outputs: the plan of each request, the copies, and what a planted file or link
// at a temporary name cannot do.

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include "cli/verbs/delivery/delivery.hpp"
#include "scratch_dir.hpp"

namespace zu::cli {
namespace {

namespace fs = std::filesystem;

// Follows a --deliver request from its text to the copied file. parse_delivery_request splits it,
// check_planned_deliveries and check_delivery_targets refuse what can be known before a run,
// plan_deliveries turns outputs into destinations, and deliver_outputs copies from the store. The
// planning tests use invented digests and no store. The copying tests share StoreFixture, which
// first stores real bytes, because a copy has to match its digest. They judge a delivery by its
// result, the rows it emitted and what the working folder then holds.
core::Value file_value(const std::string& digest, std::uint64_t size, std::string name,
                       std::optional<std::string> key = std::nullopt) {
  core::FileRef f;
  f.digest = digest;
  f.kind = "image/png";
  f.name = std::move(name);
  f.key = std::move(key);
  f.size = size;
  return core::Value(std::move(f));
}

// The order of the entries is kept, and it matters: an element without a key is named by its
// place.
core::Value collection(std::vector<std::pair<std::string, core::Value>> entries) {
  core::Collection c;
  for (auto& [k, v] : entries) c.entries.push_back({k, std::move(v)});
  return core::Value(std::move(c));
}

// Lists folders as well as files, so a folder or temporary file left behind shows up too.
// Directory iteration has no fixed order, hence the sort.
std::vector<std::string> files_in(const fs::path& folder) {
  std::vector<std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(folder)) out.push_back(fs::relative(e.path(), folder).string());
  std::sort(out.begin(), out.end());
  return out;
}

TEST(Delivery, RequestsParse) {
  struct Case {
    const char* value;
    bool ok;
    const char* output;
    const char* path;
  };
  // The split is at the first "=", so a=b=c asks for output a at path b=c. Either side being empty
  // is refused.
  const Case cases[] = {{"img=out.png", true, "img", "out.png"}, {"a=b=c", true, "a", "b=c"},
                        {"=x", false, "", ""},                  {"x=", false, "", ""},
                        {"nothing", false, "", ""}};
  for (const auto& c : cases) {
    auto r = parse_delivery_request(c.value);
    // This has to stop the test on a mismatch: the lines below read either the error or the value,
    // and only one of them exists.
    ASSERT_EQ(r.has_value(), c.ok) << c.value;
    if (!c.ok) {
      EXPECT_EQ(r.error().message, std::string("--deliver ") + c.value + ": write OUTPUT=PATH");
      continue;
    }
    EXPECT_EQ(r->output, c.output);
    EXPECT_EQ(r->path, c.path);
  }
}

TEST(Delivery, PlanTable) {
  // A digest that matches no stored bytes is enough, since plan_deliveries is given no store to
  // look in.
  const std::string d(64, 'a');
  const runtime::NamedValues outputs = {
      {"one", file_value(d, 1, "one.png")},
      {"three",
       collection(
           {{"l", file_value(d, 1, "a")}, {"", file_value(d, 1, "b")}, {"r", file_value(d, 1, "c", "own")}})},
      {"single", collection({{"k", file_value(d, 1, "s")}})},
      {"text", core::Value(std::string("hello"))},
      {"odd", collection({{".", file_value(d, 1, "d")},
                          {"..", file_value(d, 1, "dd")},
                          {"_.._", file_value(d, 1, "u")},
                          {"a//./b", file_value(d, 1, "p")}})},
  };
  // The mark is made from the raw key, not from its safe form, so keys with the same safe form
  // still get different marks. The keys ".", ".." and "_.._" all become "_"; the first keeps it
  // bare and the other two add their marks. In "a//./b" the empty part and the dot become "_"
  // each, which gives a/_/_/b.
  const auto mark = [](std::string_view key) { return "~" + core::sha256_hex(key).substr(0, 8); };
  struct Case {
    const char* request;
    std::vector<std::string> destinations;  // "missing:<output>" for a missing item
    const char* error;
  };
  // In three, the first element is named by its key l. The second has an empty key and takes its
  // place counted from 0, so 1. The third takes the file's own key, own, ahead of the entry's key
  // r.
  const std::vector<Case> cases = {
      {"one=x/out.png", {"x/out.png"}, nullptr},
      {"one=out-{key}.png", {}, "--deliver one=out-{key}.png: one is one file, so no {key}"},
      {"three=out/{key}.png", {"out/l.png", "out/1.png", "out/own.png"}, nullptr},
      {"three=out.png", {}, "--deliver three=out.png: name each element with {key}"},
      {"single=s.png", {"s.png"}, nullptr},
      {"text=t.txt", {"missing:text"}, nullptr},
      {"absent=t.txt", {"missing:absent"}, nullptr},
      // Keys made path-safe, and made distinct when they are made safe alike.
      {"odd=out/{key}.png",
       {"out/_.png", "out/_" + mark("..") + ".png", "out/_" + mark("_.._") + ".png", "out/a/_/_/b.png"},
       nullptr},
  };
  for (const auto& c : cases) {
    auto request = parse_delivery_request(c.request);
    ASSERT_TRUE(request);
    auto plan = plan_deliveries({*request}, outputs);
    if (c.error) {
      ASSERT_FALSE(plan) << c.request;
      EXPECT_EQ(plan.error().message, c.error);
      continue;
    }
    ASSERT_TRUE(plan) << c.request << ": " << plan.error().message;
    std::vector<std::string> got;
    for (const auto& item : *plan) {
      // An output that holds text instead of a file is missing in the same way as one that does
      // not exist. Either is an item of a plan that succeeds, while a wrong use of {key} fails the
      // plan.
      if (const auto* m = std::get_if<DeliveryMissing>(&item)) {
        got.push_back("missing:" + m->output);
      } else {
        got.push_back(std::get<DeliveryFile>(item).destination);
      }
    }
    EXPECT_EQ(got, c.destinations) << c.request;
  }
}

TEST(Delivery, ThePlanRefusesWhatItKnowsHoldsSeveralFiles) {
  const std::string d(64, 'a');
  const auto pending = [] { return core::Value::pending(core::ValueIdentity{std::string(64, 'b'), {"card#1"}}); };
  core::ValueObject planned;
  planned.insert({"cards", collection({{"ada", pending()}, {"bo", pending()}})});
  planned.insert({"mixed", collection({{"ada", file_value(d, 1, "a")}, {"bo", pending()}})});
  planned.insert({"files", core::Value(core::ValueList{file_value(d, 1, "a"), file_value(d, 1, "b")})});
  planned.insert({"lone", collection({{"ada", pending()}})});
  planned.insert({"whole", pending()});  // a repeat whose list only the run has
  planned.insert({"pair", core::Value(core::ValueList{pending(), pending()})});  // kinds only the run knows
  planned.insert({"texts", collection({{"ada", core::Value("x")}, {"bo", core::Value("y")}})});
  struct Case {
    const char* request;
    bool refused;
  };
  // A request without {key} is refused only where several files are certain. The two pending
  // elements of cards are enough, but the plain list in pair is not. One element, as in lone, fits
  // a single path, texts holds no files, and an output the plan does not have passes here.
  const Case cases[] = {{"cards=out2", true},       {"mixed=out2", true},  {"files=out2", true},
                        {"cards=out/{key}", false}, {"lone=out2", false},  {"whole=out2", false},
                        {"pair=out2", false},       {"texts=out2", false}, {"absent=out2", false}};
  for (const auto& c : cases) {
    auto request = parse_delivery_request(c.request);
    ASSERT_TRUE(request);
    auto checked = check_planned_deliveries({*request}, planned);
    ASSERT_EQ(!checked, c.refused) << c.request;
    if (c.refused) {
      EXPECT_EQ(checked.error().message, std::string("--deliver ") + c.request + ": name each element with {key}");
    }
  }
}

// dir comes first because store and cwd are built from it. emit captures this, so a fixture must
// not be copied: the copy's emit would still add its rows to the original.
struct StoreFixture {
  testing::ScratchDir dir{"zu-deliver"};
  runtime::Store store{dir / "cache"};
  fs::path cwd = dir / "work";
  std::vector<std::string> rows;
  std::function<void(std::string_view)> emit = [this](std::string_view r) { rows.emplace_back(r); };
  StoreFixture() { fs::create_directories(cwd); }
  // Puts the bytes into the store and returns a file value with the digest and size the store
  // reported, so that a delivery can find them again.
  core::Value stored(std::string_view bytes, std::string name) {
    auto s = runtime::store_bytes(store, bytes);
    EXPECT_TRUE(s);
    return file_value(s->digest, s->size, std::move(name));
  }
};

TEST(Delivery, CopiesOnceThenSkipsAndReportsMissing) {
  StoreFixture f;
  const runtime::NamedValues outputs = {{"img", f.stored("picture", "img.png")}};
  std::vector<DeliveryRequest> requests = {*parse_delivery_request("img=deep/out.png"),
                                           *parse_delivery_request("gone=x.png")};
  auto first = deliver_outputs(requests, outputs, f.store, f.cwd, f.emit);
  ASSERT_TRUE(first) << first.error().message;
  // The result has two levels. Holding a value means that no delivery failed; the bool inside is
  // false because gone was missing, even though img was copied.
  EXPECT_FALSE(*first);
  EXPECT_EQ(f.rows, (std::vector<std::string>{"delivered deep/out.png", "missing   gone: the run did not produce it"}));
  EXPECT_EQ(testing::slurp(f.cwd / "deep/out.png"), "picture");
  f.rows.clear();
  // The destination already holds these bytes, so the request counts as fulfilled, and the empty
  // rows show that nothing was reported as delivered.
  auto again = deliver_outputs({requests[0]}, outputs, f.store, f.cwd, f.emit);
  ASSERT_TRUE(again);
  EXPECT_TRUE(*again);
  EXPECT_TRUE(f.rows.empty());
  EXPECT_EQ(files_in(f.cwd), (std::vector<std::string>{"deep", "deep/out.png"}));
}

TEST(Delivery, NothingIsDeliveredIntoAKeptFolderWhateverItsKeysSay) {
  StoreFixture f;
  fs::create_directories(f.cwd / "run");
  fs::create_directories(f.cwd / ".zu/cache");
  // Each kept folder is paired with the words that name it at the end of a refusal.
  const std::vector<KeptFolder> kept = {{f.cwd / "run", "the run folder run"},
                                        {f.cwd / ".zu/cache", "the project's cache .zu/cache"}};
  struct Case {
    const char* request;
    const char* refusal;  // none: the request passes the check before the run
  };
  // Containment goes by whole path components: runs/x.png and run.png start with the letters of
  // run but lie outside it, while ./run is the kept folder itself and is refused. With {key} in
  // the path, the fixed part before it can already decide, as in .zu/cache/x-{key}/y.png. A bare
  // {key} has no such part and passes.
  const Case cases[] = {
      {"one=run/x.png", "--deliver one=run/x.png: run/x.png is inside the run folder run"},
      {"one=./run", "--deliver one=./run: ./run is inside the run folder run"},
      {"three=run/{key}.png", "--deliver three=run/{key}.png: run/{key}.png is inside the run folder run"},
      {"three=.zu/cache/x-{key}/y.png",
       "--deliver three=.zu/cache/x-{key}/y.png: .zu/cache/x-{key}/y.png is inside the project's cache .zu/cache"},
      {"one=runs/x.png", nullptr},
      {"one=run.png", nullptr},
      {"three=out/{key}.png", nullptr},
      {"three={key}", nullptr},
  };
  for (const Case& c : cases) {
    auto checked = check_delivery_targets({*parse_delivery_request(c.request)}, kept, f.cwd);
    ASSERT_EQ(checked.has_value(), c.refusal == nullptr) << c.request;
    if (c.refusal) {
      EXPECT_EQ(checked.error().message, c.refusal);
    }
  }
  // A key that leads into a kept folder is refused once it is known, before anything is written.
  const runtime::NamedValues outputs = {
      {"three", collection({{"a", f.stored("aaa", "a.png")}, {".zu/cache/files/x", f.stored("bbb", "b.png")}})}};
  auto done = deliver_outputs({*parse_delivery_request("three={key}")}, outputs, f.store, f.cwd, f.emit, kept);
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().message, "--deliver three={key}: .zu/cache/files/x is inside the project's cache .zu/cache");
  // The element a comes first and has a harmless destination, yet it is absent here: the
  // destinations are all checked before the first copy, so a refusal leaves no partial delivery.
  EXPECT_EQ(files_in(f.cwd), (std::vector<std::string>{".zu", ".zu/cache", "run"}));
}

TEST(Delivery, PlantedLinksAndFilesAtTemporaryNamesAreNeverWrittenThrough) {
  StoreFixture f;
  const runtime::NamedValues outputs = {{"img", f.stored("new bytes", "img.png")}};
  const fs::path victim = f.dir / "victim";
  testing::put_file(victim, "keep me");
  // The names an attacker could predict: the old fixed name and a plain file beside it.
  const std::string pid = std::to_string(::getpid());
  fs::create_symlink(victim, f.cwd / (".out.png." + pid + ".part"));
  testing::put_file(f.cwd / (".out.png." + pid + ".00000000.part"), "planted");
  auto done = deliver_outputs({*parse_delivery_request("img=out.png")}, outputs, f.store, f.cwd, f.emit);
  ASSERT_TRUE(done) << done.error().message;
  // victim lies outside the working folder, so the listing below would not show a change to it.
  // Writing through the planted link would have replaced its text.
  EXPECT_EQ(testing::slurp(victim), "keep me");
  EXPECT_EQ(testing::slurp(f.cwd / (".out.png." + pid + ".00000000.part")), "planted");
  EXPECT_EQ(testing::slurp(f.cwd / "out.png"), "new bytes");
  EXPECT_EQ(files_in(f.cwd).size(), 3u);  // the two planted names and the delivery, no temporary left
}

TEST(Delivery, FailuresKeepEarlierFilesAndLeaveNoTemporary) {
  StoreFixture f;
  const runtime::NamedValues outputs = {{"a", f.stored("aaa", "a.png")}, {"b", f.stored("bbb", "b.png")},
                                        {"c", f.stored("ccc", "c.png")}};
  // A file cannot take the place of a folder, so the second of the three requests fails after the
  // first has been copied.
  fs::create_directories(f.cwd / "folder.png");
  auto done = deliver_outputs({*parse_delivery_request("a=a.png"), *parse_delivery_request("b=folder.png"),
                               *parse_delivery_request("c=c.png")},
                              outputs, f.store, f.cwd, f.emit);
  ASSERT_FALSE(done);
  EXPECT_TRUE(done.error().message.starts_with("folder.png: ")) << done.error().message;
  // Delivery stops at the failure: c gets neither a row nor a file, while a.png stays. A temporary
  // file left from the failed copy would appear in the listing.
  EXPECT_EQ(f.rows, (std::vector<std::string>{"delivered a.png"}));
  EXPECT_EQ(files_in(f.cwd), (std::vector<std::string>{"a.png", "folder.png"}));
}

TEST(Delivery, AStoreCopyThatChangedIsRefused) {
  StoreFixture f;
  core::Value v = f.stored("original", "pic.png");
  auto path = runtime::digest_path(f.store, v.as_file().digest);
  ASSERT_TRUE(path);
  ::chmod(path->c_str(), 0644);
  // Both texts are eight bytes long, so comparing sizes would not notice the change; only hashing
  // the contents does.
  testing::put_file(*path, "tampered");
  auto done = deliver_outputs({*parse_delivery_request("img=o.png")}, {{"img", v}}, f.store, f.cwd, f.emit);
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().message,
            "o.png: the store's copy of pic.png is missing or does not match its digest; run again to make it");
  // The mismatch must not leave a file under the requested name, where it could be taken for the
  // real output.
  EXPECT_FALSE(fs::exists(f.cwd / "o.png"));
}

TEST(Delivery, AFifoAtTheDestinationDoesNotHang) {
  StoreFixture f;
  const runtime::NamedValues outputs = {{"img", f.stored("bytes", "img.png")}};
  // Opening a FIFO for reading normally waits for a writer, and there is none here. A delivery
  // that opened the destination that way to compare its contents would never return.
  ASSERT_EQ(::mkfifo((f.cwd / "pipe.png").c_str(), 0600), 0);
  auto done = deliver_outputs({*parse_delivery_request("img=pipe.png")}, outputs, f.store, f.cwd, f.emit);
  ASSERT_TRUE(done) << done.error().message;
  // The name must hold a regular file by now, since the bytes can be read back although no process
  // is writing to a pipe.
  EXPECT_EQ(testing::slurp(f.cwd / "pipe.png"), "bytes");
}

}  // namespace
}  // namespace zu::cli
