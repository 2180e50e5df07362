#include "zmr_report/queue_file.hpp"

#include <fcntl.h>
#include <unistd.h>
#include <cerrno>
#include <cstring>
#include <istream>
#include <set>
#include <streambuf>

#include <fmt/format.h>

#include "support/json.hpp"
#include "support/paths.hpp"
#include "support/utf8.hpp"

namespace marovia::zmr_report {

std::optional<std::size_t> find_queue_item_index(const std::deque<QueueItem>& queue, std::string_view id) {
  for (std::size_t i = 0; i < queue.size(); ++i) {
    if (queue[i].id == id) return i;
  }
  return std::nullopt;
}

namespace {

// Appends `text` as a JSON string; plain ASCII goes straight through.
void put_string(std::string& out, nlohmann::detail::serializer<json>& writer, const std::string& text) {
  bool plain = true;
  for (unsigned char c : text) {
    if (c < 0x20 || c == '"' || c == '\\' || c >= 0x80) {
      plain = false;
      break;
    }
  }
  if (plain) {
    out += '"';
    out += text;
    out += '"';
  } else {
    writer.dump(json(text), false, false, 0);
  }
}

}  // namespace

std::string serialize_item(const QueueItem& item) {
  // Written directly rather than through a document, so that a persist costs
  // little beyond its file steps. Same bytes as dump(): compact, non-ASCII as
  // is, invalid UTF-8 refused.
  std::string out;
  out.reserve(256);
  nlohmann::detail::serializer<json> writer(nlohmann::detail::output_adapter<char>(out), ' ',
                                            nlohmann::detail::error_handler_t::strict);
  out += "{\"id\":";
  put_string(out, writer, item.id);
  out += ",\"payload\":";
  writer.dump(item.payload, false, false, 0);
  out += ",\"created_at_ms\":";
  out += std::to_string(item.created_at_ms);
  out += ",\"retry_count\":";
  out += std::to_string(item.retry_count);
  out += ",\"next_retry_at_ms\":";
  out += std::to_string(item.next_retry_at_ms);
  out += ",\"last_error\":";
  if (item.last_error) {
    put_string(out, writer, *item.last_error);
  } else {
    out += "null";
  }
  out += '}';
  return out;
}

std::string snapshot_text(std::uint8_t version, const std::vector<std::shared_ptr<const std::string>>& items) {
  std::size_t size = 32;
  for (const auto& i : items) size += i->size() + 1;
  std::string out;
  out.reserve(size);
  out += "{\"version\":";
  out += std::to_string(version);
  out += ",\"events\":[";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i) out += ',';
    out += *items[i];
  }
  out += "]}";
  return out;
}

std::string serialize_snapshot(const QueueSnapshot& snapshot) {
  std::vector<std::shared_ptr<const std::string>> items;
  items.reserve(snapshot.events.size());
  for (const auto& item : snapshot.events)
    items.push_back(item.file_form ? item.file_form : std::make_shared<const std::string>(serialize_item(item)));
  return snapshot_text(snapshot.version, items);
}

namespace {

constexpr const char* kTopFields[] = {"version", "events"};
constexpr const char* kItemFields[] = {"id",          "payload",          "created_at_ms",
                                       "retry_count", "next_retry_at_ms", "last_error"};

template <std::size_t N>
bool is_field(const char* const (&fields)[N], const std::string& key) {
  for (const char* f : fields) {
    if (key == f) return true;
  }
  return false;
}

// Builds the document and refuses a repeated known key in the top object and
// in the record objects. Other objects (payloads, skipped values) keep the
// usual last-one-wins rule.
class StrictSax final : public nlohmann::json_sax<json> {
 public:
  // With a cap, the parse stops once that many records have been read.
  explicit StrictSax(std::optional<std::size_t> max_records = std::nullopt) : max_records_(max_records) {}

  json root;
  std::string error;
  bool stopped_at_cap = false;

  bool null() override { return put(json(nullptr)); }
  bool boolean(bool v) override { return put(json(v)); }
  bool number_integer(number_integer_t v) override { return put(json(v)); }
  bool number_unsigned(number_unsigned_t v) override { return put(json(v)); }
  bool number_float(number_float_t v, const string_t&) override { return put(json(v)); }
  bool string(string_t& v) override { return put(json(v)); }
  bool binary(binary_t&) override { return false; }  // not produced by the JSON reader

  bool start_object(std::size_t) override { return open(json::object(), true); }
  bool key(string_t& k) override {
    Frame& f = stack_.back();
    if (f.role != Role::Other) {
      bool known = f.role == Role::Top ? is_field(kTopFields, k) : is_field(kItemFields, k);
      if (known && !f.seen.insert(k).second) {
        error = support::duplicate_field_text(k);
        return false;
      }
    }
    f.key = k;
    return true;
  }
  bool end_object() override { return close(); }
  bool start_array(std::size_t) override { return open(json::array(), false); }
  bool end_array() override { return close(); }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) override {
    if (error.empty()) error = ex.what();
    return false;
  }

