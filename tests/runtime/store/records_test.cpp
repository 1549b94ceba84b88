// The store's records: the shared reading frame, and result, call and job records with their saves
// that prove what they write and loads that miss every unusable record.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>

#include "runtime/store/read_whole.hpp"
#include "runtime/store/records/call_record.hpp"
#include "runtime/store/records/job_record.hpp"
#include "runtime/store/records/record_frame.hpp"
#include "runtime/store/records/result_record.hpp"
#include "store_test_support.hpp"

namespace zu::runtime {
namespace {

namespace fs = std::filesystem;
using core::JsonObject;
using core::JsonValue;
using testing::StoreFixture;
using testing::write_store_file;

// Saves result, call and job records in a store, loads them again, and feeds spoiled ones to the
// readers, comparing most faults word for word. `json` turns test text into values; on text that
// does not parse it fails the test and returns a default value. The first tests run codecs and
// readers on values in memory, and the later ones go through the disk, often writing a file by
// hand to get past the checks a save makes. Loads of results and calls answer an unusable record
// with nothing, while job reads keep the reason. Records name stored files, so those must be
// stored before the record is saved.
JsonValue json(std::string_view text) {
  auto v = core::parse_json(text);
  EXPECT_TRUE(v.has_value()) << text << ": " << (v ? "" : v.error().message);
  return v ? *v : JsonValue();
}

// Well-formed digests that stand for identities, keys and fingerprints without any bytes behind
// them. Records under kA land in the folder aa.
const std::string kA(64, 'a');
const std::string kB(64, 'b');

// A member's value read by its codec where a record of the label holds it: the value, or the fault.
template <typename C>
ReadResult<typename C::value_type> read_member(const C& codec, JsonValue value, std::string_view member,
                                               std::string_view label) {
  // The check runs first and take follows only if it found no fault. The member and label are what
  // put words such as "the take of the call record" into the message.
  if (auto refused = codec.check_at(value, {member, label})) return std::unexpected(std::move(refused->message));
  return codec.take(value);
}

// A file entry; `key` is an unknown member unless allowed.
ReadResult<FileEntry> read_file_entry(const JsonValue& value, bool key_allowed) {
  // The two codecs differ over the `key` member: one refuses it as unknown, the other reads it.
  if (key_allowed) return read_store_record(kKeyedFileEntry, value);
  return read_store_record(kFileEntry, value);
}

TEST(RecordFrame, TakeNumbersFromOneToTheLargestU32) {
  struct Case {
    const char* value;
    std::optional<std::uint32_t> take;
  };
  // 4294967295 is the largest 32-bit value and the next number is refused. 3.0 counts as whole,
  // 1.5 does not, and a number in quotes is text.
  const Case cases[] = {{"1", 1u},           {"4294967295", 4294967295u}, {"3.0", 3u},        {"0", std::nullopt},
                        {"-1", std::nullopt}, {"1.5", std::nullopt},       {"4294967296", std::nullopt},
                        {"\"2\"", std::nullopt}, {"9007199254740994.0", std::nullopt}};
  for (const Case& c : cases) {
    // The codec reads lists, so a single number is wrapped in a list of one.
    auto n = read_member(TakeCodec{}, JsonValue(core::JsonList{json(c.value)}), "take", "the call record");
    if (c.take) {
      // value_or gives an empty take after a failed read, so the comparison fails instead of
      // touching a value that is not there.
      EXPECT_EQ(n.value_or(Take{}), Take{*c.take}) << c.value;
    } else {
      ASSERT_FALSE(n.has_value()) << c.value;
      EXPECT_EQ(n.error(), "the take of the call record holds " + short_json(json(c.value)) + ", not a whole number from 1");
    }
  }
}

TEST(RecordFrame, FileEntrySizesAreWholeNumbersOfBytes) {
  // `extra` is pasted after the size and has to bring its own leading comma, as in the `key` cases
  // below.
  auto entry = [](std::string size, std::string extra = "") {
    return json(R"({"digest":")" + kA + R"(","kind":"k","name":"n","size":)" + size + extra + "}");
  };
  for (std::string ok : {"1024", "1024.0", "0", "9007199254740992"})
    EXPECT_TRUE(read_file_entry(entry(ok), false).has_value()) << ok;
  // Starts from a valid entry and replaces its size directly, to reach values that parsed text
  // does not give.
  JsonValue largest = entry("0");
  largest.as_object()["size"] = JsonValue(std::uint64_t{18446744073709551615u});  // the parser holds no such number
  EXPECT_EQ(read_file_entry(largest, false)->size, 18446744073709551615u);
  largest.as_object()["size"] = JsonValue::float_unchecked(2048.0);  // floats as other readers may build them
  EXPECT_EQ(read_file_entry(largest, false)->size, 2048u);
  // This is 2^53 + 2. Above 2^53 a double skips whole numbers, so a float there may stand for a
  // neighbour and is refused, while an integer may go up to 2^64 - 1.
  largest.as_object()["size"] = JsonValue::float_unchecked(9007199254740994.0);
  EXPECT_FALSE(read_file_entry(largest, false).has_value());
  EXPECT_EQ(read_file_entry(entry("1024.0"), false)->size, 1024u);
  // 1e300 is whole but far too large for a byte count, so it gets the same message as a fraction.
  for (std::string bad : {"1024.5", "-1", "\"1024\"", "1e300", "null"})
    EXPECT_EQ(read_file_entry(entry(bad), false).error(),
              "the size of a file entry is " + short_json(json(bad)) + ", not a whole number of bytes")
        << bad;
  EXPECT_EQ(read_file_entry(entry("1", R"(,"key":"k")"), false).error(), R"(a file entry has an unknown member "key")");
  EXPECT_EQ(read_file_entry(entry("1", R"(,"key":"k")"), true)->key, "k");
  EXPECT_EQ(read_file_entry(entry("1", R"(,"key":3)"), true).error(), "the key of a file entry is a number, not text");
  EXPECT_EQ(read_file_entry(json("[]"), true).error(), "a file entry is a list, not an object");
}

// `take` is JSON text for the whole member, so callers can also pass something that is not a list.
ReadResult<Take> read_take(std::string take, std::string_view label = "the call record") {
  return read_member(TakeCodec{}, json(take), "take", label);
}

TEST(RecordFrame, TakesAreNonEmptyListsOfNumbersFromOne) {
  for (std::string ok : {"[1]", "[4294967295]", "[2.0]", "[1,2,3]"}) EXPECT_TRUE(read_take(ok).has_value()) << ok;
  // Order is kept, and 2.0 becomes the integer 2.
  EXPECT_EQ(*read_take("[2.0, 7]", "r"), (Take{2, 7}));
  EXPECT_EQ(read_take("[]").error(), "the take of the call record is empty");
  // The bad number stands second, after a good one, so checking only the first element would not
  // be enough.
  for (std::string bad : {"0", "4294967296", "1.5", "-1", "\"1\""})
    EXPECT_EQ(read_take("[1," + bad + "]").error(),
              "the take of the call record holds " + short_json(json(bad)) + ", not a whole number from 1")
        << bad;
  EXPECT_EQ(read_take("{}").error(), "the take of the call record is an object, not a list");
}

TEST(RecordFrame, RoutesSplitAtTheLastAt) {
  auto route = [](std::string id, std::string fingerprint = kA) {
    // `id` goes in as raw JSON with its own quotes, which lets a case pass a bare number; the
    // fingerprint is quoted here.
    return read_store_record(kCallRoute, json(R"({"id":)" + id + R"(,"fingerprint":")" + fingerprint + "\"}"));
  };
  // The last @ divides model a@b from provider fal, so a model name may hold an @ itself.
  EXPECT_EQ(route(R"("a@b@fal")")->id, "a@b@fal");
  EXPECT_TRUE(route(R"("gpt-image-1@openai.v2_x")").has_value());
  // In turn: no model, no provider, a capital in the provider, no @ at all, a newline, and U+2028,
  // which is a line separator as well.
  for (std::string bad : {R"("@fal")", R"("model@")", R"("model@Fal")", R"("model")", R"("a\nb@fal")", "\"a\u2028b@fal\""})
    EXPECT_EQ(route(bad).error(), "the route " + short_json(json(bad)) + " is not <model>@<provider>") << bad;
  EXPECT_EQ(route(R"("m@p")", "nope").error(), R"(the fingerprint of the route is "nope", not a digest)");
  EXPECT_EQ(route("7").error(), "the id of the route is a number, not text");
}

TEST(RecordFrame, CapabilityNamesAndCosts) {
  for (std::string ok : {"image.generate", "agent.turn", "a", "a_1.b2"}) EXPECT_TRUE(is_capability_name(ok)) << ok;
  // Names are parts joined by dots, and every part starts with a lower-case letter: a.1b fails on
  // its second part, and a..b has an empty one.
  for (std::string bad : {"", "Image.generate", "1a", "a..b", ".a", "a.", "a-b", "a.1b"})
    EXPECT_FALSE(is_capability_name(bad)) << bad;
  EXPECT_EQ(read_member(CapabilityCodec{}, json(R"("Image")"), "capability", "the call record").error(),
            R"("Image" is not a capability name)");
  // A null cost is a successful read of no cost. The arrow passes through the read result and asks
  // the optional inside it.
  EXPECT_EQ(read_member(CostCodec{}, JsonValue(nullptr), "cost_usd", "the result record")->has_value(), false);
  // Costs are held as whole millionths of a dollar, so 0.25 becomes 250000.
  EXPECT_EQ(read_member(CostCodec{}, json("0.25"), "cost_usd", "the result record")->value().micros, 250000);
  // One ten-millionth would need a seventh decimal place; it is refused rather than rounded.
  EXPECT_EQ(read_member(CostCodec{}, json("0.0000001"), "cost_usd", "the result record").error(),
            "the cost_usd of the result record: 1e-7 has more than 6 decimal places");
}

// A result record naming one stored file.
struct ResultFixture : StoreFixture {
  // The output's bytes are stored before the record names them, since a save refuses a record
  // whose files are not in the store. The base class has already built the store by then.
  ResultFixture() {
    stored = *store_bytes(store, "made by the step");
    record.identity = kA;
    record.type = "zu/image.resize@1";
    record.outputs.insert({"image", StepOutput::file(FileEntry{stored.digest, "image/png", "out.png", {}, stored.size})});
    record.facts.insert({"width", 64});
    // The read set maps an input name and index to the digest that was read there.
    record.read = {{"image/0", kB}};
    // One and a half dollars in millionths, which the saved text shows as 1.5.
    record.cost_usd = core::Usd{1'500'000};
  }
  fs::path file() const { return root() / "results" / "aa" / (kA + ".json"); }
  StoredFile stored;
  ResultRecord record;
};

TEST(ResultRecords, SavedReadOnlyCanonicalAndLoadedWithTheSameReadSet) {
  ResultFixture f;
  ASSERT_TRUE(save_result_record(f.store, f.record).has_value());
  struct stat st;
  ASSERT_EQ(::stat(f.file().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0222, 0u);
  std::string text = testing::read_file(f.file());
  // Parsing the file and writing it canonically gives back the same bytes, so what was saved was
  // canonical already.
  EXPECT_EQ(text, core::canonical_json(json(text)));
  EXPECT_TRUE(text.find(R"("cost_usd":1.5)") != std::string::npos) << text;

  auto loaded = load_result_record(f.store, kA, {{"image/0", kB}});
  ASSERT_TRUE(loaded.has_value());
  EXPECT_EQ(loaded->outputs, f.record.outputs);
  EXPECT_EQ(loaded->cost_usd, f.record.cost_usd);
  // The read set must match exactly: another digest under the same name is a miss, and so is one
  // more input, as the next line shows.
  EXPECT_FALSE(load_result_record(f.store, kA, {{"image/0", kA}}).has_value());
  EXPECT_FALSE(load_result_record(f.store, kA, {{"image/0", kB}, {"image/1", kB}}).has_value());

  core::FileRef input;
  input.digest = kB;
  core::ValueObject with;
  with.insert({"image", core::Value(input)});
  // The read set is worked out from the inputs here: one file under `image` counts as image/0 with
  // digest kB, which is what the record holds.
  EXPECT_TRUE(has_stored_result(f.store, kA, with));
  // Without an identity there is no record to look for, so the answer is false. Empty inputs fail
  // below because they give no image/0.
  EXPECT_FALSE(has_stored_result(f.store, std::nullopt, with));
  EXPECT_FALSE(has_stored_result(f.store, kA, {}));
}

TEST(ResultRecords, AMissingOutputFileRefusesTheSaveAndMissesTheLoad) {
  ResultFixture f;
  const std::string absent = core::sha256_hex("never stored");
  ResultRecord naming = f.record;
  // The absent file sits inside a list, so the save has to look through nested outputs and not
  // just the top level.
  naming.outputs.insert({"extra", StepOutput::list({StepOutput::file(FileEntry{absent, "file", "x", {}, 1})})});
  auto saved = save_result_record(f.store, naming);
  ASSERT_FALSE(saved.has_value());
  EXPECT_EQ(saved.error().message(), "the store's results/aa/" + kA + ".json: it names files/" + absent.substr(0, 2) +
                                         "/" + absent + ", which is not in the store");
  // The refusal comes before anything is written, so no record is left that names a lost file.
  EXPECT_FALSE(fs::exists(f.file()));
  ASSERT_TRUE(save_result_record(f.store, f.record).has_value());
  fs::path stored = *digest_path(f.store, f.stored.digest);
  ::chmod(stored.c_str(), 0644);
  fs::remove(stored);  // what a prune would do
  // The record is still on disk and still matches. It misses because the file it names is gone, so
  // a caller would make the output again.
  EXPECT_FALSE(load_result_record(f.store, kA, f.record.read).has_value());
}

TEST(ResultRecords, ASaveWritesNothingThatWouldNotReadBack) {
  ResultFixture f;
  // An index has one spelling, so 01 is refused; otherwise one input could be listed under two
  // keys.
  f.record.read = {{"image/01", kB}};
  auto saved = save_result_record(f.store, f.record);
  ASSERT_FALSE(saved.has_value());
  EXPECT_EQ(saved.error().message(), "the store's results/aa/" + kA +
                                         R"(.json: not a valid record: "image/01" in the read set is not <with name>/<index>)");
  // The digest is checked before the record itself, so the message names no path and the read set
  // is not mentioned.
  f.record.identity = "short";
  EXPECT_EQ(save_result_record(f.store, f.record).error().message(), "not a digest: short");
  // Neither refused save made so much as the folder.
  EXPECT_FALSE(fs::exists(f.root() / "results"));
}

TEST(ResultRecords, ReaderRefusals) {
  // Holds the members without braces and without `read`, so each case can add its own ending.
  const std::string base = R"("kind":"zu-result-record-v1","identity":")" + kA +
                           R"(","type":"t","outputs":{},"facts":{},"cost_usd":null)";
  auto read = [&](std::string members) { return read_result_record(json("{" + members + "}")); };
  // Input names may start with an underscore or a capital, and an index may have several digits.
  EXPECT_TRUE(read(base + R"(,"read":{"image/0":")" + kB + R"(","_a9/10":")" + kB + R"(","A/7":")" + kB + "\"}").has_value());
  // A leading zero, two slashes, a name that starts with a digit, no index, no name, and no slash.
  for (std::string key : {"image/01", "image/1/2", "1x/0", "image/", "/0", "image"})
    EXPECT_EQ(read(base + R"(,"read":{")" + key + R"(":")" + kB + "\"}").error(),
              short_json(JsonValue(key)) + " in the read set is not <with name>/<index>")
        << key;
  std::string upper = kB;
  upper[0] = 'B';
  EXPECT_EQ(read(base + R"(,"read":{"a/0":")" + upper + "\"}").error(),
            "read a/0 is " + short_json(JsonValue(upper)) + ", not a digest");
  // The identity is no digest either, but the kind is looked at first, since it says whether the
  // rest can be read as this record at all.
  EXPECT_EQ(read(R"("identity":"x")").error(), "the result record has no kind");
  EXPECT_EQ(read(base + R"(,"read":{},"extra":1)").error(), R"(the result record has an unknown member "extra")");
  EXPECT_EQ(read(R"("kind":"zu-call-record-v1")").error(),
            R"(the kind of the result record is "zu-call-record-v1", not zu-result-record-v1)");
  std::string with_bad_output = base;
  // Twelve is the length of the empty outputs member being swapped out.
  with_bad_output.replace(with_bad_output.find(R"("outputs":{})"), 12, R"("outputs":{"img":{"none":false}})");
  EXPECT_TRUE(read(with_bad_output + R"(,"read":{})").error().starts_with("output img: an output is one of"));
  std::string cost = base;
  // `null` occurs once in the text, as the cost, so the first match is the right one.
  cost.replace(cost.find("null"), 4, "0.0000001");
  EXPECT_EQ(read(cost + R"(,"read":{})").error(),
            "the cost_usd of the result record: 1e-7 has more than 6 decimal places");
}

