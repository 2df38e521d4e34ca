/*
 * Returns the build's version text, fixed in a header when the program is compiled.
 */
#include "foundation/version.h"

#include "ostrid_version.h"

namespace tarn {

std::string get_version() { return OSTRID_VERSION_TEXT; }

}  // namespace tarn
