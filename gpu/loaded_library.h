// Shared libraries that a GPU layer loads with dlopen when it is made, so a
// daemon whose layer needs none of them never maps them (libvirt and ROCm
// SMI bring tens of libraries with them). A library is loaded once per
// process and never unloaded.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace tarn {

class LoadedLibrary {
 public:
  // Loads `file` (RTLD_NOW | RTLD_LOCAL); `what` names it in log lines.
  LoadedLibrary(const std::string& file, std::string what);

  // Binds `fn` to `symbol`; the first required one that is missing is kept.
  template <class F>
  void bind(const char* symbol, F& fn, bool required = true) {
    fn = reinterpret_cast<F>(lookup_(symbol));
    if (!fn && required && missing_.empty()) missing_ = symbol;
  }
  // Loaded, with every required symbol; otherwise logs why, at error.
  bool complete() const;

 private:
  void* lookup_(const char* symbol) const;

  void* handle_ = nullptr;
  std::string file_, what_, error_, missing_;
};

// What `make` gives for `key`, made at the first call with that key and kept
// for the life of the process (a null result too). Thread-safe.
template <class T>
const T* once_per_process(const std::string& key, const std::function<std::unique_ptr<T>()>& make) {
  static std::mutex mu;
  static std::map<std::string, std::unique_ptr<T>> made;
  std::lock_guard<std::mutex> lock(mu);
  auto it = made.find(key);
  if (it == made.end()) it = made.emplace(key, make()).first;
  return it->second.get();
}

}  // namespace tarn