TEST(ResultRecords, DamagedOrForeignFilesLoadAsAbsent) {
  ResultFixture f;
  ASSERT_TRUE(save_result_record(f.store, f.record).has_value());
  std::string good = testing::read_file(f.file());
  // The same record with its members in another order reads alike.
  JsonValue reordered = json(good);
  JsonObject shuffled;
  // Walks the members from the last to the first, so the copy holds the same content in reverse
  // order.
  for (auto it = reordered.as_object().rbegin(); it != reordered.as_object().rend(); ++it) shuffled.insert(*it);
  ::chmod(f.file().c_str(), 0644);
  write_store_file(f.file(), core::compact_json(shuffled));
  EXPECT_TRUE(load_result_record(f.store, kA, f.record.read).has_value());
  // An empty file, text that is not JSON, a byte that UTF-8 does not allow, and a record cut in
  // half, as a broken write might leave. All are misses, not errors.
  for (std::string damaged : {std::string(), std::string("not json"), std::string("{\"kind\":\"zu-\xFF\"}"),
                              good.substr(0, good.size() / 2)}) {
    write_store_file(f.file(), damaged);
    EXPECT_FALSE(load_result_record(f.store, kA, f.record.read).has_value()) << damaged;
  }
  // A valid record copied under another identity's name.
  fs::path other = f.root() / "results" / "bb" / (kB + ".json");
  // The content is sound, but its identity is kA while the file name says kB; trusting the name
  // would hand out another step's result.
  write_store_file(other, good);
  EXPECT_FALSE(load_result_record(f.store, kB, f.record.read).has_value());
  EXPECT_FALSE(load_result_record(f.store, "../x", f.record.read).has_value());
}