 private:
  enum class Role { Top, Events, Record, Other };
  struct Frame {
    json* value;
    Role role;
    bool is_object;
    std::string key;        // current key (objects)
    std::size_t index = 0;  // next index (arrays)
    std::set<std::string> seen;
  };
  std::vector<Frame> stack_;

  // Where the next value goes, and what it is there.
  Role child_role(bool) const {
    if (stack_.empty()) return Role::Top;
    const Frame& p = stack_.back();
    if (p.role == Role::Top) {
      bool at_events = p.is_object ? p.key == "events" : p.index == 1;
      return at_events ? Role::Events : Role::Other;
    }
    if (p.role == Role::Events) return Role::Record;
    return Role::Other;
  }

  json* slot(json value) {
    if (stack_.empty()) {
      root = std::move(value);
      return &root;
    }
    Frame& p = stack_.back();
    if (p.is_object) {
      json& v = (*p.value)[p.key];
      v = std::move(value);
      return &v;
    }
    p.value->push_back(std::move(value));
    ++p.index;
    return &p.value->back();
  }

  bool put(json value) {
    slot(std::move(value));
    return true;
  }

  bool open(json value, bool is_object) {
    if (stack_.size() >= static_cast<std::size_t>(support::kMaxJsonDepth)) {
      error = "nesting deeper than 512 levels";
      return false;
    }
    Role role = child_role(is_object);
    json* v = slot(std::move(value));
    stack_.push_back(Frame{v, role, is_object, {}, 0, {}});
    return true;
  }

  bool close() {
    const Role role = stack_.back().role;
    stack_.pop_back();
    if (role == Role::Record && max_records_ && !stack_.empty() && stack_.back().value->size() >= *max_records_) {
      stopped_at_cap = true;
      return false;
    }
    return true;
  }

  std::optional<std::size_t> max_records_;
};

Result<std::uint64_t> read_unsigned(const json& v, std::uint64_t max, const char* expected) {
  auto n = support::read_u64(v);
  if (!n)
    return support::fail(v.is_number_integer() ? support::invalid_value_text(v, expected)
                                               : support::invalid_type_text(v, expected));
  if (*n > max) return support::fail(support::invalid_value_text(v, expected));
  return *n;
}

// The values of `fields` from an object (by key) or an array (by position);
// `optional_last` lets the last field be absent in the object form.
template <std::size_t N>
Result<std::vector<const json*>> fields_of(const json& v, const char* const (&fields)[N], bool optional_last,
                                           const char* what) {
  std::vector<const json*> out(N, nullptr);
  if (v.is_object()) {
    for (std::size_t i = 0; i < N; ++i) {
      auto it = v.find(fields[i]);
      if (it != v.end()) {
        out[i] = &*it;
      } else if (!(optional_last && i == N - 1)) {
        return support::fail(support::missing_field_text(fields[i]));
      }
    }
    return out;
  }
  if (v.is_array()) {
    if (v.size() != N)
      return support::fail(support::invalid_length_text(v.size(), fmt::format("{} with {} elements", what, N)));
    for (std::size_t i = 0; i < N; ++i) out[i] = &v[i];
    return out;
  }
  return support::fail(support::invalid_type_text(v, what));
}

Result<QueueItem> read_item(const json& v) {
  auto f = fields_of(v, kItemFields, true, "struct QueueItem");
  if (!f) return support::fail(f.error());
  QueueItem item;
  if (!(*f)[0]->is_string()) return support::fail(support::invalid_type_text(*(*f)[0], "a string"));
  item.id = (*f)[0]->get<std::string>();
  item.payload = *(*f)[1];
  auto created = read_unsigned(*(*f)[2], UINT64_MAX, "u64");
  if (!created) return support::fail(created.error());
  auto retries = read_unsigned(*(*f)[3], UINT32_MAX, "u32");
  if (!retries) return support::fail(retries.error());
  auto next = read_unsigned(*(*f)[4], UINT64_MAX, "u64");
  if (!next) return support::fail(next.error());
  item.created_at_ms = *created;
  item.retry_count = static_cast<std::uint32_t>(*retries);
  item.next_retry_at_ms = *next;
  if (const json* e = (*f)[5]; e && !e->is_null()) {
    if (!e->is_string()) return support::fail(support::invalid_type_text(*e, "a string"));
    item.last_error = e->get<std::string>();
  }
  return item;
}

}  // namespace

namespace {

// The snapshot in a parsed document. A document cut at the record cap may
// lack its version (written first by the writer): it reads as 1.
Result<QueueSnapshot> read_snapshot(const json& root, bool cut) {
  if (cut && root.is_object() && !root.contains("version")) {
    json whole = root;
    whole["version"] = 1;
    return read_snapshot(whole, false);
  }
  auto top = fields_of(root, kTopFields, false, "struct QueueSnapshot");
  if (!top) return support::fail(top.error());
  QueueSnapshot snapshot;
  auto version = read_unsigned(*(*top)[0], 255, "u8");
  if (!version) return support::fail(version.error());
  snapshot.version = static_cast<std::uint8_t>(*version);
  const json& events = *(*top)[1];
  if (!events.is_array()) return support::fail(support::invalid_type_text(events, "a sequence"));
  snapshot.events.reserve(events.size());
  for (const auto& e : events) {
    auto item = read_item(e);
    if (!item) return support::fail(item.error());
    snapshot.events.push_back(std::move(*item));
  }
  return snapshot;
}

}  // namespace

