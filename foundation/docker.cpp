/*
 * Puts text into an instance by writing it to a local file and copying that file in with docker
 * cp.
 */
#include "foundation/docker.h"

#include "foundation/exec.h"
#include "foundation/fileutil.h"
#include "foundation/log.h"
#include "foundation/names.h"
#include "foundation/quote.h"

namespace tarn {

void docker_copy(const std::string& content, const std::string& file,
                 const std::string& destination) {
  size_t colon = destination.find(':');
  // Only the text before the first colon is checked, so a destination without a colon is refused.
  if (colon == std::string::npos || !is_instance_name(std::string_view(destination).substr(0, colon))) {
    get_deflog()->warn("docker_copy: rejected instance name in destination {}", destination);
    return;
  }
  filedetail::write_file(content, file);
  // A local path that starts with "-" would read as an option.
  std::string local = !file.empty() && file[0] == '-' ? "./" + file : file;
  cexec("docker cp " + shell_quote(local) + " " + shell_quote(destination), false);
}

}  // namespace tarn
