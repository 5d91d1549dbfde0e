#pragma once

#include <CLI/CLI.hpp>
#include <string>
#include <string_view>
#include <vector>

namespace veldra::cli {

// The shells `completion` writes scripts for.
inline constexpr std::string_view COMPLETION_SHELLS[] = {"bash", "zsh", "fish"};

// A completion script for `shell` (one of COMPLETION_SHELLS) generated from the command tree under
// `root`: its commands, their options and the choices of options that have them. Sourced, it
// registers completion for the program named like the root.
std::string completion_script(const CLI::App& root, std::string_view shell);

// Edit distance between two words (insertions, deletions, substitutions and swaps of two
// neighbouring letters each count one), without regard to ASCII case.
std::size_t edit_distance(std::string_view a, std::string_view b);

// The names closest to a mistyped `word`: those at the smallest edit distance, when that distance
// is small for the word's length (1 up to four letters, 2 beyond). In the order of `names`.
std::vector<std::string> closest_names(std::string_view word,
                                       const std::vector<std::string>& names);

// "Did you mean 'delete'?" or "Did you mean one of 'delete', 'diff'?" for the sub-commands of
// `command` closest to `word`; empty when none is close.
std::string did_you_mean(const CLI::App& command, std::string_view word);

}  // namespace veldra::cli
