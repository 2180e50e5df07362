// The queue file reader: which texts are accepted and what they read as.
#include <gtest/gtest.h>

#include <fstream>
#include <functional>

#include <sys/stat.h>
#include <unistd.h>

#include "support/console.hpp"
#include "test_common/temp_dir.hpp"
#include "zmr_report/queue_file.hpp"
#include "zmr_report/zmr_report.hpp"

namespace marovia::zmr_report {
namespace {

// One complete record in object form with every field present and last_error null. Tests splice it
// into larger texts, and the "truncated" row keeps only its first 40 characters, which cuts it off
// in the middle of the record.
const std::string kRecord =
    R"({"id":"zmr-1-2","payload":{"type":1,"code":"c","msg":"m"},"created_at_ms":5,"retry_count":0,"next_retry_at_ms":5,"last_error":null})";

// One row of the reader table: the text given to parse_snapshot and whether it must be accepted.
// An empty error_part only checks that the text is rejected; rows such as trailing bytes, a second
// value or empty text use it where the error wording is not pinned.
struct ReaderCase {
  const char* name;
  std::string text;
  bool ok;
  std::string error_part;  // part of the error text (rejections), or ""
  std::size_t events = 0;  // records read (acceptances)
};

// The rows cover four groups: the shape of the top value, the keys of the top object, the range of
// version, and the records. In array form the top value must have exactly two elements, [version,
// events], and a record must have exactly six values. An unknown key is skipped even when
// repeated, but a known key given twice is rejected. The payload is the one place where repeated
// keys are allowed.
std::vector<ReaderCase> reader_cases() {
  const std::string r = kRecord;
  return {
      // Shapes of the top value.
      {"object", R"({"version":1,"events":[)" + r + "]}", true, "", 1},
      {"object_keys_any_order", R"({"events":[],"version":1})", true, "", 0},
      {"array_top", "[1,[" + r + "]]", true, "", 1},
      {"array_top_too_short", "[1]", false, "invalid length 1", 0},
      {"array_top_too_long", "[1,[],3]", false, "invalid length 3", 0},
      {"top_not_container", "1", false, "invalid type", 0},
      {"whitespace_around", " \n\t{\"version\":1,\"events\":[]}\r\n ", true, "", 0},
      {"trailing_bytes", R"({"version":1,"events":[]}x)", false, "", 0},
      // Only white space around the value: a byte-order mark or a NUL (which
      // the parser would take for the end) rejects the text.
      {"byte_order_mark", "\xEF\xBB\xBF{\"version\":1,\"events\":[]}", false, "byte-order mark", 0},
      {"nul_then_garbage", std::string("{\"version\":1,\"events\":[]}\0garbage", 33), false, "NUL byte", 0},
      {"nul_alone_after", std::string("{\"version\":1,\"events\":[]}\0", 26), false, "NUL byte", 0},
      {"too_deep_payload",
       R"({"version":1,"events":[{"id":"a","payload":)" + std::string(600, '[') + std::string(600, ']') +
           R"(,"created_at_ms":1,"retry_count":0,"next_retry_at_ms":1}]})",
       false, "nesting deeper than 512", 0},
      {"second_value", R"({"version":1,"events":[]}{})", false, "", 0},
      {"empty_text", "", false, "", 0},
      {"truncated", R"({"version":1,"events":[)" + r.substr(0, 40), false, "", 0},
      // Keys of the top object.
      {"unknown_top_key_skipped", R"({"version":1,"extra":{"a":[1,2]},"events":[]})", true, "", 0},
      {"missing_version", R"({"events":[]})", false, "missing field `version`", 0},
      {"missing_events", R"({"version":1})", false, "missing field `events`", 0},
      {"repeated_version", R"({"version":1,"version":1,"events":[]})", false, "duplicate field `version`", 0},
      {"repeated_events", R"({"version":1,"events":[],"events":[]})", false, "duplicate field `events`", 0},
      {"repeated_unknown_key_skipped", R"({"version":1,"x":1,"x":2,"events":[]})", true, "", 0},
      // Version range: any u8, not compared with 1.
      {"version_0", R"({"version":0,"events":[]})", true, "", 0},
      {"version_7", R"({"version":7,"events":[]})", true, "", 0},
      {"version_255", R"({"version":255,"events":[]})", true, "", 0},
      {"version_256", R"({"version":256,"events":[]})", false, "expected u8", 0},
      {"version_300", R"({"version":300,"events":[]})", false, "expected u8", 0},
      {"version_negative", R"({"version":-1,"events":[]})", false, "expected u8", 0},
      {"version_float", R"({"version":1.0,"events":[]})", false, "invalid type", 0},
      {"version_text", R"({"version":"1","events":[]})", false, "invalid type", 0},
      {"events_not_array", R"({"version":1,"events":{}})", false, "invalid type", 0},
      // Records.
      {"record_array_form", R"({"version":1,"events":[["a",{"x":1},1,2,3,"boom"]]})", true, "", 1},
      {"record_array_five_values", R"({"version":1,"events":[["a",{},1,2,3]]})", false, "invalid length 5", 0},
      {"record_without_last_error",
       R"({"version":1,"events":[{"id":"a","payload":null,"created_at_ms":1,"retry_count":0,"next_retry_at_ms":1}]})",
       true, "", 1},
      {"record_unknown_key_skipped",
       R"({"version":1,"events":[{"id":"a","z":[],"payload":7,"created_at_ms":1,"retry_count":0,"next_retry_at_ms":1}]})",
       true, "", 1},
      {"record_missing_retry_count",
       R"({"version":1,"events":[{"id":"a","payload":1,"created_at_ms":1,"next_retry_at_ms":1}]})", false,
       "missing field `retry_count`", 0},
      {"record_missing_id",
       R"({"version":1,"events":[{"payload":1,"created_at_ms":1,"retry_count":0,"next_retry_at_ms":1}]})", false,
       "missing field `id`", 0},
      {"record_missing_payload",
       R"({"version":1,"events":[{"id":"a","created_at_ms":1,"retry_count":0,"next_retry_at_ms":1}]})", false,
       "missing field `payload`", 0},
      {"record_repeated_id",
       R"({"version":1,"events":[{"id":"a","id":"b","payload":1,"created_at_ms":1,"retry_count":0,"next_retry_at_ms":1}]})",
       false, "duplicate field `id`", 0},
      {"payload_repeated_key_allowed",
       R"({"version":1,"events":[{"id":"a","payload":{"k":1,"k":2},"created_at_ms":1,"retry_count":0,"next_retry_at_ms":1}]})",
       true, "", 1},
      {"retry_count_u32_max",
       R"({"version":1,"events":[{"id":"a","payload":1,"created_at_ms":1,"retry_count":4294967295,"next_retry_at_ms":1}]})",
       true, "", 1},
      {"retry_count_over_u32",
       R"({"version":1,"events":[{"id":"a","payload":1,"created_at_ms":1,"retry_count":4294967296,"next_retry_at_ms":1}]})",
       false, "expected u32", 0},
      {"retry_count_negative",
       R"({"version":1,"events":[{"id":"a","payload":1,"created_at_ms":1,"retry_count":-1,"next_retry_at_ms":1}]})",
       false, "expected u32", 0},
      {"time_u64_max",
       R"({"version":1,"events":[{"id":"a","payload":1,"created_at_ms":18446744073709551615,"retry_count":0,"next_retry_at_ms":18446744073709551615}]})",
       true, "", 1},
      {"time_over_u64",
       R"({"version":1,"events":[{"id":"a","payload":1,"created_at_ms":18446744073709551616,"retry_count":0,"next_retry_at_ms":1}]})",
       false, "", 0},
      {"time_fraction",
       R"({"version":1,"events":[{"id":"a","payload":1,"created_at_ms":1.5,"retry_count":0,"next_retry_at_ms":1}]})",
       false, "invalid type", 0},
      {"id_not_text",
       R"({"version":1,"events":[{"id":5,"payload":1,"created_at_ms":1,"retry_count":0,"next_retry_at_ms":1}]})", false,
       "invalid type", 0},
      {"last_error_not_text",
       R"({"version":1,"events":[{"id":"a","payload":1,"created_at_ms":1,"retry_count":0,"next_retry_at_ms":1,"last_error":3}]})",
       false, "invalid type", 0},
      {"one_bad_record_rejects_all", R"({"version":1,"events":[)" + r + R"(,{"id":"b"}]})", false, "missing field", 0},
  };
}

// An accepted row checks only how many records were read, not their fields; ReadsFieldValues
// checks the fields.
TEST(QueueReader, Table) {
  for (const auto& c : reader_cases()) {
    SCOPED_TRACE(c.name);
    auto got = parse_snapshot(c.text);
    // ASSERT ends the whole test at the first row whose verdict is wrong, so the later rows do not
    // run. The message shows the parser's error for an unexpected rejection, or "accepted" for an
    // unexpected acceptance.
    ASSERT_EQ(got.has_value(), c.ok) << (got ? std::string("accepted") : got.error());
    if (c.ok) {
      EXPECT_EQ(got->events.size(), c.events);
    } else if (!c.error_part.empty()) {
      EXPECT_NE(got.error().find(c.error_part), std::string::npos) << got.error();
    }
  }
}

TEST(QueueReader, ReadsFieldValues) {
  // The six array positions map, in order, to id, payload, created_at_ms, retry_count,
  // next_retry_at_ms and last_error. Here that gives 1, 4294967295, 3 and "boom" for the last
  // four. A version of 7 is read as it is, not compared with 1.
  auto arr = parse_snapshot(R"({"version":7,"events":[["a",{"x":1},1,4294967295,3,"boom"]]})");
  ASSERT_TRUE(arr) << arr.error();
  EXPECT_EQ(arr->version, 7);
  const QueueItem& a = arr->events.at(0);
  EXPECT_EQ(a.id, "a");
  EXPECT_EQ(a.payload, json::parse(R"({"x":1})"));
  EXPECT_EQ(a.created_at_ms, 1u);
  EXPECT_EQ(a.retry_count, 4294967295u);
  EXPECT_EQ(a.next_retry_at_ms, 3u);
  EXPECT_EQ(a.last_error, "boom");

  // Absent and null last_error both read as none, and are written back as null.
  for (const char* last : {"", R"(,"last_error":null)"}) {
    auto s = parse_snapshot(
        std::string(
            R"({"version":1,"events":[{"id":"b","payload":"p","created_at_ms":2,"retry_count":1,"next_retry_at_ms":9)") +
        last + "}]}");
    ASSERT_TRUE(s) << s.error();
    EXPECT_FALSE(s->events.at(0).last_error.has_value());
    // A round trip turns an absent last_error into an explicit null, so reading and writing again
    // does not give back the same bytes.
    EXPECT_NE(serialize_snapshot(*s).find(R"("last_error":null)"), std::string::npos);
  }
}

// Pins the exact bytes the writer produces. The output is compact with no spaces. It puts version
// before events, writes record keys in a fixed order, and keeps payload keys in the order they
// were parsed. Non-ASCII text is written as raw UTF-8, not escaped.
TEST(QueueReader, WriterFormIsCompactOrderedAndReadsBack) {
  QueueSnapshot s;
  QueueItem item;
  item.id = "zmr-1700000000000-42";
  item.payload = json::parse(R"({"type":3,"code":"app_start_success","msg":"应用启动成功"})");
  item.created_at_ms = 1700000000000;
  item.next_retry_at_ms = 1700000002000;
  item.retry_count = 1;
  item.last_error = "main 窗口不存在，暂不可上报 ZMR";
  s.events.push_back(item);
  const std::string text = serialize_snapshot(s);
  EXPECT_EQ(
      text,
      R"({"version":1,"events":[{"id":"zmr-1700000000000-42","payload":{"type":3,"code":"app_start_success","msg":"应用启动成功"},"created_at_ms":1700000000000,"retry_count":1,"next_retry_at_ms":1700000002000,"last_error":"main 窗口不存在，暂不可上报 ZMR"}]})");
  // Only the events are compared after the round trip; version is left out of the comparison.
  auto back = parse_snapshot(text);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->events, s.events);
}

// Any failure to get the bytes shares the read prefix: a missing file, or bytes that are not UTF-8
// whether inside or outside a string. A parse failure gets its own prefix, followed by the
// parser's error text exactly as it stands, as the invalid.json check shows.
TEST(QueueReader, FileErrorsCarryTheirPrefix) {
  test::TempDir dir;
  // Writes in binary mode so the bytes reach the file unchanged, and returns the path for the
  // loader.
  auto write = [&](const char* name, const std::string& bytes) {
    std::ofstream(dir.path / name, std::ios::binary) << bytes;
    return dir.path / name;
  };
  // Bytes that are not UTF-8, inside a string and outside any.
  for (const std::string& bad : {std::string("{\"version\":1,\"events\":[],\"x\":\"\xC3\x28\"}"),
                                 std::string("{\"version\":1,\"events\":[]}\xFF")}) {
    auto got = load_report_queue_file(write("bad.json", bad));
    ASSERT_FALSE(got);
    // rfind with position 0 can only match at the start, so this checks that the error begins with
    // the prefix.
    EXPECT_EQ(got.error().rfind("读取队列文件失败: ", 0), 0u) << got.error();
  }
  auto missing = load_report_queue_file(dir.path / "absent.json");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().rfind("读取队列文件失败: ", 0), 0u);