// Builds a call that can be saved: its one file is stored first, and the key is computed after the
// four fields it hashes are set. A test that alters one of those four must compute the key again.
CallRecord make_call(const Store& store) {
  CallRecord call;
  call.capability = "image.generate";
  call.route = {"gpt-image-1@openai", kB};
  call.request = json(R"({"prompt":"a cat","size":"1024x1024"})");
  call.take = {1};
  // Files, data and cost are what the call returned, not what was asked, so they stay out of the
  // key.
  call.key = call_key(call.capability, call.route.fingerprint, call.request, call.take);
  auto stored = store_bytes(store, "picture");
  call.files.insert({"image", FileEntry{stored->digest, "image/png", "cat.png", {}, stored->size}});
  call.data = json(R"({"revised_prompt":"a cat"})");
  call.cost_usd = core::Usd{40'000};
  return call;
}

TEST(CallKey, HashesTheCanonicalCallAndOnlyIt) {
  JsonValue r1 = json(R"({"a":1,"b":{"y":2,"x":1}})");
  JsonValue r2 = json(R"({"b":{"x":1,"y":2},"a":1})");
  const std::string key = call_key("image.generate", kA, r1, {1});
  // The same request with its members in another order gives the same key, so a repeated call is
  // found again.
  EXPECT_EQ(key, call_key("image.generate", kA, r2, {1}));
  // Spells out the exact text that is hashed, members sorted by name. Changing that text would
  // change all keys and make stored calls unfindable.
  EXPECT_EQ(key, core::sha256_hex(R"({"capability":"image.generate","kind":"zu-call-v1","request":{"a":1,"b":{"x":1,"y":2}},"route":")" +
                                  kA + R"(","take":[1]})"));
  EXPECT_NE(key, call_key("image.generate", kA, r1, {2}));
  // The whole take list counts, so {1, 1} is another call than {1}.
  EXPECT_NE(key, call_key("image.generate", kA, r1, {1, 1}));
  EXPECT_NE(key, call_key("image.generate", kB, r1, {1}));
  EXPECT_NE(key, call_key("image.generate", kA, json(R"({"a":2,"b":{"y":2,"x":1}})"), {1}));
}

