// The creation of one instance as the instance diff calls it: the creation
// context, the previous result of the task, a copy of the target, the
// resources and the web API base. A seam, so the daemon's tests can stand
// in for the creation driver.
#pragma once

#include <functional>
#include <string>

#include "instances/ContainerResult.h"
#include "instances/records.h"

namespace tarn {

class OstridCreate;
struct Resources;

using create_instance_f = std::function<ContainerResult(OstridCreate& ctx, ContainerResult prev, Container c,
                                                        const Resources& r, std::string web_base)>;

}  // namespace tarn
