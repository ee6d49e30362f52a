// The words the view's table and its deadlock lines say of an object: its
// state, its holders, and a line for each of its sleepers and of the records
// it does not believe. Every name and program is shown, never obeyed.
#pragma once

#include <string>
#include <vector>

#include "linux/internal/object_view.h"
#include "wait_chains.h"

// "PID (program)", or "PID (gone)".
std::string DescribeProcess(const linux_layer::view::Process& process);

std::string StateOf(const linux_layer::view::ObjectView& object);
std::string HoldersOf(const linux_layer::view::ObjectView& object);

// The lines to show under object `object` of the look `objects`: one per
// sleeper, with the chain behind it, then what the object counts but cannot
// name, then each record that two looks found damaged.
std::vector<std::string> SleeperLines(const std::vector<linux_layer::view::ObjectView>& objects,
                                      std::size_t object, const WaitChains& chains);

// How long a sleep has lasted, as "850 ms", "3.2 s", "45 s", "12 min" or "3 h".
std::string Lasted(std::uint32_t milliseconds);
