#include "zmr_report/queue_file.hpp"

#include <fcntl.h>
#include <unistd.h>
#include <cerrno>
#include <cstring>
#include <set>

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
  json root;
  std::string error;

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
    stack_.pop_back();
    return true;
  }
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

  auto top = fields_of(sax.root, kTopFields, false, "struct QueueSnapshot");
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

namespace {

Result<std::string> read_whole_file(const std::filesystem::path& path) {
  auto opened = support::open_own_file(path, O_RDONLY);
  if (!opened) return support::fail(opened.error());
  const int fd = *opened;
  std::string data;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      return support::fail(support::os_error_text(err));
    }
    if (n == 0) break;
    data.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return data;
}

}  // namespace

Result<QueueSnapshot> load_report_queue_file(const std::filesystem::path& path) {
  auto data = read_whole_file(path);
  if (!data) return support::fail(fmt::format("读取队列文件失败: {}", data.error()));
  if (!support::is_valid_utf8(*data)) return support::fail("读取队列文件失败: stream did not contain valid UTF-8");
  auto snapshot = parse_snapshot(*data);
  if (!snapshot) return support::fail(fmt::format("解析队列文件失败: {}", snapshot.error()));
  return snapshot;
}

}  // namespace marovia::zmr_report
