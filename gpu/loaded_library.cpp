/*
 * Opens a shared library at construction and keeps the loader's reason when the open fails;
 * symbols are then resolved from that handle, and complete() turns a failed open or a missing
 * required symbol into one error line and false.
 */
#include "gpu/loaded_library.h"

#include <dlfcn.h>

#include "foundation/log.h"

namespace tarn {

LoadedLibrary::LoadedLibrary(const std::string& file, std::string what) : file_(file), what_(std::move(what)) {
  handle_ = ::dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!handle_) {
    const char* why = ::dlerror();
    error_ = why ? why : "unknown error";
  }
}

void* LoadedLibrary::lookup_(const char* symbol) const { return handle_ ? ::dlsym(handle_, symbol) : nullptr; }

bool LoadedLibrary::complete() const {
  if (!handle_) {
    get_deflog()->error("cannot load {} ({}): {}", what_, file_, error_);
    return false;
  }
  if (!missing_.empty()) {
    get_deflog()->error("cannot load {} ({}): no {}", what_, file_, missing_);
    return false;
  }
  return true;
}

}  // namespace tarn
