// A scratch file that holds a secret for one command: made with mode 0600
// under $TMPDIR (or /tmp), so a program reads the secret from the file
// instead of its command line, where `ps` would show it; removed when the
// holder goes.
#pragma once

#include <string>

namespace tarn {

class SecretFile {
 public:
  // Writes `text`; on failure logs "<who>: cannot ..." at error and ok() is
  // false (nothing is left behind).
  SecretFile(const std::string& text, const char* who);
  ~SecretFile();
  SecretFile(const SecretFile&) = delete;
  SecretFile& operator=(const SecretFile&) = delete;

  bool ok() const { return !path_.empty(); }
  // The file's path, "" when it could not be made.
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

}  // namespace tarn