Result<QueueSnapshot> parse_snapshot(std::string_view text) {
  // The parser would take a byte-order mark for nothing and a NUL for the end.
  if (auto st = support::check_json_text(text); !st) return support::fail(st.error());
  StrictSax sax;
  bool parsed = false;
  try {
    parsed = json::sax_parse(text, &sax, json::input_format_t::json, /*strict=*/true);
  } catch (const std::exception& e) {
    return support::fail(e.what());
  }
  if (!parsed) return support::fail(sax.error.empty() ? std::string("invalid JSON") : sax.error);
  return read_snapshot(sax.root, false);
}

namespace {

// Hands a file's bytes to the parser as it asks for them, and stops at the
// first byte that is not UTF-8 (or a NUL, which the parser would not refuse
// by itself).
class FileBytes final : public std::streambuf {
 public:
  explicit FileBytes(int fd) : fd_(fd) {}

  std::optional<std::string> error;  // a read failure or bytes that are not UTF-8
  bool nul = false;

 protected:
  int_type underflow() override {
    if (gptr() < egptr()) return traits_type::to_int_type(*gptr());
    if (error || nul) return traits_type::eof();
    // A sequence cut by the previous read starts the buffer.
    std::memmove(buf_, buf_ + ready_, held_);
    std::size_t have = held_;
    for (;;) {
      const ssize_t n = ::read(fd_, buf_ + have, sizeof buf_ - have);
      if (n < 0) {
        if (errno == EINTR) continue;
        error = support::os_error_text(errno);
        return traits_type::eof();
      }
      if (n == 0) {
        if (have > 0) error = "stream did not contain valid UTF-8";
        return traits_type::eof();
      }
      have += static_cast<std::size_t>(n);
      break;
    }
    // Hold back the start of a sequence that goes on in the next read.
    std::size_t ready = have;
    for (std::size_t back = 1; back <= 3 && back <= have; ++back) {
      const unsigned char c = static_cast<unsigned char>(buf_[have - back]);
      if ((c & 0xC0) == 0x80) continue;  // a continuation byte: look further back
      const std::size_t len = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
      if (len > back) ready = have - back;
      break;
    }
    const std::string_view chunk(buf_, ready);
    if (!support::is_valid_utf8(chunk)) {
      error = "stream did not contain valid UTF-8";
      return traits_type::eof();
    }
    if (chunk.find('\0') != std::string_view::npos) {
      nul = true;
      return traits_type::eof();
    }
    ready_ = ready;
    held_ = have - ready;
    setg(buf_, buf_, buf_ + ready);
    if (ready == 0) return underflow();
    return traits_type::to_int_type(*gptr());
  }

 private:
  int fd_;
  char buf_[65536];
  std::size_t ready_ = 0;  // bytes of the buffer handed out
  std::size_t held_ = 0;   // bytes after them, kept for the next read
};

}  // namespace

Result<QueueSnapshot> load_report_queue_file(const std::filesystem::path& path, std::size_t max_records) {
  // Never through a link, never waiting on a FIFO, only our own regular file.
  auto opened = support::open_own_file(path, O_RDONLY);
  if (!opened) return support::fail(fmt::format("读取队列文件失败: {}", opened.error()));
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{*opened};

  FileBytes bytes(*opened);
  std::istream in(&bytes);
  // The lexer would skip a byte-order mark; no JSON value starts with its byte.
  if (in.peek() == 0xEF) return support::fail("解析队列文件失败: byte-order mark before the value");
  StrictSax sax(max_records);
  bool parsed = false;
  try {
    parsed = json::sax_parse(in, &sax, json::input_format_t::json, /*strict=*/true);
  } catch (const std::exception& e) {
    if (bytes.error) return support::fail(fmt::format("读取队列文件失败: {}", *bytes.error));
    return support::fail(fmt::format("解析队列文件失败: {}", e.what()));
  }
  if (bytes.error) return support::fail(fmt::format("读取队列文件失败: {}", *bytes.error));
  if (bytes.nul) return support::fail("解析队列文件失败: NUL byte in the text");
  if (!parsed && !sax.stopped_at_cap)
    return support::fail(
        fmt::format("解析队列文件失败: {}", sax.error.empty() ? std::string("invalid JSON") : sax.error));
  auto snapshot = read_snapshot(sax.root, sax.stopped_at_cap);
  if (!snapshot) return support::fail(fmt::format("解析队列文件失败: {}", snapshot.error()));
  return snapshot;
}

}  // namespace marovia::zmr_report
