/*
 * Masks secrets in log text. add_log_secret publishes a new longest-first copy of the registered
 * values through an atomic pointer. redact replaces every occurrence of each value with "***",
 * then masks the value that follows each listed key name. Readers take no lock; writers take turns
 * on a mutex.
 */
#include "foundation/redact.h"

#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>
#include <vector>

namespace tarn {

namespace {

using list_t = std::vector<std::string>;

constexpr std::string_view kMask = "***";
constexpr std::string_view kKeyNames[] = {"machine_api_key"};

// Null until the first secret is added; until then redact skips the list and only masks after key
// names.
std::atomic<const list_t*> g_current{nullptr};

// Writers copy the list and publish the copy; old lists are kept for the life
// of the process, so a reader on another thread never sees freed memory.
std::mutex& writer_mutex() {
  static std::mutex m;
  return m;
}
std::vector<std::unique_ptr<const list_t>>& all_lists() {
  static std::vector<std::unique_ptr<const list_t>> lists;
  return lists;
}

void replace_all(std::string& text, std::string_view what) {
  size_t at = 0;
  while ((at = text.find(what, at)) != std::string::npos) {
    text.replace(at, what.size(), kMask);
    // The search resumes after the inserted mask, so the mask itself is never searched again.
    at += kMask.size();
  }
}

bool is_lead_in(char c) {
  return c == '"' || c == '\'' || c == '\\' || c == ' ' || c == '\t' || c == ':' || c == '=';
}

bool ends_value(char c) {
  return c == '"' || c == '\'' || c == '\\' || c == ' ' || c == '\t' || c == '\n' || c == '\r' ||
         c == '&' || c == ',' || c == ';' || c == '}' || c == ')';
}

void mask_after_keys(std::string& text) {
  for (std::string_view key : kKeyNames) {
    size_t at = 0;
    while ((at = text.find(key, at)) != std::string::npos) {
      size_t v = at + key.size();
      while (v < text.size() && is_lead_in(text[v])) ++v;
      size_t e = v;
      while (e < text.size() && !ends_value(text[e])) ++e;
      // Example: in {"machine_api_key": "abcd"} the lead-in `": "` is skipped, and abcd, which
      // ends at the quote, becomes ***. A value that already is *** is left as it is.
      if (e > v && text.compare(v, e - v, kMask) != 0) text.replace(v, e - v, kMask);
      at = v;
    }
  }
}

}  // namespace

void add_log_secret(std::string_view value) {
  // Values shorter than 4 characters and values already listed are not added; every other addition
  // copies the whole list.
  if (value.size() < 4) return;
  std::lock_guard<std::mutex> g(writer_mutex());
  const list_t* cur = g_current.load(std::memory_order_acquire);
  if (cur && std::find(cur->begin(), cur->end(), value) != cur->end()) return;
  auto next = std::make_unique<list_t>(cur ? *cur : list_t{});
  next->emplace_back(value);
  // Longer secrets first, so one that contains another is masked whole.
  std::stable_sort(next->begin(), next->end(),
                   [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
  // The list is published before all_lists takes it over, but `next` still owns it at that point,
  // so a reader never holds freed memory.
  g_current.store(next.get(), std::memory_order_release);
  all_lists().push_back(std::move(next));
}

std::string redact(std::string_view text) {
  std::string out(text);
  if (const list_t* secrets = g_current.load(std::memory_order_acquire))
    for (const auto& s : *secrets) replace_all(out, s);
  mask_after_keys(out);
  return out;
}

}  // namespace tarn