TEST(CallRecords, SavedAndLoadedByTheirKey) {
  StoreFixture f;
  CallRecord call = make_call(f.store);
  ASSERT_TRUE(save_call_record(f.store, call).has_value());
  auto loaded = load_call_record(f.store, call.key);
  ASSERT_TRUE(loaded.has_value());
  EXPECT_EQ(loaded->request, call.request);
  EXPECT_EQ(loaded->files.at("image"), call.files.at("image"));
  EXPECT_FALSE(loaded->usage.has_value());
  // Comparing the canonical text covers every written field at once, without naming each.
  EXPECT_EQ(core::canonical_json(write_call_record(*loaded)), core::canonical_json(write_call_record(call)));
}

TEST(CallRecords, AKeyThatIsNotTheCallKeyIsNeverSavedNorLoaded) {
  StoreFixture f;
  CallRecord call = make_call(f.store);
  CallRecord forged = call;
  // A well-formed digest, so the path is accepted and the refusal has to come from comparing it
  // with the computed key.
  forged.key = kA;
  const std::string path = "calls/aa/" + kA + ".json";
  EXPECT_EQ(save_call_record(f.store, forged).error().message(),
            "the store's " + path + ": its key is not the call key of its capability, route, request and take");
  EXPECT_FALSE(fs::exists(f.root() / path));
  // Written by hand to get past the save's check and show that the load makes the same one.
  write_store_file(f.root() / path, core::canonical_json(write_call_record(forged)));
  EXPECT_FALSE(load_call_record(f.store, kA).has_value());
  // A hand-edited request no longer hashes to its key.
  ASSERT_TRUE(save_call_record(f.store, call).has_value());
  fs::path file = f.root() / ("calls/" + call.key.substr(0, 2) + "/" + call.key + ".json");
  CallRecord edited = call;
  // The key and the file name still agree with each other; only computing the key again from the
  // request shows the edit.
  edited.request = json(R"({"prompt":"a dog","size":"1024x1024"})");
  ::chmod(file.c_str(), 0644);
  write_store_file(file, core::canonical_json(write_call_record(edited)));
  EXPECT_FALSE(load_call_record(f.store, call.key).has_value());
}

