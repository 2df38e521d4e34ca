/*
 * Writes a secret text into a new scratch file under $TMPDIR (or /tmp), mode 0600, and unlinks it
 * in the destructor; path_ stays empty on any failure, which is what ok() reports.
 */
#include "foundation/secret_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "foundation/log.h"
#include "foundation/private_files.h"

namespace tarn {

SecretFile::SecretFile(const std::string& text, const char* who) {
  const char* tmp = std::getenv("TMPDIR");
  std::string tmpl = std::string(tmp && *tmp ? tmp : "/tmp") + "/ostrid-body-XXXXXX";
  // mkostemp replaces the XXXXXX in place, so it needs a writable, NUL-terminated copy.
  std::vector<char> path(tmpl.begin(), tmpl.end());
  path.push_back('\0');
  int fd = ::mkostemp(path.data(), O_CLOEXEC);
  if (fd < 0) {
    get_deflog()->error("{}: cannot make a body file in {}: {}", who, tmpl, std::strerror(errno));
    return;
  }
  ::fchmod(fd, 0600);
  const bool ok = write_all(fd, text);
  ::close(fd);
  if (!ok) {
    get_deflog()->error("{}: cannot write the body file: {}", who, std::strerror(errno));
    ::unlink(path.data());
    return;
  }
  // Set only after a complete write, so the destructor never unlinks a file this object did not
  // keep.
  path_ = path.data();
}

SecretFile::~SecretFile() {
  if (!path_.empty()) ::unlink(path_.c_str());
}

}  // namespace tarn
