/*
 * Generates bash, zsh and fish completion scripts from a CLI11 command tree, and suggests close
 * sub-command names for a mistyped word. collect flattens the tree depth-first into CommandEntry
 * records keyed by the space-separated command path. Each script generator turns those records
 * into lookup tables or complete rules, plus a shell function that replays the words typed so far
 * to find the current command. Commands and options with an empty group are left out of both the
 * scripts and the suggestions.
 */
#include "client/cli/completion.hpp"

#include <algorithm>
#include <numeric>
#include <stdexcept>

#include "client/cli/root.hpp"
#include "common/text.hpp"

namespace veldra::cli {
namespace {

// What the scripts need of one option: its spellings, whether it takes a value, and the value's
// choices when it has a fixed set.
struct OptionEntry {
  std::vector<std::string> names;  // "-h", "--help"
  std::string help;
  // True when the option accepts at least one item; flags do not.
  bool takes_value = false;
  // Empty when any value is accepted.
  std::vector<std::string> choices;
};

struct CommandEntry {
  // The key used by every table in the scripts.
  std::string path;  // "veldra-mgmt asset file"
  std::string help;
  // Names of the visible direct sub-commands only.
  std::vector<std::string> commands;
  std::vector<OptionEntry> options;
};

// CLI11 shows a fixed set of values in the option's type name: "TEXT:{ERROR,WARNING,INFO,DEBUG}".
std::vector<std::string> choices_of(const CLI::Option& option) {
  std::string type = option.get_type_name();
  auto open = type.find('{');
  auto close = type.find('}', open);
  // A type name with no braces, such as "TEXT", has no fixed set.
  if (open == std::string::npos || close == std::string::npos) return {};
  std::vector<std::string> choices;
  std::string_view set = std::string_view(type).substr(open + 1, close - open - 1);
  // Splits on commas: "{ERROR,WARNING}" yields "ERROR" and "WARNING".
  while (!set.empty()) {
    auto comma = set.find(',');
    choices.emplace_back(set.substr(0, comma));
    set = comma == std::string_view::npos ? std::string_view() : set.substr(comma + 1);
  }
  return choices;
}

// A command with an empty group is treated as hidden.
bool hidden(const CLI::App* command) { return command->get_group().empty(); }

void collect(const CLI::App* command, std::vector<CommandEntry>& entries) {
  CommandEntry entry{command_path(command), command->get_description(), {}, {}};
  for (const CLI::Option* option : command->get_options()) {
    // Positional arguments and options with an empty group are not offered.
    if (option->get_positional() || option->get_group().empty()) continue;
    OptionEntry described{{}, option->get_description(), option->get_items_expected_max() > 0, {}};
    for (const auto& name : option->get_snames()) described.names.push_back("-" + name);
    for (const auto& name : option->get_lnames()) described.names.push_back("--" + name);
    if (described.takes_value) described.choices = choices_of(*option);
    entry.options.push_back(std::move(described));
  }
  std::vector<const CLI::App*> children;
  // An empty filter passes every sub-command.
  for (const CLI::App* child : command->get_subcommands({}))
    if (!hidden(child)) {
      entry.commands.push_back(child->get_name());
      children.push_back(child);
    }
  // A parent is pushed before its children, so entries come out in depth-first pre-order with the
  // root first.
  entries.push_back(std::move(entry));
  for (const CLI::App* child : children) collect(child, entries);
}

std::string join(const std::vector<std::string>& words) {
  std::string joined;
  for (const auto& word : words) joined += (joined.empty() ? "" : " ") + word;
  return joined;
}

// Single-quoted for bash and zsh: a quote inside ends the quoting, is escaped and reopens it.
std::string sh_quote(std::string_view text) {
  std::string quoted = "'";
  // For example, it's becomes 'it'\''s'.
  for (char c : text) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return quoted + "'";
}

// Single-quoted for fish, where a backslash escapes a quote or a backslash.
std::string fish_quote(std::string_view text) {
  std::string quoted = "'";
  for (char c : text) {
    if (c == '\'' || c == '\\') quoted += '\\';
    // Newlines become spaces, keeping each complete rule on one line.
    quoted += c == '\n' ? ' ' : c;
  }
  return quoted + "'";
}

// "veldra-mgmt" becomes "_veldra_mgmt"; a shell function name cannot contain every character a
// program name can.
std::string function_name(std::string_view program) {
  std::string name = "_";
  for (char c : program) name += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
  return name;
}

// The three tables of the bash and zsh scripts, keyed by command path (and option): sub-command
// names, option spellings, and the options that take a value with their choices ("" for none).
// `pair` writes one key and value in the shell's syntax for associative arrays.
template <typename Pair>
std::string tables(const std::vector<CommandEntry>& entries, const std::string& prefix, Pair pair) {
  std::string commands, options, values;
  for (const auto& entry : entries) {
    // The commands table has keys only for commands with sub-commands. The options table gets a
    // key for every command, even with no options. The values table is keyed "path --opt", with ""
    // when there are no fixed choices.
    if (!entry.commands.empty()) commands += pair(entry.path, join(entry.commands));
    std::vector<std::string> spellings;
    for (const auto& option : entry.options) {
      spellings.insert(spellings.end(), option.names.begin(), option.names.end());
      if (option.takes_value)
        for (const auto& name : option.names)
          values += pair(entry.path + " " + name, join(option.choices));
    }
    options += pair(entry.path, join(spellings));
  }
  // typeset -gA declares global associative arrays in both bash and zsh, so the completion
  // function can read them.
  return "typeset -gA " + prefix + "_commands " + prefix + "_options " + prefix + "_values\n" +
         prefix + "_commands=(\n" + commands + ")\n" + prefix + "_options=(\n" + options + ")\n" +
         prefix + "_values=(\n" + values + ")\n";
}

std::string bash_script(const std::vector<CommandEntry>& entries, const std::string& program) {
  const std::string f = function_name(program);
  std::string script = "# bash completion for " + program +
                       ", generated from its command tree by `" + program + " completion bash`.\n";
  script += tables(entries, "_" + f, [](const std::string& key, const std::string& value) {
    return "  [" + sh_quote(key) + "]=" + sh_quote(value) + "\n";
  });
  // The tables are named with a second leading underscore, e.g. "__veldra_mgmt_values".
  const std::string t = "_" + f;
  script +=
      f +
      "() {\n"
      "  local cur=${COMP_WORDS[COMP_CWORD]} at=" +
      sh_quote(program) +
      " word valued= i\n"
      "  COMPREPLY=()\n"
      "  # The words before the cursor: options that take a value skip it, commands descend.\n"
      "  for ((i = 1; i < COMP_CWORD; i++)); do\n"
      "    word=${COMP_WORDS[i]}\n"
      "    if [[ -n ${" +
      t +
      "_values[\"$at $word\"]+set} ]]; then\n"
      "      ((i + 1 == COMP_CWORD)) && valued=\"$at $word\"\n"
      "      # --option=value: the '=' is a word of its own.\n"
      "      if [[ ${COMP_WORDS[i + 1]} == = ]]; then\n"
      "        ((++i + 1 == COMP_CWORD)) && valued=\"$at $word\"\n"
      "      fi\n"
      "      ((i++))\n"
      "    elif [[ \" ${" +
      t +
      "_commands[\"$at\"]} \" == *\" $word \"* ]]; then\n"
      "      at+=\" $word\"\n"
      "    fi\n"
      "  done\n"
      "  [[ $cur == = ]] && cur=\n"
      "  if [[ -n $valued ]]; then\n"
      "    # A fixed set of values, or the shell's own (file names).\n"
      "    local choices=${" +
      t +
      "_values[\"$valued\"]}\n"
      "    [[ -n $choices ]] && COMPREPLY=($(compgen -W \"$choices\" -- \"$cur\"))\n"
      "  elif [[ $cur == -* ]]; then\n"
      "    COMPREPLY=($(compgen -W \"${" +
      t +
      "_options[\"$at\"]}\" -- \"$cur\"))\n"
      "  elif [[ -n ${" +
      t +
      "_commands[\"$at\"]} ]]; then\n"
      "    COMPREPLY=($(compgen -W \"${" +
      t +
      "_commands[\"$at\"]}\" -- \"$cur\"))\n"
      "  fi\n"
      "}\n"
      "complete -o default -F " +
      f + " " + sh_quote(program) + "\n";
  return script;
}

std::string zsh_script(const std::vector<CommandEntry>& entries, const std::string& program) {
  const std::string f = function_name(program);
  const std::string t = "_" + f;
  // The #compdef line lets the file be autoloaded; otherwise compinit is loaded if compdef is not
  // yet defined.
  std::string script = "#compdef " + program + "\n# zsh completion for " + program +
                       ", generated from its command tree by `" + program +
                       " completion zsh`.\n"
                       "(( $+functions[compdef] )) || { autoload -Uz compinit && compinit; }\n";
  script += tables(entries, t, [](const std::string& key, const std::string& value) {
    return "  " + sh_quote(key) + " " + sh_quote(value) + "\n";
  });
  // zsh's words array is 1-based with the program at words[1], so the replay starts at 2. Unlike
  // the bash script, it has no special case for '='.
  script +=
      f +
      "() {\n"
      "  local at=" +
      sh_quote(program) +
      " word valued= i\n"
      "  # The words before the cursor: options that take a value skip it, commands descend.\n"
      "  for ((i = 2; i < CURRENT; i++)); do\n"
      "    word=${words[i]}\n"
      "    if (( ${+" +
      t +
      "_values[$at $word]} )); then\n"
      "      ((i + 1 == CURRENT)) && valued=\"$at $word\"\n"
      "      ((i++))\n"
      "    elif [[ \" ${" +
      t +
      "_commands[$at]} \" == *\" $word \"* ]]; then\n"
      "      at+=\" $word\"\n"
      "    fi\n"
      "  done\n"
      "  if [[ -n $valued ]]; then\n"
      "    local choices=${" +
      t +
      "_values[$valued]}\n"
      "    if [[ -n $choices ]]; then compadd -- ${=choices}; else _files; fi\n"
      "  elif [[ ${words[CURRENT]} == -* ]]; then\n"
      "    compadd -- ${=" +
      t +
      "_options[$at]}\n"
      "  elif [[ -n ${" +
      t +
      "_commands[$at]} ]]; then\n"
      "    compadd -- ${=" +
      t +
      "_commands[$at]}\n"
      "  else\n"
      "    _files\n"
      "  fi\n"
      "}\n"
      "compdef " +
      f + " " + program + "\n";
  return script;
}

std::string fish_script(const std::vector<CommandEntry>& entries, const std::string& program) {
  const std::string f = function_name(program);
  std::vector<std::string> paths, valued;
  for (const auto& entry : entries) {
    // Quoted lists: every command path, and every "path option" pair whose option takes a value.
    paths.push_back(fish_quote(entry.path));
    for (const auto& option : entry.options)
      if (option.takes_value)
        for (const auto& name : option.names) valued.push_back(fish_quote(entry.path + " " + name));
  }
  std::string script = "# fish completion for " + program +
                       ", generated from its command tree by `" + program + " completion fish`.\n";
  script += "set -g " + f + "_paths " + join(paths) + "\n";
  script += "set -g " + f + "_valued " + join(valued) + "\n";
  // The command the words before the cursor chose: options that take a value skip it.
  script += "function " + f +
            "_at\n"
            "    set -l at " +
            fish_quote(program) +
            "\n"
            "    set -l skip 0\n"
            "    for word in (commandline -opc)[2..-1]\n"
            "        if test $skip -eq 1\n"
            "            set skip 0\n"
            "        else if contains -- \"$at $word\" $" +
            f +
            "_valued\n"
            "            set skip 1\n"
            "        else if contains -- \"$at $word\" $" +
            f +
            "_paths\n"
            "            set at \"$at $word\"\n"
            "        end\n"
            "    end\n"
            "    echo $at\n"
            "end\n"
            "function " +
            f +
            "_at_is\n"
            "    test (" +
            f +
            "_at) = \"$argv[1]\"\n"
            "end\n"
            "complete -c " +
            fish_quote(program) + " -e\n";
  // The earlier "complete -e" line clears existing rules for the program before these are added.
  const std::string c = "complete -c " + fish_quote(program);
  for (const auto& entry : entries) {
    // The path is quoted inside the condition, which is quoted again as one argument to -n.
    const std::string when = " -n " + fish_quote(f + "_at_is " + fish_quote(entry.path));
    for (const auto& child : entries) {
      auto parent = child.path.rfind(' ');
      // A child is a direct sub-command when its path minus the last word equals this entry's
      // path.
      if (parent == std::string::npos || child.path.substr(0, parent) != entry.path) continue;
      script += c + " -f" + when + " -a " + fish_quote(child.path.substr(parent + 1)) + " -d " +
                fish_quote(child.help) + "\n";
    }
    for (const auto& option : entry.options) {
      script += c + when;
      for (const auto& name : option.names)
        script += name.rfind("--", 0) == 0 ? " -l " + name.substr(2) : " -s " + name.substr(1);
      // -x requires a value drawn only from the choices; -r requires a value and lets fish offer
      // files.
      if (!option.choices.empty())
        script += " -x -a " + fish_quote(join(option.choices));
      else if (option.takes_value)
        script += " -r";
      script += " -d " + fish_quote(option.help) + "\n";
    }
  }
  return script;
}

}  // namespace

std::string completion_script(const CLI::App& root, std::string_view shell) {
  std::vector<CommandEntry> entries;
  collect(&root, entries);
  const std::string& program = root.get_name();
  if (shell == "bash") return bash_script(entries, program);
  if (shell == "zsh") return zsh_script(entries, program);
  if (shell == "fish") return fish_script(entries, program);
  // Only bash, zsh and fish are supported; any other name raises.
  throw std::invalid_argument("no completion for the shell '" + std::string(shell) + "'");
}

// Case-insensitive (ASCII), and an adjacent transposition costs one edit, so "lsit" and "list" are
// 1 apart.
std::size_t edit_distance(std::string_view a, std::string_view b) {
  // Optimal string alignment: three rows of the Damerau-Levenshtein table.
  std::vector<std::size_t> before(b.size() + 1), previous(b.size() + 1), current(b.size() + 1);
  // The first row is 0..|b|, the cost of building each prefix of b from nothing.
  std::iota(previous.begin(), previous.end(), 0);
  for (std::size_t i = 1; i <= a.size(); ++i) {
    current[0] = i;
    for (std::size_t j = 1; j <= b.size(); ++j) {
      bool same = ascii_lower(a[i - 1]) == ascii_lower(b[j - 1]);
      current[j] =
          std::min({previous[j] + 1, current[j - 1] + 1, previous[j - 1] + (same ? 0 : 1)});
      // A swapped pair costs one edit taken from two rows back.
      if (i > 1 && j > 1 && ascii_lower(a[i - 1]) == ascii_lower(b[j - 2]) &&
          ascii_lower(a[i - 2]) == ascii_lower(b[j - 1]))
        current[j] = std::min(current[j], before[j - 2] + 1);
    }
    // The rows rotate so that "previous" always holds the row just finished. Every cell of the
    // reused "current" is rewritten on the next pass.
    std::swap(before, previous);
    std::swap(previous, current);
  }
  // If a is empty, no row is computed and the initial row gives |b|.
  return previous[b.size()];
}

std::vector<std::string> closest_names(std::string_view word,
                                       const std::vector<std::string>& names) {
  // Words of up to 4 characters allow one edit and longer words two. "ast" against "asset" is 2
  // edits apart, so it is not suggested.
  const std::size_t threshold = word.size() <= 4 ? 1 : 2;
  std::size_t best = threshold + 1;
  std::vector<std::string> closest;
  for (const auto& name : names) {
    std::size_t distance = edit_distance(word, name);
    // Ties with the best distance are kept; a strictly closer name clears the earlier ones.
    if (distance > threshold || distance > best) continue;
    if (distance < best) closest.clear();
    best = distance;
    closest.push_back(name);
  }
  return closest;
}

std::string did_you_mean(const CLI::App& command, std::string_view word) {
  std::vector<std::string> names;
  // Only visible sub-commands of this command are candidates.
  for (const CLI::App* child : command.get_subcommands({}))
    if (!hidden(child)) names.push_back(child->get_name());
  auto closest = closest_names(word, names);
  // "" means there is nothing close enough to suggest.
  if (closest.empty()) return "";
  if (closest.size() == 1) return "Did you mean '" + closest.front() + "'?";
  std::string listed;
  for (const auto& name : closest) listed += (listed.empty() ? "'" : ", '") + name + "'";
  return "Did you mean one of " + listed + "?";
}

}  // namespace veldra::cli
