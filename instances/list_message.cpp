#include "instances/list_message.h"

#include <algorithm>
#include <cstdint>
#include <utility>

#include "foundation/json_limited.h"

namespace tarn {
namespace {

// --- "msg" printed as json::dump(4) prints it -------------------------------
//
// Members of an object in byte order of their keys, the last of a repeated
// key kept (the document keeps it); strings escaped as the library escapes
// them when non-ASCII stays as it is. The parser only hands over valid UTF-8,
// so no string here can fail to print.

void append_escaped(std::string& out, const std::string& s) {
  static const char hex[] = "0123456789abcdef";
  out.push_back('"');
  std::size_t copied = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (b >= 0x20 && b != '"' && b != '\\') continue;
    out.append(s, copied, i - copied);
    copied = i + 1;
    switch (b) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      default:
        out += "\\u00";
        out.push_back(hex[b >> 4]);
        out.push_back(hex[b & 15]);
    }
  }
  out.append(s, copied, std::string::npos);
  out.push_back('"');
}

class Printer {
 public:
  void begin_array() {
    std::string* out = place_value();
    out->push_back('[');
    frames_.push_back(Frame{false, indent_of_value(), out, 0, {}});
  }
  void end_array() {
    Frame& f = frames_.back();
    if (f.count == 0) {
      f.out->push_back(']');
    } else {
      f.out->push_back('\n');
      f.out->append(f.indent, ' ');
      f.out->push_back(']');
    }
    frames_.pop_back();
  }
  void begin_object() {
    std::string* out = place_value();
    frames_.push_back(Frame{true, indent_of_value(), out, 0, {}});
  }
  void key(const std::string& k) {
    std::string value;
    if (!spare_.empty()) {
      value = std::move(spare_.back());
      spare_.pop_back();
    }
    frames_.back().members.emplace_back(k, std::move(value));
  }
  void end_object() {
    Frame& f = frames_.back();
    std::string& out = *f.out;
    auto& m = f.members;
    if (m.empty()) {
      out += "{}";
    } else {
      std::stable_sort(m.begin(), m.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
      bool first = true;
      for (std::size_t i = 0; i < m.size(); ++i) {
        if (i + 1 < m.size() && m[i + 1].first == m[i].first) continue;  // a later one wins
        out += first ? "{\n" : ",\n";
        first = false;
        out.append(f.indent + 4, ' ');
        append_escaped(out, m[i].first);
        out += ": ";
        out += m[i].second;
      }
      out.push_back('\n');
      out.append(f.indent, ' ');
      out.push_back('}');
      // The members' texts go back for the next object's members: a
      // record's environment prints to kilobytes, and growing a fresh text
      // for every record costs more than the printing.
      for (auto& member : m) {
        member.second.clear();
        spare_.push_back(std::move(member.second));
      }
    }
    frames_.pop_back();
  }
  void string(const std::string& s) { append_escaped(*place_value(), s); }
  void scalar(const char* text) { *place_value() += text; }
  void scalar(const std::string& text) { *place_value() += text; }

  std::string take() { return std::move(text_); }
  void reserve(std::size_t n) { text_.reserve(n); }

 private:
  struct Frame {
    bool object;
    unsigned indent;     // of the line the value starts on
    std::string* out;    // where the value is printed
    std::size_t count;   // members printed (arrays)
    std::vector<std::pair<std::string, std::string>> members;  // key, printed value (objects)
  };

  unsigned indent_of_value() const { return frames_.empty() ? 0 : frames_.back().indent + 4; }

  // Where the next value goes: an array's text (after its separator), the
  // pending member of an object, or the whole text.
  std::string* place_value() {
    if (frames_.empty()) return &text_;
    Frame& p = frames_.back();
    if (p.object) return &p.members.back().second;
    p.out->append(p.count++ ? ",\n" : "\n");
    p.out->append(p.indent + 4, ' ');
    return p.out;
  }

  std::string text_;
  std::vector<Frame> frames_;
  std::vector<std::string> spare_;  // cleared texts, capacity kept
};

// --- small documents of the members that are not environments ---------------

class DomBuilder {
 public:
  void begin(json container) {
    if (stack_.empty()) {
      root_ = std::move(container);
      stack_.push_back(&root_);
    } else {
      stack_.push_back(&place(std::move(container)));
    }
  }
  void key(std::string k) { key_ = std::move(k); }
  void value(json v) { place(std::move(v)); }
  // True when the outermost container ended: root() is complete.
  bool end() {
    stack_.pop_back();
    return stack_.empty();
  }
  json take_root() { return std::move(root_); }