TEST(CallRecords, AFileOfAnotherSizeMissesTheLoad) {
  StoreFixture f;
  CallRecord call = make_call(f.store);
  // "picture" has 7 bytes and the record now claims 8.
  call.files.begin().value().size += 1;
  // Gives the same key as before, because files are not part of it. That rules the key out as the
  // reason for the refusal below.
  call.key = call_key(call.capability, call.route.fingerprint, call.request, call.take);
  EXPECT_TRUE(save_call_record(f.store, call).error().message().ends_with(", which is not in the store"));
  write_store_file(f.root() / ("calls/" + call.key.substr(0, 2) + "/" + call.key + ".json"),
             core::canonical_json(write_call_record(call)));
  EXPECT_FALSE(load_call_record(f.store, call.key).has_value());
}

TEST(CallRecords, ReaderRefusals) {
  StoreFixture f;
  JsonObject good = write_call_record(make_call(f.store)).as_object();
  // Changes one member of a copy of the good record, or drops it when no value is given, so each
  // fault has a single cause.
  auto with = [&](std::string member, std::optional<std::string> value) {
    JsonObject o = good;
    if (value)
      o[member] = json(*value);
    else
      o.erase(member);
    return read_call_record(JsonValue(o));
  };
  EXPECT_TRUE(with("data", "null").has_value());
  // `data` must be present but may be null. `usage` is the other way round: it may be left out,
  // yet null is refused.
  EXPECT_EQ(with("data", std::nullopt).error(), "the call record has no data");
  EXPECT_EQ(with("usage", "null").error(), "the call record: usage is not an object");
  EXPECT_TRUE(with("usage", R"({"tokens":3})")->usage.has_value());
  // A call's files use the entry form without `key`, and the message starts with the name of the
  // file at fault.
  EXPECT_EQ(with("files", R"({"image":{"digest":")" + kA + R"(","kind":"k","name":"n","size":1,"key":"x"}})").error(),
            R"(file image: a file entry has an unknown member "key")");
  EXPECT_EQ(with("route", R"({"id":"m@p","fingerprint":"F"})").error(), R"(the fingerprint of the route is "F", not a digest)");
  EXPECT_EQ(with("request", "[]").error(), "the request of the call record is a list, not an object");
  EXPECT_EQ(with("capability", "3").error(), "the capability of the call record is a number, not text");
}

