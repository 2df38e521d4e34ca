// Border checks for the names that reach commands, paths and file names.
// A name that fails its check is rejected whole; nothing is cleaned up or
// guessed. Outside text that passes one of these checks is safe as one shell
// word and as one path component.
#pragma once

#include <string_view>

namespace tarn {

// "C." followed by one or more digits and nothing else (^C\.[0-9]+$).
bool is_instance_name(std::string_view name);

// "V." followed by one or more digits (^V\.[0-9]+$).
bool is_volume_name(std::string_view name);

// "u-", digits, "-", then one or more of [A-Za-z0-9_.-]
// (^u-[0-9]+-[A-Za-z0-9_.-]+$).
bool is_network_name(std::string_view name);

// An image reference in docker's reference grammar:
//   reference := name [":" tag] ["@" digest]
//   name      := [domain "/"] path-component ["/" path-component]*
//   domain    := (domain-component ["." domain-component]* | "[" ipv6 "]") [":" port]
//   path-component := [a-z0-9]+ ([._] | "__" | "-"+) [a-z0-9]+ ...
//   tag       := [A-Za-z0-9_][A-Za-z0-9_.-]{0,127}
//   digest    := algorithm ":" hex{32,}
// The name is at most 255 characters. Examples: "busybox",
// "registry:5000/a/b:tag", "a@sha256:<64 hex>".
bool is_image_reference(std::string_view ref);

}  // namespace tarn