 private:
  json& place(json v) {
    json& top = *stack_.back();
    if (top.is_array()) {
      top.push_back(std::move(v));
      return top.back();
    }
    return top[key_] = std::move(v);  // a repeated key: the last wins
  }

  json root_;
  std::vector<json*> stack_;
  std::string key_;
};

// --- the message ---------------------------------------------------------------

// What an open array or object is to the reader.
enum class Kind {
  kTop,     // the message
  kSkip,    // a member the reader does not use (still parsed, depth checked)
  kMsg,     // the list
  kRecord,  // a record of the list (an object)
  kEnv,     // a record's "env" array
  kPair,    // an array in "env"
  kDom,     // read as a small document
};

class ListMessageReader {
 public:
  using number_integer_t = json::number_integer_t;
  using number_unsigned_t = json::number_unsigned_t;
  using number_float_t = json::number_float_t;
  using string_t = json::string_t;
  using binary_t = json::binary_t;

  // The printed list is about twice the compact text (its indentation): one
  // allocation instead of a growing one.
  ListMessageReader(int max_depth, std::size_t text_size) : max_depth_(max_depth) {
    printer_.reserve(2 * text_size);
  }

  bool null() { return scalar(json(), "null"); }
  bool boolean(bool v) { return scalar(json(v), v ? "true" : "false"); }
  bool number_integer(number_integer_t v) { return scalar(json(v), nullptr); }
  bool number_unsigned(number_unsigned_t v) { return scalar(json(v), nullptr); }
  bool number_float(number_float_t v, const string_t&) { return scalar(json(v), nullptr); }
  bool binary(binary_t&) { return give_up(); }  // not in JSON text

  bool string(string_t& s) {
    if (kinds_.empty()) return give_up();
    if (printing_) printer_.string(s);
    switch (kinds_.back()) {
      case Kind::kTop:
        if (top_key_ == "type") {
          if (s != "ContainerList") return give_up();
          type_ok_ = true;
        } else if (top_key_ == "msg") {
          return give_up();
        }
        return true;
      case Kind::kPair:
        if (pair_n_ < 2) {
          // Copied, not moved: the parser's buffer keeps its capacity, so
          // the next text is read without growing it again.
          pair_text_[pair_n_] = s;
          pair_is_text_[pair_n_] = true;
        }
        ++pair_n_;
        return true;
      default:
        return deliver(json(s));  // copied for the same reason
    }
  }

  bool start_object(std::size_t) { return open(true); }
  bool start_array(std::size_t) { return open(false); }

  bool key(string_t& k) {
    if (printing_) printer_.key(k);
    switch (kinds_.back()) {
      case Kind::kTop:
        if (k == "type" || k == "msg") {
          bool& seen = k == "type" ? type_seen_ : msg_seen_;
          if (seen) return give_up();  // the document keeps the last: read it so
          seen = true;
        }
        top_key_ = k;
        return true;
      case Kind::kRecord:
        record_key_ = k;
        return true;
      case Kind::kDom:
        dom_.key(k);
        return true;
      default:
        return true;
    }
  }

  bool end_object() { return close(true); }
  bool end_array() { return close(false); }

  template <class Exception>
  bool parse_error(std::size_t, const std::string&, const Exception& e) {
    throw e;
  }

  bool complete() const { return type_ok_ && msg_seen_; }
  ReceivedContainerList result() { return ReceivedContainerList{printer_.take(), std::move(read_), failed_}; }

 private:
  bool give_up() { return false; }

  bool scalar(json v, const char* text) {
    if (kinds_.empty()) return give_up();
    if (printing_) {
      if (text)
        printer_.scalar(text);
      else
        printer_.scalar(v.dump());
    }
    switch (kinds_.back()) {
      case Kind::kTop:
        return top_key_ != "type" && top_key_ != "msg" ? true : give_up();
      case Kind::kPair:
        if (pair_n_ < 2) {
          pair_value_[pair_n_] = std::move(v);
          pair_is_text_[pair_n_] = false;
        }
        ++pair_n_;
        return true;
      default:
        return deliver(std::move(v));
    }
  }