// Gives a job whose handle fits its state: none while submitting, since there is no answer yet,
// and one in the other states.
JobRecord make_job(JobState state) {
  JobRecord job;
  job.key = kA;
  job.capability = "video.generate";
  job.route = {"kling@fal", kB};
  job.request = json(R"({"prompt":"waves"})");
  job.take = {1, 2};
  job.state = state;
  if (state != JobState::Submitting) job.handle = json(R"({"request_id":"r-1"})");
  return job;
}

TEST(JobRecords, StateRulesHoldOnReadingAndSaving) {
  // Writes a valid job, replaces one member and reads it back, so the rules are tested on JSON
  // rather than on the struct.
  auto read = [](JobRecord job, std::string member, std::string value) {
    JsonObject o = write_job_record(job).as_object();
    o[member] = json(value);
    return read_job_record(JsonValue(o));
  };
  JobRecord submitting = make_job(JobState::Submitting);
  EXPECT_TRUE(read(submitting, "note", R"("sent at 10:00")").has_value());
  EXPECT_EQ(read(submitting, "handle", "{}").error(), "the job record is submitting and already has a handle");
  JobRecord submitted = make_job(JobState::Submitted);
  EXPECT_EQ(read(submitted, "handle", "null").error(), "the job record is submitted and has no handle");
  JobRecord settled = make_job(JobState::Settled);
  // A settled job may have a handle or none, while a submitted one needs it.
  EXPECT_TRUE(read(settled, "handle", "null").has_value());
  EXPECT_EQ(read(settled, "note", R"("late")").error(), "the job record is settled and has a note");
  // The type is checked before the rule for the state, so a number is reported as not text even
  // though a settled job may have no note at all.
  EXPECT_EQ(read(settled, "note", "5").error(), "the note of the job record is a number, not text");
  EXPECT_EQ(read(settled, "handle", "[1,2]").error(), "the handle of the job record is [1,2], not an object or null");
  // States are matched exactly, capitals included. The raw text goes into both the record and the
  // expected message.
  for (std::string state : {R"("Settled")", R"("done")", "1"})
    EXPECT_EQ(read(settled, "state", state).error(),
              "the state of the job record is " + state + ", not submitting, submitted or settled");

  StoreFixture f;
  JobRecord broken = make_job(JobState::Submitted);
  // The struct can hold this state though no valid record can; the save notices before it makes
  // the folder.
  broken.handle.reset();
  EXPECT_EQ(save_job_record(f.store, broken).error().message(),
            "the store's jobs/" + kA + ".json: not a valid record: the job record is submitted and has no handle");
  EXPECT_FALSE(fs::exists(f.root() / "jobs"));
}

