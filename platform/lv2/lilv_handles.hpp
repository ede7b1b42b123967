// SPDX-License-Identifier: ISC
// Owning handles for lilv objects. Any thread, one world per user.
#pragma once

#include <lilv/lilv.h>

#include <memory>
#include <string>

namespace tonewhirl {

struct LilvWorldDeleter {
  void operator()(LilvWorld* w) const { lilv_world_free(w); }
};
using LilvWorldPtr = std::unique_ptr<LilvWorld, LilvWorldDeleter>;

struct LilvNodeDeleter {
  void operator()(LilvNode* n) const { lilv_node_free(n); }
};
using LilvNodePtr = std::unique_ptr<LilvNode, LilvNodeDeleter>;

inline LilvNodePtr makeUri(LilvWorld* world, const char* uri) { return LilvNodePtr(lilv_new_uri(world, uri)); }

// The node's text, or empty for none.
inline std::string nodeText(const LilvNode* node) {
  return node && (lilv_node_is_string(node) || lilv_node_is_uri(node) || lilv_node_is_literal(node))
             ? std::string(lilv_node_as_string(node))
             : std::string();
}

}  // namespace tonewhirl