  bool open(bool object) {
    check_json_depth(kinds_.size(), max_depth_);
    if (kinds_.empty()) {
      if (!object) return give_up();
      kinds_.push_back(Kind::kTop);
      return true;
    }
    const Kind parent = kinds_.back();
    if (parent == Kind::kTop) {
      if (top_key_ == "type") return give_up();
      if (top_key_ == "msg") {
        if (object) return give_up();
        printing_ = true;
      }
    }
    if (printing_) object ? printer_.begin_object() : printer_.begin_array();
    Kind kind = Kind::kDom;
    switch (parent) {
      case Kind::kTop:
        kind = top_key_ == "msg" ? Kind::kMsg : Kind::kSkip;
        break;
      case Kind::kSkip:
        kind = Kind::kSkip;
        break;
      case Kind::kMsg:
        if (object) {
          kind = Kind::kRecord;
          record_ = json::object();
          env_ = EnvRead();
          env_apart_ = false;
        }
        break;
      case Kind::kRecord:
        if (record_key_ == "env") {
          // A repeated "env": the last one is the record's.
          env_ = EnvRead();
          env_apart_ = !object;
          if (env_apart_) {
            record_.erase("env");
            kind = Kind::kEnv;
          }
        }
        break;
      case Kind::kEnv:
        if (!object) {
          kind = Kind::kPair;
          pair_n_ = 0;
        }
        break;
      case Kind::kPair:
        if (pair_n_++ >= 2) kind = Kind::kSkip;  // members after the pair are not read
        break;
      case Kind::kDom:
        break;
    }
    if (kind == Kind::kDom) dom_.begin(object ? json::object() : json::array());
    kinds_.push_back(kind);
    return true;
  }

  bool close(bool object) {
    const Kind kind = kinds_.back();
    kinds_.pop_back();
    if (printing_) object ? printer_.end_object() : printer_.end_array();
    switch (kind) {
      case Kind::kMsg:
        printing_ = false;
        return true;
      case Kind::kRecord:
        read_record(record_, env_apart_ ? &env_ : nullptr);
        return true;
      case Kind::kPair:
        read_pair();
        return true;
      case Kind::kDom:
        return dom_.end() ? deliver(dom_.take_root()) : true;
      default:
        return true;
    }
  }

  // A whole value of the list read as a small document, to its place.
  bool deliver(json v) {
    switch (kinds_.back()) {
      case Kind::kMsg:  // an element that is not an object
        read_record(v, nullptr);
        return true;
      case Kind::kRecord:
        if (record_key_ == "env") {
          env_apart_ = false;
          env_ = EnvRead();
        }
        record_[record_key_] = std::move(v);
        return true;
      case Kind::kEnv:  // an element that is not an array
        read_env_element(v);
        return true;
      case Kind::kPair:
        pair_value_[pair_n_ - 1] = std::move(v);
        pair_is_text_[pair_n_ - 1] = false;
        return true;
      case Kind::kDom:
        dom_.value(std::move(v));
        return true;
      default:
        return true;
    }
  }

  void read_record(const json& j, EnvRead* env) {
    if (failed_) return;  // the list reader stops at the first failure
    Container c;
    try {
      read_container_apart(j, c, env);
      read_.push_back(std::move(c));
    } catch (...) {
      failed_ = std::current_exception();
    }
  }

  void read_env_element(const json& kv) {
    if (env_.failed) return;  // the record reader stops at the first failure
    try {
      read_env_pair(kv, env_.pairs, true);
    } catch (...) {
      env_.failed = std::current_exception();
    }
  }

  void read_pair() {
    if (env_.failed) return;
    if (pair_n_ >= 2 && pair_is_text_[0] && pair_is_text_[1]) {
      env_.pairs.insert_or_assign(std::move(pair_text_[0]), std::move(pair_text_[1]));
      return;
    }
    // Not two texts: the record reader's own check on what was there gives
    // the same error.
    json kv = json::array();
    for (int i = 0; i < std::min(pair_n_, 2); ++i)
      kv.push_back(pair_is_text_[i] ? json(std::move(pair_text_[i])) : std::move(pair_value_[i]));
    read_env_element(kv);
  }

  const int max_depth_;
  std::vector<Kind> kinds_;
  bool printing_ = false;
  Printer printer_;
  DomBuilder dom_;

  std::string top_key_;
  bool type_seen_ = false;
  bool type_ok_ = false;
  bool msg_seen_ = false;

  json record_;
  std::string record_key_;
  EnvRead env_;
  bool env_apart_ = false;

  int pair_n_ = 0;
  std::string pair_text_[2];
  json pair_value_[2];
  bool pair_is_text_[2] = {false, false};

  std::vector<Container> read_;
  std::exception_ptr failed_;
};

}  // namespace

std::optional<ReceivedContainerList> read_container_list_message(const std::string& text, int max_depth) {
  ListMessageReader reader(max_depth, text.size());
  if (!json::sax_parse(text, &reader) || !reader.complete()) return std::nullopt;
  return reader.result();
}

}  // namespace tarn