TEST(JobRecords, SavedWritableRewrittenListedAndRemoved) {
  StoreFixture f;
  JobRecord job = make_job(JobState::Submitting);
  job.note = "sending";
  ASSERT_TRUE(save_job_record(f.store, job).has_value());
  const fs::path file = f.root() / "jobs" / (kA + ".json");
  struct stat st;
  ::stat(file.c_str(), &st);
  // Result records are read-only, but a job record is rewritten as its state moves on, so the
  // owner keeps the write bit.
  EXPECT_NE(st.st_mode & 0200, 0u);
  JobRecord later = make_job(JobState::Submitted);
  // The same key as before, so this replaces the first record instead of adding one.
  ASSERT_TRUE(save_job_record(f.store, later).has_value());
  auto read = read_job_record_file(f.store, kA);
  // Two layers: the outer says whether reading worked, the inner whether there was a record at
  // all.
  ASSERT_TRUE(read.has_value() && read->has_value());
  EXPECT_EQ((*read)->state, JobState::Submitted);
  EXPECT_EQ((*read)->handle, later.handle);

  JobRecord second = make_job(JobState::Settled);
  second.key = kB;
  StoreJobOps ops(f.store);
  // Called through the base interface, to show that it reaches the same files as the free
  // functions.
  JobStoreOps& through = ops;
  ASSERT_TRUE(through.save(second).has_value());
  // Neither name is a digest followed by .json, so the listing must pass over both: a stray file
  // and a half-written temporary one.
  write_store_file(f.root() / "jobs" / "notes.json", "{}");
  write_store_file(f.root() / "jobs" / ".0123456789abcdef.part", "half");
  auto listed = list_job_records(f.store);
  ASSERT_TRUE(listed.has_value()) << listed.error().message();
  ASSERT_EQ(listed->size(), 2u);
  EXPECT_EQ((*listed)[0].key, kA);
  EXPECT_EQ((*listed)[1].key, kB);

  ASSERT_TRUE(through.remove(kA).has_value());
  // Removing a record that is already gone succeeds, so a removal may be repeated.
  ASSERT_TRUE(remove_record(f.store, kA).has_value());
  EXPECT_FALSE(fs::exists(file));
  // An absent job is a successful read with nothing in it, not an error.
  EXPECT_EQ(read_job_record_file(f.store, kA)->has_value(), false);
  EXPECT_EQ(remove_record(f.store, "x").error().message(), "not a digest: x");
  EXPECT_EQ(read_job_record_file(f.store, "x").error().message(), "not a digest: x");
}

