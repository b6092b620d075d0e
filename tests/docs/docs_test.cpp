// The documentation against what it documents: every command, verb and
// option that pkitool's help texts print is in pkitool(1) and offered by the
// bash completion; every key of the configuration code's own tables is in
// pki_config(5) with its default; the built pages render without warnings.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "pki/config/config_defaults.h"
#include "pki/config/engine_settings.h"
#include "tests/support/process.h"

namespace {

using pki::test::ProcessResult;

const std::string kSource = PKI_DOC_SOURCE_DIR;
const std::string kBuilt = PKI_DOC_BUILD_DIR;

std::string Tool() { return pki::test::BinaryDir() + "/pkitool"; }

std::string Help(std::vector<std::string> args) {
  args.insert(args.begin(), Tool());
  args.push_back("--help");
  const ProcessResult r = pki::test::RunProcess(args);
  EXPECT_EQ(r.exitCode, 0) << args[1] << r.errors;
  return r.output;
}

// `word` stands on its own in `text`: no letter, digit or "-" either side.
bool HasWord(const std::string& text, const std::string& word) {
  for (size_t at = text.find(word); at != std::string::npos; at = text.find(word, at + 1)) {
    auto part = [](char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '-' || c == '_'; };
    const bool before = at == 0 || !part(text[at - 1]);
    const bool after = at + word.size() >= text.size() || !part(text[at + word.size()]);
    if (before && after) return true;
  }
  return false;
}

// The options a help text names: "--name" and "-x".
std::set<std::string> Options(const std::string& help) {
  std::set<std::string> options;
  static const std::regex option(R"((^|[\s\[|,(])(--[a-z][a-z0-9-]*|-[a-zA-Z])(?=[\s\]|,=)]|$))");
  for (auto it = std::sregex_iterator(help.begin(), help.end(), option); it != std::sregex_iterator(); ++it) {
    options.insert((*it)[2]);
  }
  return options;
}

// The commands of "pkitool --help": the lines under "commands:".
std::vector<std::string> Commands(const std::string& help) {
  std::vector<std::string> commands;
  std::istringstream lines(help.substr(help.find("\ncommands:\n") + 11));
  for (std::string line; std::getline(lines, line) && line.rfind("  ", 0) == 0;) {
    std::istringstream words(line);
    std::string word;
    words >> word;
    commands.push_back(word);
  }
  return commands;
}

// The verbs of a command's usage: "pkitool CMD <a|b|c>" (each has its own
// help) or one "pkitool CMD verb ..." line per verb.
std::vector<std::string> Verbs(const std::string& command, const std::string& help, bool& ownHelp) {
  std::vector<std::string> verbs;
  ownHelp = false;
  std::smatch match;
  if (std::regex_search(help, match, std::regex("pkitool " + command + " <([a-z|-]+)>"))) {
    ownHelp = true;
    std::istringstream list(match[1].str());
    for (std::string verb; std::getline(list, verb, '|');) verbs.push_back(verb);
    return verbs;
  }
  const std::regex line("(usage:| ) pkitool " + command + " ([a-z][a-z-]*)( |\n)");
  for (auto it = std::sregex_iterator(help.begin(), help.end(), line); it != std::sregex_iterator(); ++it) {
    verbs.push_back((*it)[2]);
  }
  return verbs;
}

// Every help text of the tool, by the arguments that print it.
struct HelpText {
  std::vector<std::string> args;  // after "pkitool", before "--help"
  std::string text;
};

std::vector<HelpText> AllHelp(std::vector<std::string>* commandWords = nullptr) {
  std::vector<HelpText> all;
  const std::string top = Help({});
  all.push_back({{}, top});
  const std::vector<std::string> commands = Commands(top);
  EXPECT_GE(commands.size(), 5u) << top;
  for (const std::string& command : commands) {
    if (commandWords != nullptr) commandWords->push_back(command);
    const std::string text = Help({command});
    all.push_back({{command}, text});
    bool ownHelp = false;
    for (const std::string& verb : Verbs(command, text, ownHelp)) {
      if (commandWords != nullptr) commandWords->push_back(verb);
      if (ownHelp) all.push_back({{command, verb}, Help({command, verb})});
    }
  }
  return all;
}

std::string Joined(const std::vector<std::string>& words) {
  std::string out = "pkitool";
  for (const std::string& word : words) out += " " + word;
  return out;
}

// The page as man shows it, in the C locale (plain "-" for hyphens), with
// groff's warnings on standard error. Empty when man or the page is missing.
ProcessResult Rendered(const std::string& page) {
  if (access("/usr/bin/man", X_OK) != 0 || !std::filesystem::exists(page)) return {};
  return pki::test::RunProcess({"/usr/bin/man", "--warnings", "-P", "cat", "-l", page},
                               {{"LC_ALL", "C"}, {"MANWIDTH", "120"}, {"MAN_KEEP_FORMATTING", ""}});
}

std::string Plain(const std::string& rendered) {
  // Bold and underline by overstriking, in case the pager left them.
  return std::regex_replace(rendered, std::regex(".\b"), "");
}

TEST(DocsTest, EveryCommandVerbAndOptionOfTheHelpIsInPkitool1) {
  const std::string markdown = pki::test::ReadFile(kSource + "/pkitool.1.md");
  ASSERT_FALSE(markdown.empty());
  const ProcessResult man = Rendered(kBuilt + "/pkitool.1");
  const std::string rendered = Plain(man.output);
  std::vector<std::string> words;
  const std::vector<HelpText> all = AllHelp(&words);
  for (const HelpText& help : all) {
    const std::set<std::string> options = Options(help.text);
    EXPECT_FALSE(options.empty()) << Joined(help.args) << " --help names no option";
    for (const std::string& option : options) words.push_back(option);
  }
  words.push_back("--version");
  for (const std::string& word : words) {
    EXPECT_TRUE(HasWord(markdown, word)) << word << " is not in pkitool.1.md";
    if (!rendered.empty()) {
      EXPECT_TRUE(HasWord(rendered, word)) << word << " is not in the rendered pkitool(1)";
    }
  }
}

TEST(DocsTest, EveryConfigurationKeyIsInPkiConfig5WithItsDefault) {
  const std::string markdown = pki::test::ReadFile(kSource + "/pki_config.5.md");
  ASSERT_FALSE(markdown.empty());
  const std::string rendered = Plain(Rendered(kBuilt + "/pki_config.5").output);
  std::vector<pki::config::KnownKey> keys(pki::config::kConfigDefaults.begin(), pki::config::kConfigDefaults.end());
  keys.insert(keys.end(), pki::config::kEngineKeys.begin(), pki::config::kEngineKeys.end());
  for (const pki::config::KnownKey& key : keys) {
    const std::string name(key.key);
    const std::string value = key.defaultText.empty() ? "empty" : std::string(key.defaultText);
    // Each key's entry: "**Key** (kind; default: VALUE)".
    const std::regex entry("\\*\\*" + name + "\\*\\* \\([^)]*default: " + value + "\\)\n: ");
    EXPECT_TRUE(std::regex_search(markdown, entry)) << name << " (default " << value << ") has no entry in pki_config.5.md";
    if (!rendered.empty()) {
      EXPECT_TRUE(HasWord(rendered, name)) << name << " is not in the rendered pki_config(5)";
    }
  }
}

TEST(DocsTest, BuiltPagesRenderWithoutWarnings) {
  if (access("/usr/bin/man", X_OK) != 0) GTEST_SKIP() << "man is not installed";
  for (const char* page : {"pkitool.1", "pki_config.5"}) {
    const std::string path = kBuilt + "/" + page;
    if (!std::filesystem::exists(path)) GTEST_SKIP() << path << " was not built (go-md2man missing)";
    const ProcessResult r = Rendered(path);
    EXPECT_EQ(r.exitCode, 0) << page << r.errors;
    EXPECT_EQ(r.errors, "") << page;
    EXPECT_TRUE(HasWord(Plain(r.output), "NAME")) << r.output;
  }
}

// What the completion offers for a command line whose last word is being
// completed, by sourcing the script in plain bash (no bash-completion).
std::vector<std::string> Complete(std::vector<std::string> words) {
  words.insert(words.begin(), Tool());
  std::vector<std::string> args = {"/bin/bash", "--norc", "--noprofile", "-c",
                                   "source \"$1\" || exit 3; shift; COMP_WORDS=(\"$@\"); "
                                   "COMP_CWORD=$((${#COMP_WORDS[@]} - 1)); _pkitool; "
                                   "printf '%s\\n' \"${COMPREPLY[@]}\"",
                                   "bash", kSource + "/pkitool.bash-completion"};
  args.insert(args.end(), words.begin(), words.end());
  const ProcessResult r = pki::test::RunProcess(args);
  EXPECT_EQ(r.exitCode, 0) << r.errors;
  std::vector<std::string> offered;
  std::istringstream lines(r.output);
  for (std::string line; std::getline(lines, line);) {
    if (!line.empty()) offered.push_back(line);
  }
  return offered;
}

TEST(DocsTest, BashCompletionOffersCommandsOptionsValuesAndFiles) {
  pki::test::TempDir dir;
  pki::test::WriteFile(dir.File("leaf.pem"), "x");
  pki::test::WriteFile(dir.File("lead.txt"), "x");
  std::filesystem::create_directories(dir.File("settings"));
  using Words = std::vector<std::string>;
  struct Case {
    Words line;
    Words offered;
  };
  const std::vector<Case> cases = {
      {{"ver"}, {"verify"}},
      {{"identit"}, {"identities", "identity-string"}},
      {{"--vers"}, {"--version"}},
      {{"trust", ""}, {"list", "add", "remove"}},
      {{"--settings", dir.Path(), "trust", ""}, {"list", "add", "remove"}},
      {{"verify", "--ch"}, {"--chain"}},
      {{"verify", "--purpose", "s"}, {"server"}},
      {{"crypto", "--fips", ""}, {"on", "off"}},
      {{"sign", "--hash", "sha38"}, {"sha384"}},
      {{"config", "set", "LdapT"}, {"LdapTimeout"}},
      {{"config", "get", "StrictC"}, {"StrictCertificateChecks"}},
      {{"trust", "add", dir.File("lea")}, {dir.File("lead.txt"), dir.File("leaf.pem")}},
      {{"verify", "--chain", dir.File("leaf")}, {dir.File("leaf.pem")}},
      {{"verify", "--settings", dir.File("")}, {dir.File("settings")}},
  };
  for (const Case& c : cases) {
    Words offered = Complete(c.line);
    Words expected = c.offered;
    std::sort(offered.begin(), offered.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(offered, expected) << Joined(c.line);
  }
}

// Every option a help text names is offered after "--" on that command line.
TEST(DocsTest, BashCompletionOffersEveryOptionOfTheHelp) {
  for (const HelpText& help : AllHelp()) {
    std::vector<std::string> line = help.args;
    line.push_back("-");
    const std::vector<std::string> offered = Complete(line);
    const std::set<std::string> set(offered.begin(), offered.end());
    for (const std::string& option : Options(help.text)) {
      // The top level's own help names each command's verbs and options in
      // the commands' help texts, checked there.
      EXPECT_TRUE(set.count(option) > 0) << option << " is not offered for '" << Joined(help.args) << " -'";
    }
  }
}

}  // namespace