  auto invalid = load_report_queue_file(write("invalid.json", R"({"version":1})"));
  ASSERT_FALSE(invalid);
  EXPECT_EQ(invalid.error(), "解析队列文件失败: missing field `events`");

  auto good = load_report_queue_file(write("good.json", R"({"version":1,"events":[)" + kRecord + "]}"));
  ASSERT_TRUE(good) << good.error();
  EXPECT_EQ(good->events.at(0).payload.at("msg"), "m");
}

// The cap holds for what is read: reading stops there, so a long file keeps
// its first records and what follows them is not read (not even a broken end).
TEST(QueueReader, RecoveryStopsReadingAtTheCap) {
  struct Case {
    std::size_t records;
    std::size_t kept;
    const char* end;  // after the last record
  };
  // Rows with more than 1000 records keep exactly 1000. That includes a file with a broken end and
  // one ending in "]" with no closing brace and no version, because reading stops before either is
  // reached. Rows with 1000 or 3 records are read whole.
  for (const Case& c : {Case{5000, 1000, "]}"}, Case{1001, 1000, "]}"}, Case{1000, 1000, "]}"}, Case{3, 3, "]}"},
                        Case{1001, 1000, ",{broken"}, Case{1000, 1000, "]"}}) {
    SCOPED_TRACE(std::to_string(c.records) + c.end);
    test::TempDir dir;
    std::string text = R"({"events":[)";  // the version after the records is not reached at the cap
    for (std::size_t i = 0; i < c.records; ++i) {
      if (i) text += ',';
      text += R"({"id":"r)" + std::to_string(i) +
              R"(","payload":{"msg":"金价"},"created_at_ms":1,"retry_count":0,"next_retry_at_ms":1,"last_error":null})";
    }
    text += c.end;
    // For a well-formed end, the version is inserted before the final brace so that it follows the
    // events. The 3-record row needs it to pass the required-field check; at the cap it is never
    // read.
    if (std::string_view(c.end) == "]}") text.insert(text.size() - 1, R"(,"version":1)");
    std::ofstream(dir.path / "queue.json", std::ios::binary) << text;
    // Captures the console's error lines so they can be shown on failure; recover_queue reports
    // the files it rejects there.
    support::ConsoleCapture capture;
    auto queue = recover_queue(dir.path);
    ASSERT_EQ(queue.size(), c.kept) << ::testing::PrintToString(capture.err_lines());
    // The records kept are the first ones in the file, r0 upward, not the newest.
    EXPECT_EQ(queue.front().id, "r0");
    EXPECT_EQ(queue.back().id, "r" + std::to_string(c.kept - 1));
    EXPECT_EQ(queue.back().payload.at("msg"), "金价");
  }
  // Below the cap the whole file is read, and a broken end rejects it.
  test::TempDir dir;
  // A single record followed by a broken end stays below the cap, so the whole text is parsed and
  // rejected. With no other queue file in the folder, recovery gives an empty queue.
  std::ofstream(dir.path / "queue.json", std::ios::binary) << R"({"version":1,"events":[)" + kRecord + ",{broken";
  support::ConsoleCapture capture;
  EXPECT_TRUE(recover_queue(dir.path).empty());
}