TEST(JobRecords, AnUnreadableRecordSaysWhyAndIsListedWithItsFault) {
  StoreFixture f;
  // The jobs folder does not exist yet, and that counts as an empty list.
  EXPECT_TRUE(list_job_records(f.store)->empty());
  const fs::path file = f.root() / "jobs" / (kA + ".json");
  const std::string unreadable = "the job record jobs/" + kA + ".json is unreadable: ";
  JobRecord other = make_job(JobState::Settled);
  other.key = kB;
  ASSERT_TRUE(save_job_record(f.store, other).has_value());
  // Bytes that are not UTF-8, a valid record that belongs to another key, and a record that stops
  // after its kind.
  const std::pair<std::string, std::string> cases[] = {
      {"caf\xE9", "it is not UTF-8 text"},
      {core::canonical_json(write_job_record(other)), "it holds the job " + kB},
      {R"({"kind":"zu-job-record-v1"})", "the job record has no key"},
  };
  for (const auto& [bytes, why] : cases) {
    write_store_file(file, bytes);
    EXPECT_EQ(read_job_record_file(f.store, kA).error().message(), unreadable + why);
    auto listed = list_job_records(f.store);
    ASSERT_TRUE(listed.has_value()) << listed.error().message();
    ASSERT_EQ(listed->size(), 2u) << "the readable record beside it is still listed";
    // kA comes first though kB was saved before it. The key is known even for an unreadable
    // record, as the file name gives it.
    EXPECT_EQ((*listed)[0].key, kA);
    // Each listed item carries its own result, so one damaged file does not make the whole listing
    // fail.
    EXPECT_EQ((*listed)[0].record.error().message(), unreadable + why);
    EXPECT_EQ((*listed)[1].record->key, kB);
  }
  write_store_file(file, "{");
  EXPECT_TRUE(read_job_record_file(f.store, kA).error().message().starts_with(unreadable + "line 1: "));
  // Nothing that is not a regular file is read, nor one past a record's bound: no wait, no read whole.
  fs::remove(file);
  fs::create_directories(file);
  EXPECT_EQ(read_job_record_file(f.store, kA).error().message(), unreadable + "not a regular file");
  fs::remove(file);
  ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0);
  // Opening a FIFO in the plain way would wait for a writer that does not come.
  EXPECT_EQ(read_job_record_file(f.store, kA).error().message(), unreadable + "not a regular file");
  fs::remove(file);
  // The link leads to a readable record, so it is refused for being a link and not for what it
  // holds.
  fs::create_symlink(f.root() / "jobs" / (kB + ".json"), file);
  EXPECT_EQ(read_job_record_file(f.store, kA).error().message(), unreadable + "not a regular file");
  fs::remove(file);
  write_store_file(file, "");
  // Makes the file one byte longer than the bound without writing any data, so its size alone has
  // to stop the read.
  fs::resize_file(file, kMaxRecordBytes + 1);
  EXPECT_EQ(read_job_record_file(f.store, kA).error().message(), unreadable + "too large to read");
}

TEST(ResultRecords, RecordsThatAreNotRegularFilesOrPastTheBoundAreMissesAndSavedBeside) {
  ResultFixture f;
  ASSERT_TRUE(save_result_record(f.store, f.record).has_value());
  const std::string good = testing::read_file(f.file());
  const fs::path elsewhere = f.root() / "elsewhere.json";
  write_store_file(elsewhere, good);
  // Each shape would mislead a plain open and read: a FIFO waits, a link may lead to a good
  // record, /dev/zero has no end, a folder cannot be read, and the last is a good record grown
  // past the bound.
  const std::function<void(const fs::path&)> shapes[] = {
      [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); },
      [&](const fs::path& p) { fs::create_symlink(elsewhere, p); },
      [](const fs::path& p) { fs::create_symlink("/dev/zero", p); },
      [](const fs::path& p) { fs::create_directories(p); },
      [&](const fs::path& p) {
        write_store_file(p, good);
        fs::resize_file(p, kMaxRecordBytes + 1);
      },
  };
  for (std::size_t i = 0; i < std::size(shapes); ++i) {
    // Clears what the save kept beside the record in the round before, so each shape starts in an
    // empty folder.
    for (const auto& name : testing::names_in(f.file().parent_path())) fs::remove_all(f.file().parent_path() / name);
    shapes[i](f.file());
    EXPECT_FALSE(load_result_record(f.store, kA, f.record.read).has_value()) << i;
    // The next save takes the name; what held it is kept beside it unless it was a record file.
    ASSERT_TRUE(save_result_record(f.store, f.record).has_value()) << i;
    // Saving the same record gives the same canonical bytes, so the file can be compared with the
    // first save.
    EXPECT_EQ(testing::read_file(f.file()), good) << i;
    EXPECT_TRUE(load_result_record(f.store, kA, f.record.read).has_value()) << i;
  }
  // The save replaced the link and did not write through it.
  EXPECT_EQ(testing::read_file(elsewhere), good);
}

}  // namespace
}  // namespace zu::runtime
