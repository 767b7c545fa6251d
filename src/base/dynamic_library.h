#pragma once

#include <dlfcn.h>

namespace bramble {

/// A shared library opened on first use rather than linked, so that commands
/// which never need it do not pay for loading it at start-up.
///
/// The library stays loaded for the rest of the process: nothing is unloaded
/// in the destructor, because libraries of this kind register thread-local
/// and exit-time state that must not outlive their code.
class DynamicLibrary {
 public:
  /// Opens `soname`; a library that cannot be loaded leaves the object empty
  /// (dlopen keeps its reason to itself, nothing is printed).
  explicit DynamicLibrary(const char* soname) : handle_(dlopen(soname, RTLD_NOW | RTLD_LOCAL)) {}

  DynamicLibrary(const DynamicLibrary&) = delete;
  DynamicLibrary& operator=(const DynamicLibrary&) = delete;

  bool loaded() const { return handle_ != nullptr; }

  /// Sets `function` to the symbol `name`: true when found. `Function` is
  /// the pointer type, best written as decltype(&::declared_function) so
  /// that the library's own header fixes the signature.
  template <class Function>
  bool bind(Function& function, const char* name) const {
    function = handle_ == nullptr ? nullptr : reinterpret_cast<Function>(dlsym(handle_, name));
    return function != nullptr;
  }

 private:
  void* handle_;
};

}  // namespace bramble