// Anything but our own regular file at a queue file's name is unreadable at
// once: never waited on, never followed.
TEST(QueueReader, AFileThatIsNotOursIsUnreadableAtOnce) {
  test::TempDir dir;
  const std::string good = R"({"version":1,"events":[)" + kRecord + "]}";
  std::ofstream(dir.path / "good.json") << good;
  struct Case {
    const char* name;
    std::function<bool(const std::filesystem::path&)> place;
  };
  // The symlink and chown rows hold content that would parse. A rejection there therefore comes
  // from what the file is, not from what it holds.
  const Case cases[] = {
      {"fifo", [](const std::filesystem::path& p) { return ::mkfifo(p.c_str(), 0600) == 0; }},
      {"folder", [](const std::filesystem::path& p) { return std::filesystem::create_directory(p); }},
      {"symlink to a good file",
       [&](const std::filesystem::path& p) {
         std::filesystem::create_symlink(dir.path / "good.json", p);
         return true;
       }},
      {"another user's good file",
       [&](const std::filesystem::path& p) {
         // The case returns false and is skipped when the test does not run as root.
         if (::geteuid() != 0) return false;  // chown needs root
         std::ofstream(p) << good;
         return ::chown(p.c_str(), 65534, 65534) == 0;
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto p = dir.path / (std::string(c.name) + ".json");
    // A case that could not be set up is skipped rather than failed.
    if (!c.place(p)) continue;
    // The second argument is the record cap. If the open waited on the FIFO, the test would hang
    // here rather than fail.
    auto got = load_report_queue_file(p, kMaxQueueLen);  // a FIFO opened blocking would hang here
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().rfind("读取队列文件失败: ", 0), 0u) << got.error();
  }
  // A FIFO at queue.json: the queue starts empty.
  test::TempDir folder;
  ASSERT_EQ(::mkfifo((folder.path / "queue.json").c_str(), 0600), 0);
  support::ConsoleCapture capture;
  // A FIFO at queue.json gives an empty queue rather than blocking recovery, and it is reported by
  // exactly one console error line.
  EXPECT_TRUE(recover_queue(folder.path).empty());
  EXPECT_EQ(capture.err_lines().size(), 1u);
}

}  // namespace
}  // namespace marovia::zmr_report
