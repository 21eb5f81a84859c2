// Copying an expression from one graph into another (or into itself) with
// its inputs replaced: the way a traced function is called on tracers of an
// enclosing trace.
#pragma once

#include <span>
#include <vector>

#include "graph/graph.hpp"

namespace vantu {

// The nodes `roots` of `from` rebuilt in `to` through its constructors (so
// they are simplified, folded and shared there), input k of `from` standing
// for node inputs[k] of `to`. `from` and `to` may be the same graph.
std::vector<NodeId> transplant(const Graph& from, std::span<const NodeId> roots, Graph& to,
                               std::span<const NodeId> inputs);

}  // namespace vantu
