// The view as JSON, for scripts: an array of the objects, each with its
// state, holders and sleepers (with the chain behind each), in text that
// always parses, whatever the names and programs hold.
#pragma once

#include <ostream>
#include <vector>

#include "linux/internal/object_view.h"
#include "wait_chains.h"

void PrintJson(const std::vector<linux_layer::view::ObjectView>& objects, const WaitChains& chains,
               std::ostream& out);
